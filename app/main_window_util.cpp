/*
 * Builds the job window's text box and close button, and appends each formatted message as a new
 * line.
 */
#include "app/main_window_util.h"

#include <QVBoxLayout>

#include "app/format.h"

namespace zettlox {

JobWindow::JobWindow()
    : textbox(new QPlainTextEdit()), close_btn(new QPushButton(QStringLiteral("关闭"))) {
  textbox->setReadOnly(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(textbox);
  layout->addWidget(close_btn);
  setMinimumWidth(450);
  // Calls the virtual callback_close, so a subclass's override runs instead of the plain release.
  connect(close_btn, &QPushButton::clicked, this, [this] { callback_close(); });
}

void JobWindow::callback_show_message(const QString& message) {
  textbox->appendPlainText(format_message(message));
}

}  // namespace zettlox

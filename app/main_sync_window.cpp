#include "app/main_sync_window.h"

#include <QVBoxLayout>

#include "app/format.h"

namespace zettlox {

SyncWindow::SyncWindow()
    : textbox(new QPlainTextEdit()), close_btn(new QPushButton(QStringLiteral("关闭"))) {
  textbox->setReadOnly(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(textbox);
  layout->addWidget(close_btn);
  setMinimumWidth(450);
  connect(close_btn, &QPushButton::clicked, this, [this] { callback_close(); });
}

SyncWindow::~SyncWindow() {
  if (worker) worker->stop();
  threadpool.waitForDone();
}

void SyncWindow::run() {
  if (worker && worker->is_running) {
    textbox->appendPlainText(format_message(QStringLiteral("已经在下载，请勿重复点击")));
    return;
  }
  worker = std::make_unique<SyncerWorker>();
  // Marked before the pool picks it up, so a press in between is refused
  // instead of releasing a job about to start.
  worker->is_running = true;
  connect(worker->signals.get(), &WorkerSignals::message, this,
          [this](const QString& message) { callback_show_message(message); });
  threadpool.start(worker.get());
}

void SyncWindow::callback_show_message(const QString& message) {
  textbox->appendPlainText(format_message(message));
}

void SyncWindow::callback_close() {
  if (worker) worker->stop();
  release_native_window();
}

}  // namespace zettlox

/*
 * Builds the sign-in window and runs one AuthenticatorWorker at a time on the window's own pool. A
 * press of "登陆" waits for the pool, replaces the worker, connects its finished and stopped
 * signals, marks the window as signing in and disables the button. Either signal re-enables it
 * through on_ended. The window owns the worker, so its destructor stops the worker and waits for
 * the pool before the worker and its signals are freed.
 */
#include "app/main_auth_window.h"

#include <QCloseEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "tessarch/core/logging.h"

namespace zettlox {

AuthWindow::AuthWindow(const tessarch::ConnectionOptions& connection_)
    : token_input(new QLineEdit()),
      login_btn(new QPushButton(QStringLiteral("登陆"))),
      message_label(new QLabel()),
      logger(tessarch::logging::get("main")),
      connection(connection_) {
  token_input->setPlaceholderText(QStringLiteral("输入Token"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(token_input);
  layout->addWidget(login_btn);
  layout->addWidget(message_label);
  connect(login_btn, &QPushButton::clicked, this, [this] { callback_login(); });
}

AuthWindow::~AuthWindow() {
  stop_sign_in();
  threadpool.waitForDone();
}

void AuthWindow::callback_login() {
  if (signing_in_) return;
  // The previous job has reported its end; this only lets it return.
  threadpool.waitForDone();
  // Assigning frees the previous job, which is why the pool was drained just before.
  worker =
      std::make_unique<AuthenticatorWorker>(token_input->text().toStdString(), logger, connection);
  connect(worker->signals.get(), &SignInSignals::finished, this,
          [this](bool succeeded) { on_finished(succeeded); });
  // A stopped sign-in only re-enables the button; the label keeps whatever text it had.
  connect(worker->signals.get(), &SignInSignals::stopped, this, [this] { on_ended(); });
  signing_in_ = true;
  login_btn->setEnabled(false);
  threadpool.start(worker.get());
}

void AuthWindow::stop_sign_in() {
  if (worker) worker->stop();
}

void AuthWindow::on_finished(bool succeeded) {
  on_ended();
  if (!succeeded) {
    message_label->setText(QStringLiteral("认证失败"));
    return;
  }
  message_label->setText(QStringLiteral("认证成功"));
  // Bound to this window: it does not fire once the window is gone.
  QTimer::singleShot(1000, this, [this] { release_native_window(); });
}

void AuthWindow::on_ended() {
  signing_in_ = false;
  login_btn->setEnabled(true);
}

void AuthWindow::closeEvent(QCloseEvent* event) {
  stop_sign_in();
  TopLevelWindow::closeEvent(event);
}

}  // namespace zettlox

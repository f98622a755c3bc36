#include "app/main_auth_window.h"

#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "app/authenticator.h"
#include "app/config.h"
#include "tessarch/core/logging.h"

namespace zettlox {

AuthWindow::AuthWindow()
    : token_input(new QLineEdit()),
      login_btn(new QPushButton(QStringLiteral("登陆"))),
      message_label(new QLabel()),
      logger(tessarch::logging::get("main")) {
  token_input->setPlaceholderText(QStringLiteral("输入Token"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(token_input);
  layout->addWidget(login_btn);
  layout->addWidget(message_label);
  connect(login_btn, &QPushButton::clicked, this, [this] { callback_login(); });
}

void AuthWindow::callback_login() {
  try {
    Authenticator authenticator(token_input->text().toStdString());
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(config::get_str(config::DATABASE_NAME), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      authenticator.init_db();
    } else {
      authenticator.reauth();
    }
    message_label->setText(QStringLiteral("认证成功"));
    // Bound to this window: it does not fire once the window is gone.
    QTimer::singleShot(1000, this, [this] { release_native_window(); });
  } catch (const std::exception& e) {
    message_label->setText(QStringLiteral("认证失败"));
    tessarch::logging::log_failure(*logger, spdlog::level::err, e.what(), e);
  } catch (...) {
    message_label->setText(QStringLiteral("认证失败"));
    tessarch::logging::log_current_failure(*logger, spdlog::level::err, "Sign-in failed");
  }
}

}  // namespace zettlox

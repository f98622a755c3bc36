#pragma once
// The sign-in window: a token field, the button "登陆" and an outcome label.
//
// GUI thread only; the sign-in itself runs synchronously in the click
// handler. Made anew by every press of the main window's "登陆"; the caller
// shows it and owns it.

#include <spdlog/logger.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

#include "app/main_window_util.h"

namespace zettlox {

class AuthWindow : public TopLevelWindow {
 public:
  AuthWindow();

  // Checks the token, then creates the database when nothing exists at
  // DATABASE_NAME, else refreshes its token. Shows "认证成功" and leaves the
  // screen 1000 ms later, or shows "认证失败" and logs the failure at ERROR.
  void callback_login();

  QLineEdit* token_input;
  QPushButton* login_btn;
  QLabel* message_label;
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace zettlox

#pragma once
// The sign-in window: a token field, the button "登陆" and an outcome label.
//
// GUI thread only. The sign-in runs as a job (AuthenticatorWorker) on the
// window's own pool, so the window and the application keep answering while
// the service is slow; the button takes no press until the job has ended.
// Closing the window, or releasing it, stops the job. Made anew by every
// press of the main window's "登陆"; the caller shows it and owns it.

#include <spdlog/logger.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThreadPool>
#include <memory>

#include "app/authenticator.h"
#include "app/main_window_util.h"

class QCloseEvent;

namespace zettlox {

class AuthWindow : public TopLevelWindow {
 public:
  // The sign-ins reach the service as `connection` says.
  explicit AuthWindow(const tessarch::ConnectionOptions& connection);
  // Stops the sign-in and waits for it (about a second at most).
  ~AuthWindow() override;

  // Starts a sign-in with the field's text unless one runs. Its outcome:
  // "认证成功", and the window leaves the screen 1000 ms later; or "认证失败",
  // the failure logged at ERROR.
  void callback_login();
  // Whether a sign-in of this window has not reported its end yet.
  bool signing_in() const { return signing_in_; }
  // Asks the running sign-in, if any, to stop; any window state stays.
  void stop_sign_in();

  QLineEdit* token_input;
  QPushButton* login_btn;
  QLabel* message_label;
  std::shared_ptr<spdlog::logger> logger;
  QThreadPool threadpool;
  std::unique_ptr<AuthenticatorWorker> worker;
  const tessarch::ConnectionOptions connection;

 protected:
  // The window frame's close control: the sign-in stops.
  void closeEvent(QCloseEvent* event) override;

 private:
  void on_finished(bool succeeded);
  void on_ended();

  bool signing_in_ = false;
};

}  // namespace zettlox

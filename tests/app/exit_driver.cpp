// Drives the real `zettlox` program from inside its own process for the exit
// test, the way a user would: loaded with LD_PRELOAD, it waits until the main
// window is on screen, presses "下载数据" (or, when ZETTLOX_EXIT_DRIVER_SIGN_IN
// holds a token, presses "登陆" and signs in with that token in the sign-in
// window), and closes the main window once the test asks for it by creating
// the file "close" in ZETTLOX_EXIT_DRIVER_DIR. Without that variable it does
// nothing. The program itself has no test hook.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

namespace {

QMainWindow* visible_main_window() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* window = qobject_cast<QMainWindow*>(widget);
    if (window && window->isVisible()) return window;
  }
  return nullptr;
}

QPushButton* button(QWidget* window, const QString& text) {
  for (auto* candidate : window->findChildren<QPushButton*>()) {
    if (candidate->text() == text) return candidate;
  }
  return nullptr;
}

// The sign-in window on screen: the top-level window with a text field.
QWidget* visible_sign_in_window() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && !qobject_cast<QMainWindow*>(widget) &&
        widget->findChild<QLineEdit*>())
      return widget;
  }
  return nullptr;
}

// Types the token into the sign-in window and presses its "登陆"; false
// while that window is not on screen yet.
bool sign_in(const QString& token) {
  QWidget* window = visible_sign_in_window();
  QPushButton* login = window ? button(window, QStringLiteral("登陆")) : nullptr;
  if (!login) return false;
  window->findChild<QLineEdit*>()->setText(token);
  login->click();
  return true;
}

void drive(const QString& dir, const QString& token) {
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, timer, [timer, dir, token, step = 0]() mutable {
    QMainWindow* window = visible_main_window();
    if (!window) return;
    if (step == 0) {
      QPushButton* first =
          button(window, token.isEmpty() ? QStringLiteral("下载数据") : QStringLiteral("登陆"));
      if (!first) return;
      first->click();
      step = token.isEmpty() ? 2 : 1;
      return;
    }
    if (step == 1) {
      if (sign_in(token)) step = 2;
      return;
    }
    if (QFile::exists(QDir(dir).filePath(QStringLiteral("close")))) {
      timer->stop();
      window->close();  // as the window frame's close control does
    }
  });
  timer->start(20);
}

// Runs when the program makes its application object; the driving starts
// with its event loop.
void start() {
  const QString dir = qEnvironmentVariable("ZETTLOX_EXIT_DRIVER_DIR");
  if (dir.isEmpty()) return;
  const QString token = qEnvironmentVariable("ZETTLOX_EXIT_DRIVER_SIGN_IN");
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [dir, token] { drive(dir, token); }, Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start)

// Drives the real `zettlox` program from inside its own process for the exit
// test, the way a user would: loaded with LD_PRELOAD, it waits until the main
// window is on screen, presses "下载数据", and closes the main window once the
// test asks for it by creating the file "close" in ZETTLOX_EXIT_DRIVER_DIR.
// Without that variable it does nothing. The program itself has no test hook.

#include <QApplication>
#include <QDir>
#include <QFile>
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

void drive(const QString& dir) {
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, timer, [timer, dir, pressed = false]() mutable {
    QMainWindow* window = visible_main_window();
    if (!window) return;
    if (!pressed) {
      QPushButton* sync = button(window, QStringLiteral("下载数据"));
      if (!sync) return;
      sync->click();
      pressed = true;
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
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [dir] { drive(dir); }, Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start)

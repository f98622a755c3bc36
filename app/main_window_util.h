#pragma once
// Shared pieces of the entry module's windows.

#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace zettlox {

// A top-level window that can take itself off the screen by releasing its
// platform window (Qt `destroy`), without a close event. The object, its
// contents and its jobs remain, and a later `show` brings it back.
//
// It belongs to the main window: it does not keep the application running, so
// closing the main window ends the event loop even while such a window is
// open.
class TopLevelWindow : public QWidget {
 public:
  TopLevelWindow() : QWidget(nullptr) { setAttribute(Qt::WA_QuitOnClose, false); }

 protected:
  void release_native_window() {
    // Hide first: `destroy` alone leaves the widget flagged visible, and a
    // later show() would then not bring it back.
    hide();
    destroy();
  }
};

// A job window: a read-only text box of timed lines above the button "关闭"
// (which runs callback_close), at least 450 pixels wide, without a title.
class JobWindow : public TopLevelWindow {
 public:
  JobWindow();

  // Appends format_message(message) as the new last line.
  void callback_show_message(const QString& message);
  virtual void callback_close() { release_native_window(); }

  QPlainTextEdit* textbox;
  QPushButton* close_btn;
};

}  // namespace zettlox

#pragma once
// Shared pieces of the entry module's windows.

#include <QWidget>

namespace zettlox {

// A top-level window that can take itself off the screen by releasing its
// platform window (Qt `destroy`), without a close event. The object, its
// contents and its jobs remain, and a later `show` brings it back.
class TopLevelWindow : public QWidget {
 public:
  TopLevelWindow() : QWidget(nullptr) {}

 protected:
  void release_native_window() {
    // Hide first: `destroy` alone leaves the widget flagged visible, and a
    // later show() would then not bring it back.
    hide();
    destroy();
  }
};

}  // namespace zettlox

#pragma once
// The application's start-up, in order: the HTTP client's trust settings, the
// settings, the data directory, the log file, then the main window and the
// event loop.

#include <memory>
#include <stdexcept>

namespace zettlox {

class MainWindow;

// The start-up cannot go on (data directory, log file). The message is the
// failure's description, written to standard error by run_app.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Start-up steps before the Qt application exists: the HTTP client set-up,
// the settings, the data directory (created with its parents), the log
// destination (LOG_FILE for appending, INFO). May be called again; the log
// file of the previous call is then detached. Throws StartupError.
void init_process();

// Installs Qt's own Chinese texts (qtbase_zh_CN from Qt's translations
// directory) into the running application, so that the standard buttons of
// message boxes read "确定" and not "OK". False, logged, when they are not
// installed: Qt's English texts stay.
bool install_qt_translation();

// The whole application: init_process, the QApplication with the process
// arguments, Qt's Chinese texts, the main window with how to reach the service
// (tessarch::ConnectionOptions::from_environment, read once here), the event
// loop. 0 when the loop ended; 1 with
// the failure on standard error when start-up failed (no window is shown).
int run_app(int argc, char** argv);

}  // namespace zettlox

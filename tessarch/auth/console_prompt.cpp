#include "tessarch/auth/console_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "tessarch/core/cli_app_util.h"

namespace tessarch::console {
namespace {

// The terminal settings to put back if the process is interrupted while the
// echo is off (Ctrl-C at the password question must not leave the shell
// without echo). Written before the handlers go in, read only by them.
termios interrupted_restore{};

extern "C" void restore_terminal_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &interrupted_restore);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Turns the terminal's echo off for its lifetime; a no-op when standard input
// is no terminal.
class EchoOff {
 public:
  EchoOff() {
    termios t{};
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &t) == 0) {
      saved_ = t;
      interrupted_restore = t;
      struct sigaction restore {};
      restore.sa_handler = &restore_terminal_and_reraise;
      sigemptyset(&restore.sa_mask);
      for (int i = 0; i < kSignals; ++i) ::sigaction(kSignalList[i], &restore, &previous_[i]);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
  }
  ~EchoOff() {
    if (!saved_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_);
    for (int i = 0; i < kSignals; ++i) ::sigaction(kSignalList[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return saved_.has_value(); }

 private:
  static constexpr int kSignals = 3;
  static constexpr int kSignalList[kSignals] = {SIGINT, SIGTERM, SIGHUP};
  std::optional<termios> saved_;
  struct sigaction previous_[kSignals] {};
};

void write_out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// One line from the file descriptor itself, so that nothing is left in a
// stdio buffer between questions. nullopt at the end of input.
std::optional<std::string> read_line() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string prompt(const std::string& text, bool hide_input) {
  for (;;) {
    std::optional<std::string> answer;
    if (hide_input) {
      // Echo goes off before the question shows, so nothing typed in answer
      // to it can be echoed.
      EchoOff echo_off;
      write_out(text + ": ");
      answer = read_line();
      // The line end typed was not echoed either.
      if (echo_off.active()) write_out("\n");
    } else {
      write_out(text + ": ");
      answer = read_line();
    }
    if (!answer) {
      write_out("\n");
      throw ProgramTerminatedError("Aborted!");
    }
    if (!answer->empty()) return *answer;
  }
}

}  // namespace tessarch::console

/*
 * Runs a program on a pseudo-terminal: the constructor starts it with forkpty, read_some moves
 * output from the master side into raw_, wait_for searches that output from where the last match
 * ended, type sends keystrokes by writing to the master, and finish drains output and reaps the
 * child. consumed_ makes successive waits match in order, and eof_, set once a read fails, stops
 * further reads. The destructor kills and reaps a child that finish did not reap.
 */
#include "tests/engine/common/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

PtySession::PtySession(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env) {
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls are made.
  std::map<std::string, std::string> merged;
  // The parent's environment, with entries of `env` replacing those of the same name; the map
  // keeps one value per name.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty failed: ") + std::strerror(errno));
  // execve does not search PATH, so argv[0] must be a path; if it fails the child leaves with 127
  // through _exit, running none of the parent's exit handlers.
  if (pid_ == 0) {
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
}

PtySession::~PtySession() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtySession::read_some(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  pollfd p{master_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A time-out or poll error returns false without setting eof_, so a later call can still read.
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) {  // EIO once the child closed the terminal
    eof_ = true;
    return false;
  }
  raw_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool PtySession::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string shown = output();
    // Text matched by an earlier wait is not found again: waiting twice for the same prompt needs
    // it shown twice.
    auto at = shown.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return false;
    read_some(left);
  }
}

void PtySession::type(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot type into the terminal");
    done += static_cast<std::size_t>(n);
  }
}

int PtySession::finish(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline)
    read_some(std::chrono::milliseconds(100));
  if (!reaped_) {
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // Polled every 10 ms until the deadline; a child still running then leaves status_ at -1 for
      // the destructor to kill.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      ::usleep(10000);
    }
  }
  return status_;
}

bool PtySession::echo_on() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) throw std::runtime_error("cannot read the terminal settings");
  return (t.c_lflag & ECHO) != 0;
}

std::string PtySession::output() const {
  std::string out;
  out.reserve(raw_.size());
  for (std::size_t i = 0; i < raw_.size(); ++i) {
    if (raw_[i] == '\r') continue;
    out += raw_[i];
  }
  return out;
}

}  // namespace testsupport

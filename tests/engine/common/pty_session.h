#pragma once
// A program run on a pseudo-terminal: the test reads what it shows and types
// answers, as a person at a terminal would.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class PtySession {
 public:
  // Starts argv[0] (a path) with the current environment plus `env`.
  PtySession(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads until the output holds `text` (after everything consumed so far
  // by earlier waits); false on time-out or end of output.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void type(const std::string& text);
  // Reads to the end of output and returns the exit status (-1 if killed).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether the terminal echoes what is typed (its current settings).
  bool echo_on() const;
  // Everything shown so far, without the terminal's carriage returns.
  std::string output() const;

 private:
  bool read_some(std::chrono::milliseconds timeout);
  int master_ = -1;
  pid_t pid_ = -1;
  std::string raw_;
  std::size_t consumed_ = 0;
  bool eof_ = false;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace testsupport

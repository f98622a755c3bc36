/*
 * Runs the fake service in a forked child and talks to it over two pipes. The child sends host, CA
 * file, token and user name as four lines on one pipe, then blocks reading the other. When the
 * destructor closes that pipe, the child exits and the parent waits for it.
 */
#include "bench/bench_service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "bench/bench_memory.h"

namespace bench {
namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void write_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) _exit(1);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ServiceProcess::ServiceProcess(const std::function<void(testsupport::FakeService&)>& set_up,
                               bool report_peak) {
  int info[2];
  int stop[2];
  if (pipe(info) != 0 || pipe(stop) != 0) fail("pipe");
  // Flushes stdio so the child does not write the parent's buffered output a second time.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    close(info[0]);
    close(stop[1]);
    {
      testsupport::FakeService service;
      set_up(service);
      const std::string message = service.host() + "\n" + service.ca_file().string() + "\n" +
                                  service.developer_token() + "\n" + service.account().username() +
                                  "\n";
      write_all(info[1], message);
      close(info[1]);
      char c;
      // read returns 0 only when the destructor closes the write end; the service's scope then
      // ends before the optional peak report.
      while (read(stop[0], &c, 1) > 0) {
      }
    }
    if (report_peak) {
      std::fprintf(stderr, "(the fake service's own process peaked at %.1f MiB)\n",
                   static_cast<double>(status_bytes("VmHWM")) / MiB);
    }
    // _exit skips the static destructors and atexit handlers the child inherited from the
    // benchmark process.
    _exit(0);
  }
  close(info[1]);
  close(stop[0]);
  stop_fd_ = stop[1];
  std::string message;
  char buf[4096];
  for (ssize_t n; (n = read(info[0], buf, sizeof buf)) > 0;)
    message.append(buf, static_cast<std::size_t>(n));
  close(info[0]);
  std::istringstream lines(message);
  // Fewer than four lines means the child ended before writing them.
  if (!std::getline(lines, host) || !std::getline(lines, ca_file) || !std::getline(lines, token) ||
      !std::getline(lines, username)) {
    fail("the fake service did not start");
  }
}

ServiceProcess::~ServiceProcess() {
  close(stop_fd_);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace bench

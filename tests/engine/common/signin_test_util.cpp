/*
 * Helpers of the sign-in tests: scrambled_pair builds the Base64 setting value, ScopedEnv and
 * StdoutNotTerminal change process-wide state and restore it in their destructors, and free_port,
 * http_get and query_value find a port, reach a local HTTP server and read a value from a URL.
 */
#include "tests/engine/common/signin_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tessarch/core/cli_app_util.h"
#include "tests/support/loopback.h"

namespace testsupport {

std::string scrambled_pair(const std::string& key, const std::string& secret) {
  std::string bytes = tessarch::scramble_bytes(key + " " + secret);
  // Base64 makes 4 characters of each 3 bytes, rounding up, and EVP_EncodeBlock adds a NUL: 10
  // bytes need 4*4+1 = 17; the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // The earlier value, or its absence, so the destructor can also unset a variable that did not
    // exist before.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

StdoutNotTerminal::StdoutNotTerminal() {
  // Flushing before the swap sends text already buffered to the real output; the destructor's
  // flush sends text written meanwhile to /dev/null.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  if (saved_ < 0 || null < 0) throw std::runtime_error("cannot redirect standard output");
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

StdoutNotTerminal::~StdoutNotTerminal() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

int free_port() {
  // Port 0 lets the kernel choose; the socket is closed before returning, so another process may
  // take the port first.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::optional<HttpResult> http_get(const std::string& host, int port, const std::string& target,
                                   std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    httplib::Client client(host, port);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(5));
    // Any failed request, not only a refused one, is retried every 20 ms until the deadline; an
    // HTTP error status is still a result.
    if (auto res = client.Get(target)) {
      return HttpResult{res->status, res->body, res->get_header_value("Content-Type")};
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string query_value(const std::string& url, const std::string& name) {
  auto at = url.find(name + "=");
  // A match counts only at the start or after '?' or '&': in "x?uid=1&id=2", "id" gives "2", not a
  // value taken from "uid".
  while (at != std::string::npos && at > 0 && url[at - 1] != '?' && url[at - 1] != '&') {
    at = url.find(name + "=", at + 1);
  }
  if (at == std::string::npos) return "";
  auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

}  // namespace testsupport

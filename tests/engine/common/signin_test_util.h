#pragma once
// Small helpers of the sign-in and engine-operation tests.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// The scrambled setting form of "key secret" (what API_DATA holds).
std::string scrambled_pair(const std::string& key, const std::string& secret);

// Sets (or, with nullopt, removes) environment variables for its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Standard output goes to /dev/null while it lives, so it is no terminal
// even when the tests run in one.
class StdoutNotTerminal {
 public:
  StdoutNotTerminal();
  ~StdoutNotTerminal();
  StdoutNotTerminal(const StdoutNotTerminal&) = delete;
  StdoutNotTerminal& operator=(const StdoutNotTerminal&) = delete;

 private:
  int saved_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

struct HttpResult {
  int status = 0;
  std::string body;
  std::string content_type;
};

// A plain HTTP GET of `target` at host:port, retried while the connection is
// refused (the server may still be starting), for at most `patience`.
std::optional<HttpResult> http_get(const std::string& host, int port, const std::string& target,
                                   std::chrono::milliseconds patience = std::chrono::seconds(10));

// The part of `url` after "<name>=" up to the next '&' ("" when absent).
std::string query_value(const std::string& url, const std::string& name);

}  // namespace testsupport

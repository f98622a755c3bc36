// Runs one console sign-in step in a process of its own, so that tests can
// drive it through a pseudo-terminal. Prints "RESULT ..." on success and
// "FAILED <kind>: <text>" on failure, then exits with 0 or 1.
//
//   signin_console_driver credentials [--user U] [--password P]
//   signin_console_driver ota <hint>
//   signin_console_driver password [--user U] [--password P]
//   signin_console_driver oauth <backend> <port> <host> [<callback wait in ms>]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "tessarch/auth/cli_app_auth_oauth.h"
#include "tessarch/auth/cli_app_auth_password.h"
#include "tessarch/auth/evernote_client_oauth.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/logging.h"

namespace {

struct Args {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

Args parse(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--user") == 0) a.user = argv[i + 1];
    if (std::strcmp(argv[i], "--password") == 0) a.password = argv[i + 1];
  }
  return a;
}

void result(const std::string& text) {
  std::printf("\nRESULT %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tessarch::http_global_init();
  // As the program does: the service host and trust anchor of the
  // environment, read once.
  auto connection = tessarch::ConnectionOptions::from_environment();
  std::string mode = argv[1];
  try {
    if (mode == "credentials") {
      Args a = parse(argc, argv, 2);
      auto [user, password] = tessarch::prompt_credentials(a.user, a.password);
      result("user=[" + user + "] password=[" + password + "]");
    } else if (mode == "ota" && argc >= 3) {
      result("code=[" + tessarch::prompt_ota(argv[2]) + "]");
    } else if (mode == "password") {
      Args a = parse(argc, argv, 2);
      result("token=[" +
             tessarch::evernote_login_password(a.user, a.password, "evernote", 1, connection) +
             "]");
    } else if (mode == "oauth" && argc >= 5) {
      if (argc >= 6)
        connection.oauth_callback_timeout = std::chrono::milliseconds(std::stol(argv[5]));
      result("token=[" +
             tessarch::evernote_login_oauth(argv[2], std::stoi(argv[3]), argv[4], connection) +
             "]");
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::printf("\nFAILED %s: %s\n", tessarch::logging::failure_kind(e).c_str(), e.what());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

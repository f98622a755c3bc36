#pragma once
// Sign-in with a developer token: checks the token and calls the engine's
// create or token-refresh operation with the application's settings.
//
// Runs on the caller's thread (the GUI thread); the engine calls block while
// the token is verified over the network. Writes no log lines.

#include <string>

namespace zettlox {

class Authenticator {
 public:
  // Stores check_token(token); a token that fails the check fails the
  // construction.
  explicit Authenticator(const std::string& token);

  // The token unchanged when more than one character remains after trimming
  // white space from both ends; otherwise tessarch::ValueError "Invalid token".
  static std::string check_token(const std::string& token);

  // tessarch::cli_app::init_db / reauth on DATABASE_NAME with `token`; every
  // other argument comes from config_defaults() at the time of the call.
  void init_db() const;
  void reauth() const;

  std::string token;
};

}  // namespace zettlox

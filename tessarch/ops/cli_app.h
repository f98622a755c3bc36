#pragma once
// The engine operations: each does one whole job of the engine in one call.
//
//   init_db  creates the note database for an account;
//   reauth   stores a new authentication token in an existing database of the
//            same account;
//   sync     brings an existing database up to date with the account;
//   export_  writes the notebooks of an existing database as ENEX files
//            (`export` is a C++ keyword).
//
// Every operation runs on the caller's thread and returns nothing. Failures the
// user can act upon are ProgramTerminatedError with a fixed English message;
// every other failure (database, file, network, other service errors) passes
// unchanged. Outcomes are logged at INFO under "tessarch.cli_app".
//
// When `auth_token` is absent or empty, init_db and reauth sign in on the
// console (password or OAuth, see tessarch/auth/cli_app_auth_password.h);
// the desktop application always passes a token. sync and export_ show
// progress and therefore need a current RunContext on the calling thread;
// init_db and reauth need none.
//
// A stop request of the calling thread's run (stop_signal.h) ends init_db and
// reauth with OperationStopped wherever they are, the service calls and their
// retry pauses included: init_db then leaves no database file, and reauth
// stores no token.
//
// The parameters of each operation are the fields of its options struct, in
// the operation's parameter order, so designated initializers read like a
// call: init_db({.database = path, .auth_token = token, .backend = "china"}).
// Every field has a default, so fields left out draw no warning.
//
// The operations that reach the service take how to reach it (the service
// host, the extra trust anchor, the time-outs; connection_options.h) as a
// second argument: the program reads it from the environment once, at its
// start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tessarch/client/connection_options.h"

namespace tessarch::cli_app {

struct InitDbOptions {
  std::filesystem::path database{};
  std::optional<std::string> auth_user{};
  std::optional<std::string> auth_password{};
  bool auth_is_oauth = false;
  int auth_oauth_port = 10500;
  std::string auth_oauth_host = "localhost";
  std::optional<std::string> auth_token{};
  bool force = false;  // replace an existing database file
  std::string backend = "evernote";
  int network_retry_count = 50;
};

struct ReauthOptions {
  std::filesystem::path database{};
  std::optional<std::string> auth_user{};
  std::optional<std::string> auth_password{};
  bool auth_is_oauth = false;
  int auth_oauth_port = 10500;
  std::string auth_oauth_host = "localhost";
  std::optional<std::string> auth_token{};
  int network_retry_count = 50;
};

struct SyncOptions {
  std::filesystem::path database{};
  int max_chunk_results = 200;
  int max_download_workers = 5;
  std::int64_t download_cache_memory_limit = 256;  // MiB
  int network_retry_count = 50;
};

struct ExportOptions {
  std::filesystem::path database{};
  bool single_notes = false;
  bool include_trash = false;
  bool no_export_date = false;
  bool overwrite = false;
  std::filesystem::path output_path{};
};

void init_db(const InitDbOptions& options, const ConnectionOptions& connection);
void reauth(const ReauthOptions& options, const ConnectionOptions& connection);
void sync(const SyncOptions& options, const ConnectionOptions& connection);
void export_(const ExportOptions& options);

}  // namespace tessarch::cli_app

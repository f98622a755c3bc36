/*
 * Implements the command-line commands init_db, reauth, sync and export over one database file.
 * The first three obtain a token, either given or from a console sign-in for init_db and reauth,
 * or the stored one for sync. They build a sync client from it and either write settings or run
 * the synchroniser. export only opens the database and runs the exporter. Errors meaning a user
 * mismatch or an empty database become ProgramTerminatedError with a message for the user.
 */
#include "tessarch/ops/cli_app.h"

#include "tessarch/auth/cli_app_auth_password.h"
#include "tessarch/client/cli_app_auth.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/config.h"
#include "tessarch/core/logging.h"
#include "tessarch/core/stop_signal.h"
#include "tessarch/export/note_exporter.h"
#include "tessarch/storage/cli_app_storage.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/sync/note_synchronizer.h"

namespace tessarch::cli_app {
namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("tessarch.cli_app"); }

std::string wrong_user_message(const std::string& local_user, const std::string& remote_user) {
  return "Current user of this database is " + local_user + ", not " + remote_user +
         "! Each user must use a different database file.";
}

// The given token, or one from a console sign-in when none was given.
std::string token_or_sign_in(const std::optional<std::string>& auth_token,
                             const std::optional<std::string>& auth_user,
                             const std::optional<std::string>& auth_password, bool auth_is_oauth,
                             int auth_oauth_port, const std::string& auth_oauth_host,
                             const std::string& backend, int network_retry_count,
                             const ConnectionOptions& connection) {
  // An empty token counts as not given and leads to a sign-in.
  if (auth_token && !auth_token->empty()) return *auth_token;
  return get_auth_token(auth_user, auth_password, auth_is_oauth, auth_oauth_port, auth_oauth_host,
                        backend, network_retry_count, connection);
}

// Only the sync, which downloads everything again, may reset a database of
// version 0; the others leave it untouched.
SqliteStorage open_checked(const std::filesystem::path& database,
                           VersionZero on_version_zero = VersionZero::refuse) {
  SqliteStorage storage = get_storage(database);
  raise_on_old_database_version(storage, on_version_zero);
  return storage;
}

}  // namespace

void init_db(const InitDbOptions& o, const ConnectionOptions& connection) {
  // With force, an existing file is passed on to initialize_storage, which is also given the force
  // flag.
  if (!o.force) raise_on_existing_database(o.database);

  std::string auth_token = token_or_sign_in(o.auth_token, o.auth_user, o.auth_password,
                                            o.auth_is_oauth, o.auth_oauth_port, o.auth_oauth_host,
                                            o.backend, o.network_retry_count, connection);
  // Verified before the file is touched: a refused token leaves no database.
  EvernoteClientSync note_client =
      get_sync_client(auth_token, o.backend, o.network_retry_count, 1, connection);

  // The account behind the token; it becomes the database owner that reauth compares against and
  // that sync is checked against.
  std::string new_user = note_client.user();
  // The settings rows are part of the creation: a database is either there
  // with all five or not there at all.
  initialize_storage(o.database, o.force,
                     {{"DB_VERSION", std::to_string(config::CURRENT_DB_VERSION)},
                      {"USN", "0"},
                      {"auth_token", auth_token},
                      {"user", new_user},
                      {"backend", o.backend}});

  logger()->info("Successfully initialized database for {}!", new_user);
}

void reauth(const ReauthOptions& o, const ConnectionOptions& connection) {
  SqliteStorage storage = open_checked(o.database);
  // The backend comes from the database, not from the options, so reauth keeps the database on its
  // original service.
  std::string backend = storage.config().get_config_value("backend");

  std::string auth_token = token_or_sign_in(o.auth_token, o.auth_user, o.auth_password,
                                            o.auth_is_oauth, o.auth_oauth_port, o.auth_oauth_host,
                                            backend, o.network_retry_count, connection);
  EvernoteClientSync note_client =
      get_sync_client(auth_token, backend, o.network_retry_count, 1, connection);

  std::string local_user = storage.config().get_config_value("user");
  const std::string& remote_user = note_client.user();
  // A token for another account would mix two users' notes in one file, so the run ends before
  // anything is stored.
  if (local_user != remote_user)
    throw ProgramTerminatedError(wrong_user_message(local_user, remote_user));
  // A stopped run stores nothing, also when the stop came after the check.
  if (stop_requested()) throw OperationStopped();

  // Only the token setting changes; USN, user and backend stay as they were.
  storage.config().set_config_value("auth_token", auth_token);
  logger()->info("Successfully refreshed auth token for {}!", local_user);
}

void sync(const SyncOptions& o, const ConnectionOptions& connection) {
  // The only command that accepts a version-0 database, which it resets because the sync downloads
  // everything again.
  SqliteStorage storage = open_checked(o.database, VersionZero::reset);
  std::string backend = storage.config().get_config_value("backend");
  // No sign-in happens here: the sync runs with the token stored by init_db or reauth.
  std::string auth_token = storage.config().get_config_value("auth_token");

  EvernoteClientSync note_client =
      get_sync_client(auth_token, backend, o.network_retry_count, o.max_chunk_results, connection);
  NoteSynchronizer synchronizer(note_client, storage, o.max_download_workers,
                                o.download_cache_memory_limit);
  try {
    synchronizer.sync();
  } catch (const WrongAuthUserError& e) {
    // The mismatch found during sync is reported with the same message reauth uses.
    throw ProgramTerminatedError(wrong_user_message(e.local_user, e.remote_user));
  }
  logger()->info("Synchronization completed!");
}

void export_(const ExportOptions& o) {
  // A version-0 database is refused, as by reauth.
  SqliteStorage storage = open_checked(o.database);
  // The options are named field by field, as NoteExporterOptions asks; include_trash maps to
  // export_trash.
  NoteExporter exporter({.storage = storage,
                         .target_dir = o.output_path,
                         .single_notes = o.single_notes,
                         .export_trash = o.include_trash,
                         .no_export_date = o.no_export_date,
                         .overwrite = o.overwrite});
  try {
    exporter.export_notebooks();
  } catch (const NothingToExportError&) {
    // The empty-database case is turned into a message that points the user to the sync command.
    throw ProgramTerminatedError(
        "Database is empty, nothing to export. Execute sync command to populate database first!");
  }
  logger()->info("All notes have been exported!");
}

}  // namespace tessarch::cli_app

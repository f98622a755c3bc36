// Opening and creating the note database for the engine's operations.

#include "tessarch/storage/cli_app_storage.h"

#include <system_error>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/logging.h"

namespace tessarch {

namespace {

// Created on the first call and then shared by every later call of this file.
std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> l = logging::get("tessarch.cli_app_storage");
  return l;
}

// Anything at all, a dangling link included.
bool something_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; any failure other
  // than not-found also counts as existing, since it reports a type other than not_found.
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

SqliteStorage get_storage(const std::filesystem::path& database_path) {
  logger()->info("Reading database {}...", database_path.filename().string());
  try {
    // Only the FileNotFoundError that open_connection raises when nothing is at the path becomes
    // the user message; any other opening failure passes unchanged.
    return SqliteStorage(database_path);
  } catch (const FileNotFoundError&) {
    throw ProgramTerminatedError("Database file " + database_path.string() +
                                 " does not exist. Initialize database first!");
  }
}

void raise_on_old_database_version(SqliteStorage& storage, VersionZero on_version_zero) {
  try {
    storage.check_version(on_version_zero);
  } catch (const DatabaseResyncRequiredError&) {
    throw ProgramTerminatedError("The database version has been updated. Full resync is required.");
  }
}

void raise_on_existing_database(const std::filesystem::path& database_path) {
  if (something_exists(database_path))
    throw ProgramTerminatedError(
        "Database already exists. Use --force option to overwrite existing database file.");
}

SqliteStorage initialize_storage(const std::filesystem::path& database_path, bool force,
                                 const SettingsRows& settings) {
  logger()->info("Initializing database {}...", database_path.filename().string());
  // With force the check is skipped, because initialize_db replaces the file itself.
  if (!force) raise_on_existing_database(database_path);
  try {
    initialize_db(database_path, settings, force);
  } catch (const FileExistsError&) {
    // Something took the path while the database was being made.
    raise_on_existing_database(database_path);
    // Nothing is at the path any more, so the original FileExistsError passes on unchanged.
    throw;
  }
  // The finished file is opened like any existing database, bound to this thread.
  return get_storage(database_path);
}

}  // namespace tessarch

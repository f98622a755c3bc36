#pragma once
// Opening and creating the note database with the checks a user can trip over
// (missing file, existing file, a schema that had to be rebuilt), turned into
// ProgramTerminatedError with a message for the user. Logs under
// "tessarch.cli_app_storage". Runs on the caller's thread; keeps no state.

#include <filesystem>

#include "tessarch/storage/note_storage.h"

namespace tessarch {

// Logs "Reading database {file name}..." at INFO, then opens the file. No file:
// ProgramTerminatedError "Database file {path} does not exist. Initialize
// database first!". Neither checks nor upgrades the schema.
SqliteStorage get_storage(const std::filesystem::path& database_path);

// Runs check_version; a database of version 0 becomes ProgramTerminatedError
// "The database version has been updated. Full resync is required.". Only the
// sync passes VersionZero::reset, which rebuilds the emptied tables before
// that message; every other caller leaves such a file byte for byte as it
// was. Other failures pass unchanged.
void raise_on_old_database_version(SqliteStorage& storage,
                                   VersionZero on_version_zero = VersionZero::refuse);

// ProgramTerminatedError "Database already exists. Use --force option to
// overwrite existing database file." when anything (a directory too) exists
// at the path.
void raise_on_existing_database(const std::filesystem::path& database_path);

// Logs "Initializing database {file name}...", refuses like
// raise_on_existing_database unless `force` is set, creates the database with
// the given settings rows (initialize_db, atomically) and returns get_storage
// on it. With `force` an existing file is replaced only once the new database
// is complete (a directory at the path makes that fail and is kept). A stop
// request of this thread's run (stop_signal.h) seen before the new file gets
// its name ends the creation with OperationStopped; the path is left as it was.
SqliteStorage initialize_storage(const std::filesystem::path& database_path, bool force,
                                 const SettingsRows& settings = {});

}  // namespace tessarch

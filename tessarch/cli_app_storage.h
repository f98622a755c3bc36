#pragma once
// Opening and creating the note database with the checks a user can trip over
// (missing file, existing file, a schema that had to be rebuilt), turned into
// ProgramTerminatedError with a message for the user. Logs under
// "tessarch.cli_app_storage". Runs on the caller's thread; keeps no state.

#include <filesystem>

#include "tessarch/note_storage.h"

namespace tessarch {

// Logs "Reading database {file name}..." at INFO, then opens the file. No file:
// ProgramTerminatedError "Database file {path} does not exist. Initialize
// database first!". Neither checks nor upgrades the schema.
SqliteStorage get_storage(const std::filesystem::path& database_path);

// Runs check_version; a rebuild that needs a full resync becomes
// ProgramTerminatedError "The database version has been updated. Full resync
// is required.". Other failures pass unchanged.
void raise_on_old_database_version(SqliteStorage& storage);

// ProgramTerminatedError "Database already exists. Use --force option to
// overwrite existing database file." when anything (a directory too) exists
// at the path.
void raise_on_existing_database(const std::filesystem::path& database_path);

// Logs "Initializing database {file name}...", removes an existing file when
// `force` is set (a directory makes that fail) or refuses like
// raise_on_existing_database, creates the database (no settings rows) and
// returns get_storage on it.
SqliteStorage initialize_storage(const std::filesystem::path& database_path, bool force);

}  // namespace tessarch

// Opening and creating the note database with the user-facing checks.

#include "tessarch/storage/cli_app_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tessarch/core/cli_app_util.h"
#include "tests/engine/storage/storage_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using storagetest::query_int;
using storagetest::read_file;
using tessarch::ProgramTerminatedError;
using V = std::vector<std::string>;

// The refusal text that both raise_on_existing_database and initialize_storage without force end
// with when something already occupies the path; several tests compare against it.
constexpr const char* kExists =
    "Database already exists. Use --force option to overwrite existing database file.";

// Each test gets a fresh temporary directory, and path() names a database file inside it that no
// test has created beforehand.
class OpeningDatabase : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "evernote.db"; }
  testsupport::TempDir dir_;
};

// Returns the message of the ProgramTerminatedError that f throws, or a fixed marker when f
// returns normally, so an EXPECT_EQ on the message also fails when nothing was thrown; any other
// exception type reaches the test unchanged.
std::string terminated_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProgramTerminatedError& e) {
    return e.what();
  }
  return "<no ProgramTerminatedError>";
}

// The log record names only the file name, while the termination message carries the full path;
// the last check shows that the failed open did not create the file.
TEST_F(OpeningDatabase, MissingFileLogsFileNameThenFailsWithFullPath) {
  testsupport::LogCapture capture(spdlog::level::info);
  EXPECT_EQ(terminated_message([&] { tessarch::get_storage(path()); }),
            "Database file " + path().string() + " does not exist. Initialize database first!");
  EXPECT_EQ(capture.records(), V{"INFO:tessarch.cli_app_storage:Reading database evernote.db..."});
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A directory at the path is no database, so opening it fails with the SQLite error itself rather
// than a ProgramTerminatedError.
TEST_F(OpeningDatabase, OtherOpeningFailuresPassUnchanged) {
  std::filesystem::create_directory(path());
  EXPECT_THROW(tessarch::get_storage(path()), SQLite::Exception);
}

TEST_F(OpeningDatabase, VersionChecks) {
  constexpr const char* kResync = "The database version has been updated. Full resync is required.";
  auto storage = tessarch::initialize_storage(path(), false);
  storage.notebooks().add_notebooks({storagetest::notebook("b", "B")});
  // No version row: a reader is refused and changes no byte of the file...
  const std::string before = read_file(path());
  // The same refusal twice over shows that the first call changed nothing that the second could
  // see.
  EXPECT_EQ(terminated_message([&] { tessarch::raise_on_old_database_version(storage); }), kResync);
  EXPECT_EQ(terminated_message([&] { tessarch::raise_on_old_database_version(storage); }), kResync);
  EXPECT_EQ(read_file(path()), before);
  // ...while the sync rebuilds it once; then it is current.
  EXPECT_EQ(terminated_message([&] {
              // With VersionZero::reset the check still ends with the resync message, but first it
              // resets the file: USN goes back to "0" and the notebook added above is gone.
              tessarch::raise_on_old_database_version(storage, tessarch::VersionZero::reset);
            }),
            kResync);
  EXPECT_EQ(storage.config().get_config_value("USN"), "0");
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notebooks"), 0);
  // A new connection on the same file; sqlite3_total_changes counts only changes made through this
  // connection, so an unchanged count shows that the check at version 5 needed no write.
  auto again = tessarch::get_storage(path());
  int changes = sqlite3_total_changes(again.db->getHandle());
  EXPECT_NO_THROW(tessarch::raise_on_old_database_version(again));
  EXPECT_EQ(sqlite3_total_changes(again.db->getHandle()), changes) << "version 5 writes nothing";

  // Versions 3 and 4 are upgraded in place without a resync, each ending at "5"; the second pass
  // starts from a file already at 5 and sets it back to 4.
  for (const std::string version : {"3", "4"}) {
    again.config().set_config_value("DB_VERSION", version);
    EXPECT_NO_THROW(tessarch::raise_on_old_database_version(again));
    EXPECT_EQ(again.config().get_config_value("DB_VERSION"), "5");
  }
  // A value that is not a number raises ValueError instead of terminating with a message.
  again.config().set_config_value("DB_VERSION", "x");
  EXPECT_THROW(tessarch::raise_on_old_database_version(again), tessarch::ValueError);
}

// An absent path passes, while a directory and a regular file both count as existing and get the
// same refusal.
TEST_F(OpeningDatabase, ExistingPathsAreRefused) {
  EXPECT_NO_THROW(tessarch::raise_on_existing_database(path()));
  std::filesystem::create_directory(dir_ / "dir");
  EXPECT_EQ(terminated_message([&] { tessarch::raise_on_existing_database(dir_ / "dir"); }),
            kExists);
  std::ofstream(path()) << "x";
  EXPECT_EQ(terminated_message([&] { tessarch::raise_on_existing_database(path()); }), kExists);
}

// Without force, the existing file is refused after the "Initializing" record and before any
// "Reading" record, and its content stays as written.
TEST_F(OpeningDatabase, InitializeWithoutForceKeepsTheExistingFile) {
  std::ofstream(path()) << "precious";
  testsupport::LogCapture capture(spdlog::level::info);
  EXPECT_EQ(terminated_message([&] { tessarch::initialize_storage(path(), false); }), kExists);
  EXPECT_EQ(capture.records(),
            V{"INFO:tessarch.cli_app_storage:Initializing database evernote.db..."});
  EXPECT_EQ(read_file(path()), "precious");
}

// The given settings become config rows alongside the schema, so two pairs give exactly two rows.
TEST_F(OpeningDatabase, InitializeWritesTheGivenSettingsWithTheSchema) {
  auto storage = tessarch::initialize_storage(path(), false, {{"DB_VERSION", "5"}, {"USN", "0"}});
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), "5");
  EXPECT_EQ(query_int(*storage.db, "select count(*) from config"), 2);

  // A file that takes the path while the database is made: the usual refusal.
  std::filesystem::remove(path());
  // The hook runs at named steps of creation; writing a file at "publish" makes the path taken
  // late, and the other file survives with its content.
  tessarch::detail::db_creation_hook = [&](std::string_view step) {
    if (step == "publish") std::ofstream(path()) << "precious";
  };
  const std::string message =
      terminated_message([&] { tessarch::initialize_storage(path(), false); });
  // The hook is global and would otherwise disturb every later creation.
  tessarch::detail::db_creation_hook = nullptr;
  EXPECT_EQ(message, kExists);
  EXPECT_EQ(read_file(path()), "precious");
}

// "Initializing" then "Reading" shows that initialize_storage opens the file it has just made;
// with no settings the config table is empty.
TEST_F(OpeningDatabase, InitializeCreatesEmptyCurrentDatabase) {
  testsupport::LogCapture capture(spdlog::level::info);
  auto storage = tessarch::initialize_storage(path(), false);
  EXPECT_EQ(capture.records(),
            (V{"INFO:tessarch.cli_app_storage:Initializing database evernote.db...",
               "INFO:tessarch.cli_app_storage:Reading database evernote.db..."}));
  EXPECT_EQ(storagetest::schema_objects(*storage.db), storagetest::full_schema());
  EXPECT_EQ(query_int(*storage.db, "select count(*) from config"), 0);
}

// The inner scope closes the first storage before the forced re-creation; afterwards config and
// notebooks are both empty, so no row of the old file carries over.
TEST_F(OpeningDatabase, InitializeWithForceReplacesAnExistingDatabase) {
  {
    auto old = tessarch::initialize_storage(path(), false);
    old.config().set_config_value("DB_VERSION", "5");
    old.notebooks().add_notebooks({storagetest::notebook("b", "B")});
  }
  auto storage = tessarch::initialize_storage(path(), true);
  EXPECT_EQ(storagetest::schema_objects(*storage.db), storagetest::full_schema());
  EXPECT_EQ(query_int(*storage.db, "select count(*) from config"), 0);
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notebooks"), 0);

  // Force on a file that is no database at all, and on nothing.
  std::filesystem::remove(path());
  // Force also succeeds over a file that is no database, and when nothing is at the path.
  std::ofstream(path()) << "junk";
  EXPECT_NO_THROW(tessarch::initialize_storage(path(), true));
  std::filesystem::remove(path());
  EXPECT_NO_THROW(tessarch::initialize_storage(path(), true));
}

// A failure injected at the "settings" step of a forced re-creation reaches the caller, and
// reopening shows the old file with its marker row still in place.
TEST_F(OpeningDatabase, ForceKeepsTheOldFileWhenTheNewOneCannotBeMade) {
  { auto old = tessarch::initialize_storage(path(), false, {{"marker", "old"}}); }
  tessarch::detail::db_creation_hook = [](std::string_view step) {
    if (step == "settings") throw std::runtime_error("injected failure");
  };
  EXPECT_THROW(tessarch::initialize_storage(path(), true), std::runtime_error);
  tessarch::detail::db_creation_hook = nullptr;
  EXPECT_EQ(tessarch::SqliteStorage(path()).config().get_config_value("marker"), "old");
}

// Force does not replace a directory: a filesystem_error is thrown and the file inside the
// directory keeps its content.
TEST_F(OpeningDatabase, ForceDoesNotRemoveADirectory) {
  std::filesystem::create_directory(path());
  std::ofstream(path() / "inside") << "keep";
  EXPECT_THROW(tessarch::initialize_storage(path(), true), std::filesystem::filesystem_error);
  EXPECT_EQ(read_file(path() / "inside"), "keep");
}

}  // namespace

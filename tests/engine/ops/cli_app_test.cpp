// The engine operations against the fake service and real database files.

#include "tessarch/ops/cli_app.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tessarch/client/evernote_client.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/errors.h"
#include "tessarch/core/stop_signal.h"
#include "tessarch/storage/note_storage.h"
#include "tests/engine/common/signin_test_util.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace edam = evernote::edam;
namespace cli_app = tessarch::cli_app;
using tessarch::ProgramTerminatedError;
using Rows = std::map<std::string, std::string>;

// The exact text init_db fails with when a file or a directory already sits at the database path
// and force is not set.
constexpr const char* kExistsText =
    "Database already exists. Use --force option to overwrite existing database file.";

// Each test gets its own fake service and a fresh temporary directory, and db is a path inside it
// that nothing has created yet. SetUp sets token to the fake's developer token, which the fake
// accepts until a test revokes it.
class EngineOperations : public ::testing::Test {
 protected:
  void SetUp() override { token = service.developer_token(); }

  // Runs init_db on the fixture's path and connection with a network retry count of 1; force is
  // passed through so an existing database may be replaced.
  void init(const std::string& with_token, bool force = false) {
    cli_app::init_db(
        {.database = db, .auth_token = with_token, .force = force, .network_retry_count = 1},
        connection);
  }

  // The settings rows, read on a connection of the test's own.
  Rows config_rows() {
    // A read-only connection opened apart from any storage object, so the rows come from the file
    // itself.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(conn, "SELECT name, value FROM config");
    Rows rows;
    while (q.executeStep()) rows[q.getColumn(0).getString()] = q.getColumn(1).getString();
    return rows;
  }
  void set_row(const std::string& name, const std::string& value) {
    // Writes one settings row through a short-lived SqliteStorage; tests use it to seed or alter a
    // database between operations.
    tessarch::SqliteStorage(db).config().set_config_value(name, value);
  }
  std::string file_text() {
    // The raw bytes of the database file, compared before and after an operation to show that it
    // wrote nothing.
    std::ifstream in(db, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs op and returns the message of the ProgramTerminatedError it throws, or "<no failure>" if
  // it returns normally; any other exception type passes on to the test.
  template <typename Op>
  std::string failure_of(Op op) {
    try {
      op();
    } catch (const ProgramTerminatedError& e) {
      return e.what();
    }
    return "<no failure>";
  }

  testsupport::FakeService service;
  // How the operations of this test reach the fake.
  tessarch::ConnectionOptions connection = service.client_options();
  testsupport::TempDir dir;
  fs::path db = dir / "evernote.db";
  std::string token;
};

TEST_F(EngineOperations, InitDbWritesTheFiveSettingsRows) {
  testsupport::LogCapture log(spdlog::level::info);
  cli_app::init_db(
      {.database = db, .auth_token = token, .backend = "evernote", .network_retry_count = 1},
      connection);
  EXPECT_EQ(config_rows(), (Rows{{"DB_VERSION", "5"},
                                 {"USN", "0"},
                                 {"auth_token", token},
                                 {"user", "tester"},
                                 {"backend", "evernote"}}));
  EXPECT_TRUE(log.contains("INFO:tessarch.cli_app:Successfully initialized database for tester!"));
  EXPECT_EQ(service.call_count("getUser"), 2u);  // the check and the user name, no more
  // Masking with perms::all drops the type bits, so only the mode is compared: read and write for
  // the owner alone.
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EngineOperations, InitDbOnAnExistingPathChangesNothingAndCallsNobody) {
  { std::ofstream(db) << "not a database"; }
  // The plain file at the path keeps every byte it had.
  EXPECT_EQ(failure_of([&] { init(token); }), kExistsText);
  EXPECT_EQ(file_text(), "not a database");

  fs::remove(db);
  // A directory at the path also counts as existing, and neither case makes a service call, so the
  // check comes before any network work.
  fs::create_directory(db);
  EXPECT_EQ(failure_of([&] { init(token); }), kExistsText);
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(EngineOperations, InitDbWithARefusedTokenLeavesNoFile) {
  // The token is revoked before init, so the token check fails and no database may be created, not
  // even in part.
  service.revoke_token(token);
  EXPECT_EQ(failure_of([&] { init(token); }), "Authentication token expired or revoked!");
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(EngineOperations, ForcedInitDbKeepsTheOldFileOnRefusalAndReplacesItOnSuccess) {
  init(token);
  set_row("marker", "old database");
  // A second token for the same account, revoked at once, so the forced init fails only at the
  // token check.
  std::string other = service.issue_token(service.account());
  service.revoke_token(other);
  EXPECT_EQ(failure_of([&] { init(other, true); }), "Authentication token expired or revoked!");
  // The marker row shows that the old database survived the failed forced init.
  EXPECT_EQ(config_rows().at("marker"), "old database");

  std::string fresh = service.issue_token(service.account());
  init(fresh, true);
  Rows rows = config_rows();
  // A successful forced init replaces the file as a whole: the marker is gone and only the five
  // new rows remain.
  EXPECT_FALSE(rows.contains("marker"));
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.at("auth_token"), fresh);
}

TEST_F(EngineOperations, InitDbWithoutTokenSignsInFirst) {
  // Sign-in by user and password: the environment supplies the API data, and stdout is made to
  // look non-interactive while the scope lasts.
  testsupport::StdoutNotTerminal no_terminal;
  testsupport::ScopedEnv env{{{"TESSARCH_API_DATA", testsupport::scrambled_pair("k", "s")}}};
  service.account().set_password("pw");
  cli_app::init_db({.database = db,
                    .auth_user = "tester",
                    .auth_password = "pw",
                    .auth_token = "",
                    .network_retry_count = 1},
                   connection);
  EXPECT_EQ(service.call_count("authenticateLongSessionV2"), 1u);
  Rows rows = config_rows();
  EXPECT_EQ(rows.at("user"), "tester");
  // A separate client proves that the stored token is accepted by the service and belongs to
  // tester.
  tessarch::EvernoteClient check("evernote", rows.at("auth_token"), 1, connection);
  EXPECT_EQ(check.user(), "tester");

  // A failed sign-in ends before any file is made.
  fs::path other = dir / "other.db";
  EXPECT_EQ(failure_of([&] {
              // A wrong password fails in the sign-in step, before init_db creates any file.
              cli_app::init_db({.database = other,
                                .auth_user = "tester",
                                .auth_password = "wrong",
                                .network_retry_count = 1},
                               connection);
            }),
            "Invalid password!");
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(EngineOperations, ReauthStoresTheSameAccountsTokenOnly) {
  init(token);
  Rows before = config_rows();
  testsupport::LogCapture log(spdlog::level::info);
  std::string fresh = service.issue_token(service.account());
  cli_app::reauth({.database = db, .auth_token = fresh, .network_retry_count = 1}, connection);
  Rows after = config_rows();
  // The token is the only change allowed: user, backend, USN and DB_VERSION stay as they were.
  before["auth_token"] = fresh;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(log.contains("INFO:tessarch.cli_app:Successfully refreshed auth token for tester!"));
}

TEST_F(EngineOperations, ReauthWithAnotherAccountsTokenChangesNothing) {
  init(token);
  Rows before = config_rows();
  // The service accepts this other account's token, but reauth refuses it because the stored user
  // differs, and no row changes.
  std::string foreign = service.issue_token(service.add_account("someone", "s2"));
  EXPECT_EQ(failure_of([&] {
              cli_app::reauth({.database = db, .auth_token = foreign, .network_retry_count = 1},
                              connection);
            }),
            "Current user of this database is tester, not someone! Each user must use a different "
            "database file.");
  EXPECT_EQ(config_rows(), before);
}

TEST_F(EngineOperations, OperationsOnAMissingDatabaseAskForInitialisation) {
  std::string expected =
      "Database file " + db.string() + " does not exist. Initialize database first!";
  // Each operation checks that the file exists before doing anything else, so none of them reaches
  // the service.
  EXPECT_EQ(failure_of([&] { cli_app::reauth({.database = db, .auth_token = token}, connection); }),
            expected);
  EXPECT_EQ(failure_of([&] { cli_app::sync({.database = db}, connection); }), expected);
  EXPECT_EQ(failure_of([&] { cli_app::export_({.database = db, .output_path = dir / "out"}); }),
            expected);
  EXPECT_TRUE(service.calls().empty());
}

// Only the sync, which downloads everything again, may rebuild a database
// without version; reauth and export are refused and leave every byte.
TEST_F(EngineOperations, ADatabaseWithoutVersionIsRebuiltOnlyBySync) {
  // The database built below has its schema and hand-set rows, but no DB_VERSION row.
  constexpr const char* kResync = "The database version has been updated. Full resync is required.";
  tessarch::initialize_db(db);
  set_row("backend", "evernote");
  set_row("user", "tester");
  set_row("auth_token", token);
  {
    tessarch::SqliteStorage storage(db);
    edam::Notebook nb;
    nb.__set_guid("nb1");
    nb.__set_name("Kept");
    storage.notebooks().add_notebooks({nb});
    edam::Note note;
    note.__set_guid("n1");
    note.__set_title("Kept note");
    note.__set_notebookGuid("nb1");
    note.__set_active(true);
    storage.notes().add_note(note);
  }
  const std::string before = file_text();
  std::string fresh = service.issue_token(service.account());
  tessarch::RunContext context(true, true);
  // Two rounds show that a refusal leaves nothing behind that would change the second result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure_of([&] {
                cli_app::reauth({.database = db, .auth_token = fresh, .network_retry_count = 1},
                                connection);
              }),
              kResync);
    EXPECT_EQ(failure_of([&] { cli_app::export_({.database = db, .output_path = dir / "out"}); }),
              kResync);
  }
  EXPECT_EQ(file_text(), before) << "no byte changed";
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(service.calls().empty());

  // sync also ends with the resync message, but it rebuilds the database: afterwards USN is 0 and
  // DB_VERSION is 5, so reauth then succeeds.
  EXPECT_EQ(
      failure_of([&] { cli_app::sync({.database = db, .network_retry_count = 1}, connection); }),
      kResync);
  EXPECT_EQ(config_rows().at("USN"), "0");
  EXPECT_EQ(config_rows().at("DB_VERSION"), "5");
  cli_app::reauth({.database = db, .auth_token = fresh, .network_retry_count = 1}, connection);
  EXPECT_EQ(config_rows().at("auth_token"), fresh);
}

TEST_F(EngineOperations, AnInterruptedInitDbLeavesNoDatabaseAndCanBeRunAgain) {
  // Database creation calls this hook at named steps; throwing at "settings" makes creation fail
  // partway through.
  tessarch::detail::db_creation_hook = [](std::string_view step) {
    if (step == "settings") throw std::runtime_error("disk failure");
  };
  EXPECT_THROW(init(token), std::runtime_error);
  tessarch::detail::db_creation_hook = nullptr;
  // No partial database or temporary is left in the directory, so a plain init can run again
  // afterwards.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  init(token);
  EXPECT_EQ(config_rows().size(), 5u);
}

// A stop request of the caller's run ends the sign-in operations with nothing
// stored: no database (nor a temporary) from init_db, the old token kept by
// reauth. The stop comes while the new database is being written, and while
// the service answers the token check (then the call is given up, or the
// answer arrives first and the operation stops right after it).
TEST_F(EngineOperations, AStoppedSignInCreatesAndStoresNothing) {
  {
    auto stop = std::make_shared<tessarch::StopSignal>();
    tessarch::StopScope scope(stop);
    tessarch::detail::db_creation_hook = [&](std::string_view step) {
      // The stop is requested at the "written" step of database creation; init must throw
      // OperationStopped and leave the directory empty.
      if (step == "written") stop->request_stop();
    };
    EXPECT_THROW(init(token), tessarch::OperationStopped);
    tessarch::detail::db_creation_hook = nullptr;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // The signal that the service's hook sets, from its serving thread; each
  // lives to the end of the test, as the hook may still be waking its sleepers.
  std::vector<std::shared_ptr<tessarch::StopSignal>> signals;
  // Atomic because the service's hook reads it on its serving thread while the test thread sets
  // and clears it.
  std::atomic<tessarch::StopSignal*> stop_at_check{nullptr};
  // Any getUser call made while a signal is armed requests a stop, so the stop lands during the
  // token check.
  service.on_call([&](const std::string& name) {
    if (auto* stop = stop_at_check.load(); stop && name == "getUser") stop->request_stop();
  });
  // Arms a new signal for one operation and reports whether that operation ended with
  // OperationStopped. The signal is kept in signals, so the hook can still reach it after the
  // scope ends.
  auto stopped_at_check = [&](auto operation) {
    auto stop = signals.emplace_back(std::make_shared<tessarch::StopSignal>());
    tessarch::StopScope scope(stop);
    stop_at_check = stop.get();
    bool stopped = false;
    try {
      operation();
    } catch (const tessarch::OperationStopped&) {
      stopped = true;
    }
    stop_at_check = nullptr;
    return stopped;
  };
  EXPECT_TRUE(stopped_at_check([&] { init(token); }));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  init(token);
  const Rows before = config_rows();
  const std::string fresh = service.issue_token(service.account());
  EXPECT_TRUE(stopped_at_check([&] {
    cli_app::reauth({.database = db, .auth_token = fresh, .network_retry_count = 1}, connection);
  }));
  service.on_call(nullptr);
  // The earlier token is still stored: a stopped reauth writes nothing.
  EXPECT_EQ(config_rows(), before);
}

TEST_F(EngineOperations, SyncBringsTheDatabaseUpToDateThenExportWritesIt) {
  init(token);
  auto& account = service.account();
  std::string notebook = account.add_notebook("Travel");
  account.add_note(notebook, "Packing list");
  account.add_note(notebook, "Hotels");
  std::string trashed = account.add_note(notebook, "Old plan");
  account.move_to_trash(trashed);

  tessarch::RunContext context(true, true);
  testsupport::LogCapture log(spdlog::level::info);
  // Chunks of two results with two download workers make the sync page through more than one chunk
  // for this account's changes.
  cli_app::sync(
      {.database = db, .max_chunk_results = 2, .max_download_workers = 2, .network_retry_count = 1},
      connection);
  EXPECT_TRUE(log.contains("INFO:tessarch.cli_app:Synchronization completed!"));
  Rows rows = config_rows();
  // The stored USN equals the account's update count, so every change was taken in.
  EXPECT_EQ(rows.at("USN"), std::to_string(account.update_count()));
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    // The trashed note is stored too, which makes three.
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM notes").getInt(), 3);
  }

  fs::path out = dir / "out";
  // With include_trash, the trashed note goes to Trash.enex beside the notebook's own file.
  cli_app::export_({.database = db, .include_trash = true, .output_path = out});
  EXPECT_TRUE(log.contains("INFO:tessarch.cli_app:All notes have been exported!"));
  EXPECT_TRUE(fs::exists(out / "Travel.enex"));
  EXPECT_TRUE(fs::exists(out / "Trash.enex"));
  EXPECT_EQ(config_rows(), rows) << "export writes nothing to the database";
}

TEST_F(EngineOperations, SyncRefusesADatabaseOfAnotherAccount) {
  init(token);
  // With another user stored in the database, sync refuses before it changes the USN.
  set_row("user", "someone");
  tessarch::RunContext context(true, true);
  EXPECT_EQ(
      failure_of([&] { cli_app::sync({.database = db, .network_retry_count = 1}, connection); }),
      "Current user of this database is someone, not tester! Each user must use a different "
      "database file.");
  EXPECT_EQ(config_rows().at("USN"), "0");
}

TEST_F(EngineOperations, SyncNeedsItsSettingsRowsAndAnAcceptedToken) {
  tessarch::initialize_db(db);
  set_row("DB_VERSION", "5");
  set_row("USN", "0");
  tessarch::RunContext context(true, true);
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees a KeyError;
  // with only DB_VERSION and USN set, sync fails on the missing backend row.
  EXPECT_THROW(
      {
        try {
          cli_app::sync({.database = db, .network_retry_count = 1}, connection);
        } catch (const tessarch::KeyError& e) {
          EXPECT_STREQ(e.what(), "Config ID backend not found in database!");
          throw;
        }
      },
      tessarch::KeyError);

  set_row("backend", "evernote");
  set_row("auth_token", token);
  // With every row in place, the revoked token is the only failure left.
  service.revoke_token(token);
  EXPECT_EQ(
      failure_of([&] { cli_app::sync({.database = db, .network_retry_count = 1}, connection); }),
      "Authentication token expired or revoked!");
}

TEST_F(EngineOperations, ExportOfAnEmptyDatabaseSaysSo) {
  init(token);
  tessarch::RunContext context(true, true);
  // Export of a database with no notes refuses and creates no output directory.
  EXPECT_EQ(
      failure_of([&] { cli_app::export_({.database = db, .output_path = dir / "out"}); }),
      "Database is empty, nothing to export. Execute sync command to populate database first!");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace

// The note database file: creation, opening, schema and its upgrades, the
// stored-note codec, transactions and threads.

#include "tessarch/storage/note_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "tessarch/storage/note_storage_codec.h"
#include "tests/engine/storage/storage_fixtures.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

namespace {

using evernote::edam::Note;
using storagetest::data_file;
using storagetest::query_int;
using storagetest::query_text;
using storagetest::read_file;
using tessarch::SqliteStorage;

// Each test gets a fresh temporary directory; create() makes a new empty database with
// initialize_db and opens it, and tests that call it again first remove path(), since
// initialize_db refuses an existing file.
class NoteDatabase : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "evernote.db"; }
  SqliteStorage create() {
    tessarch::initialize_db(path());
    return SqliteStorage(path());
  }
  testsupport::TempDir dir_;
};

// ---- creating and opening -----------------------------------------------------

TEST_F(NoteDatabase, CreatesOwnerOnlyFileWithFullSchemaAndNoSettings) {
  mode_t old = ::umask(0);  // even a permissive umask gives an owner-only file
  tessarch::initialize_db(path());
  ::umask(old);

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SqliteStorage storage(path());
  EXPECT_EQ(storagetest::schema_objects(*storage.db), storagetest::full_schema());
  EXPECT_EQ(query_int(*storage.db, "select count(*) from config"), 0);
  // Autocommit 1 means that opening left no transaction open.
  EXPECT_EQ(sqlite3_get_autocommit(storage.db->getHandle()), 1);
}

TEST_F(NoteDatabase, SchemaColumnsKeysDefaultsCollationAndPartialIndex) {
  auto storage = create();
  auto& db = *storage.db;
  // name, declared type, default, pk per table, in column order
  auto columns = [&](const std::string& table) {
    std::vector<std::string> out;
    SQLite::Statement s(
        db, "select name, type, coalesce(dflt_value, '-'), pk from pragma_table_info(?)");
    s.bind(1, table);
    while (s.executeStep())
      out.push_back(s.getColumn(0).getString() + " " + s.getColumn(1).getString() + " " +
                    s.getColumn(2).getString() + " " + s.getColumn(3).getString());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(columns("notebooks"), (V{"guid TEXT - 1", "name TEXT - 0", "stack TEXT - 0"}));
  EXPECT_EQ(columns("notebooks_linked"),
            (V{"guid TEXT - 1", "notebook_guid TEXT - 0", "usn INT 0 0"}));
  EXPECT_EQ(columns("notes"),
            (V{"guid TEXT - 1", "title TEXT - 0", "notebook_guid TEXT - 0", "is_active BOOLEAN - 0",
               "raw_note BLOB - 0", "expected_size INTEGER - 0"}));
  EXPECT_EQ(columns("config"), (V{"name TEXT - 1", "value TEXT - 0"}));
  // The previous copy of a note has the columns of its stored notes row.
  V stored = columns("notes");
  // Without its last column, expected_size, notes must equal notes_previous.
  stored.pop_back();
  EXPECT_EQ(columns("notes_previous"), stored);

  auto index_columns = [&](const std::string& index) {
    std::vector<std::string> out;
    SQLite::Statement s(db, "select name, coll from pragma_index_xinfo(?) where key=1");
    s.bind(1, index);
    while (s.executeStep())
      out.push_back(s.getColumn(0).getString() + " " + s.getColumn(1).getString());
    return out;
  };
  EXPECT_EQ(index_columns("idx_notes"), (V{"notebook_guid BINARY", "is_active BINARY"}));
  EXPECT_EQ(index_columns("idx_notes_title"), (V{"title NOCASE"}));
  EXPECT_EQ(index_columns("idx_notebooks_linked"), (V{"guid BINARY", "notebook_guid BINARY"}));
  EXPECT_EQ(index_columns("idx_notes_raw_null"), (V{"guid BINARY"}));
  // partial is 1 only for an index with a WHERE clause, and the next check finds that clause in
  // the stored SQL.
  EXPECT_EQ(
      query_text(db,
                 "select partial from pragma_index_list('notes') where name='idx_notes_raw_null'"),
      "1");
  EXPECT_NE(query_text(db, "select sql from sqlite_master where name='idx_notes_raw_null'")
                .find("WHERE raw_note IS NULL"),
            std::string::npos);
  // notes carries no foreign key constraints.
  EXPECT_EQ(query_int(db, "select count(*) from pragma_foreign_key_list('notes')"), 0);
}

// Running DB_SCHEMA again over a complete database leaves sqlite_master as it was and changes no
// row, so the script can run over an existing file.
TEST_F(NoteDatabase, SchemaScriptOnCompleteDatabaseChangesNothing) {
  auto storage = create();
  auto dump = [&] {
    return query_text(*storage.db, "select group_concat(sql, ';') from sqlite_master");
  };
  auto before = dump();
  storage.db->exec(tessarch::DB_SCHEMA);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(sqlite3_total_changes(storage.db->getHandle()), 0);
}

// Any existing file makes initialize_db throw FileExistsError with an empty message, and the file
// keeps its content.
TEST_F(NoteDatabase, CreatingOverAnythingFailsWithoutMessageAndTouchesNothing) {
  { std::ofstream(path()) << "precious"; }
  try {
    tessarch::initialize_db(path());
    FAIL() << "no failure";
  } catch (const tessarch::FileExistsError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(read_file(path()), "precious");

  // A link pointing nowhere is something too; its target is not created.
  auto link = dir_ / "link.db";
  // The link's target does not exist, yet the link itself counts as existing, and creation does
  // not follow it to make the target.
  std::filesystem::create_symlink(dir_ / "target.db", link);
  EXPECT_THROW(tessarch::initialize_db(link), tessarch::FileExistsError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target.db"));
}

// The message names no path, and the failed open creates no file.
TEST_F(NoteDatabase, OpeningMissingFileFailsAndCreatesNothing) {
  try {
    SqliteStorage storage(path());
    FAIL() << "no failure";
  } catch (const tessarch::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Database file does not exist.");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// ---- atomic creation ------------------------------------------------------------

const tessarch::SettingsRows kFiveRows = {{"DB_VERSION", "5"},
                                          {"USN", "0"},
                                          {"auth_token", "t"},
                                          {"user", "alice"},
                                          {"backend", "china"}};

// Sorted names of every entry in the directory, hidden ones included, so tests can check that no
// temporary file is left beside the database.
std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The file at the path opens as a complete new database: full schema, the
// five rows, and a version check that passes without writing.
void expect_complete_database(const std::filesystem::path& path) {
  SqliteStorage storage(path);
  EXPECT_EQ(storagetest::schema_objects(*storage.db), storagetest::full_schema());
  EXPECT_EQ(query_int(*storage.db, "select count(*) from config"), 5);
  EXPECT_EQ(storage.config().get_config_value("user"), "alice");
  EXPECT_NO_THROW(storage.check_version(tessarch::VersionZero::refuse));
  // On a file at version 5 the refusing check passes, and total_changes stays 0 on this freshly
  // opened connection.
  EXPECT_EQ(sqlite3_total_changes(storage.db->getHandle()), 0);
}

// Resets the creation seam however a test ends.
struct CreationHook {
  // Installs the hook for the life of the object; the destructor clears it even when a failed
  // ASSERT returns from the test early.
  explicit CreationHook(std::function<void(std::string_view)> hook) {
    tessarch::detail::db_creation_hook = std::move(hook);
  }
  ~CreationHook() { tessarch::detail::db_creation_hook = nullptr; }
};

TEST_F(NoteDatabase, CreationWritesSchemaAndSettingsRowsAndLeavesNothingBeside) {
  tessarch::initialize_db(path(), kFiveRows);
  expect_complete_database(path());
  // Creation leaves nothing but the database file in the directory.
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"evernote.db"});
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The hook is called with each of these step names during initialize_db; a throw at any of them
// must leave the directory empty, so the creation removes its own temporary on failure.
TEST_F(NoteDatabase, AFailureAtAnyStepOfCreationLeavesNoDatabase) {
  for (const char* failing : {"file", "schema", "settings", "written", "publish"}) {
    SCOPED_TRACE(failing);
    CreationHook hook([&](std::string_view step) {
      if (step == failing) throw std::runtime_error("injected failure");
    });
    EXPECT_THROW(tessarch::initialize_db(path(), kFiveRows), std::runtime_error);
    EXPECT_TRUE(dir_entries(dir_.path()).empty()) << "no database and no temporary";

    // Replacing: the old file stays whole until the new one is complete.
    { std::ofstream(path()) << "old database"; }
    // The third argument asks for replacement; failing at the same step keeps the old content and
    // leaves no temporary beside it.
    EXPECT_THROW(tessarch::initialize_db(path(), kFiveRows, true), std::runtime_error);
    EXPECT_EQ(read_file(path()), "old database");
    EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"evernote.db"});
    // Removed so that the next step name starts from an empty directory.
    std::filesystem::remove(path());
  }
}

TEST_F(NoteDatabase, ReplacingSwapsInTheCompleteDatabaseButNeverADirectory) {
  { std::ofstream(path()) << "old database"; }
  tessarch::initialize_db(path(), kFiveRows, true);
  expect_complete_database(path());
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"evernote.db"});

  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  { std::ofstream(path() / "inside") << "keep"; }
  // Replacement refuses a directory with a filesystem_error, keeps its content and leaves no
  // temporary.
  EXPECT_THROW(tessarch::initialize_db(path(), kFiveRows, true), std::filesystem::filesystem_error);
  EXPECT_EQ(read_file(path() / "inside"), "keep");
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"evernote.db"});
}

// The file written at "publish" makes initialize_db throw FileExistsError instead of replacing it,
// and the creation's temporary is gone too.
TEST_F(NoteDatabase, AFileThatAppearsDuringCreationIsNeverReplaced) {
  CreationHook hook([&](std::string_view step) {
    if (step == "publish") std::ofstream(path()) << "someone else's";
  });
  EXPECT_THROW(tessarch::initialize_db(path(), kFiveRows), tessarch::FileExistsError);
  EXPECT_EQ(read_file(path()), "someone else's");
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"evernote.db"});
}

// Runs `body` in a child process and returns its exit status (-1 when it did
// not exit normally).
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 3 reports that body threw; catching keeps the exception from unwinding through the
    // forked copy of the test framework, and _exit skips that copy's exit handlers.
    int code = 3;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NoteDatabase, AFullDiskLeavesNoDatabase) {
  // File-size limits from nothing at all up to a few pages short of a whole
  // database; writes beyond them fail as on a full disk.
  for (rlim_t limit : {0, 1000, 4096, 20000, 40000}) {
    SCOPED_TRACE(limit);
    const int code = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // Without ignoring SIGXFSZ, a write past the limit would kill the child; with it ignored,
      // the write fails with an error that initialize_db must pass on.
      struct rlimit rl {
        limit, limit
      };
      // 4 means the limit could not be set, 1 that creation wrongly succeeded, and 0 that it
      // threw.
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 4;
      try {
        tessarch::initialize_db(path(), kFiveRows);
      } catch (const std::exception&) {
        return 0;
      }
      return 1;
    });
    EXPECT_EQ(code, 0) << "the creation fails";
    // Even while its writes are failing, the creation must remove its own partial temporary.
    EXPECT_TRUE(dir_entries(dir_.path()).empty()) << "no database and no temporary";
  }
}

TEST_F(NoteDatabase, AKilledCreationLeavesNoDatabaseOrAWholeOne) {
  // How long one creation takes here, so that the kills land before, during
  // and after it.
  const auto t0 = std::chrono::steady_clock::now();
  // One real creation is timed so that the kill delays scale to this machine.
  tessarch::initialize_db(dir_ / "probe.db", kFiveRows);
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::filesystem::remove(dir_ / "probe.db");

  std::mt19937 random(12345);
  // Delays run from 0 to twice that time, with at least 2000 microseconds so that a very fast
  // creation still gets a spread of kill times; the fixed seed gives the same delays on every run.
  std::uniform_int_distribution<long> delay(0, std::max<long>(2 * took.count(), 2000));
  int complete = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        tessarch::initialize_db(path(), kFiveRows);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that finished before the kill must have exited 0; a killed child has no status to
    // check.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // After any kill the path holds either nothing or a complete database, never a partial one.
    if (std::filesystem::exists(path())) {
      ++complete;
      expect_complete_database(path());
      std::filesystem::remove(path());
    }
  }
  // The next creation clears whatever temporaries the killed ones left.
  tessarch::initialize_db(path(), kFiveRows);
  // Only the database remains, so the temporaries left by the killed children were cleared.
  EXPECT_EQ(dir_entries(dir_.path()), std::vector<std::string>{"evernote.db"});
  // The count goes into the test report rather than an assertion, because it depends on timing.
  RecordProperty("complete_creations", complete);
}

// Only the unlocked regular temporary named after this database goes: a name without the leading
// dot, one for another database, one with a short middle part, a symlink and a file held under
// flock all stay.
TEST_F(NoteDatabase, OnlyStaleTemporariesOfThisDatabaseAreRemoved) {
  const auto d = dir_.path();
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  touch(d / ".evernote.db.Stale1234567.tmp");  // a killed creation's
  touch(d / ".evernote.db.Live12345678.tmp");  // a creation still running
  touch(d / ".evernote.db.short.tmp");
  touch(d / ".other.db.Stale1234567.tmp");
  touch(d / "evernote.db.Stale1234567.tmp");
  std::filesystem::create_symlink(d / "target", d / ".evernote.db.Link12345678.tmp");
  touch(d / "target");
  const int live = ::open((d / ".evernote.db.Live12345678.tmp").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  // An exclusive flock held here marks the temporary as in use, and the test expects creation to
  // leave a temporary under such a lock in place.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  tessarch::initialize_db(path(), kFiveRows);
  ::close(live);
  EXPECT_EQ(dir_entries(d), (std::vector<std::string>{
                                ".evernote.db.Link12345678.tmp", ".evernote.db.Live12345678.tmp",
                                ".evernote.db.short.tmp", ".other.db.Stale1234567.tmp",
                                "evernote.db", "evernote.db.Stale1234567.tmp", "target"}));
}

// Each view holds the same shared connection as the storage itself.
TEST_F(NoteDatabase, ViewsShareTheOneConnection) {
  auto storage = create();
  EXPECT_EQ(storage.notes().db, storage.db);
  EXPECT_EQ(storage.config().db, storage.db);
  EXPECT_EQ(storage.notebooks().db, storage.db);
  std::weak_ptr<SQLite::Database> weak = storage.db;
  auto seq = storage.notebooks().iter_notebooks();
  // Replacing the storage drops its own reference, yet the sequence from iter_notebooks still
  // holds one, so the connection stays alive.
  storage = SqliteStorage(std::make_shared<SQLite::Database>(":memory:"));
  EXPECT_FALSE(weak.expired()) << "a sequence keeps its connection open";
}

// ---- version check and upgrade -------------------------------------------------

// Builds a database as an older schema left it, with a row in each table.
void make_old_database(SqliteStorage& storage, int version) {
  auto& db = *storage.db;
  // One row per table, so that each upgrade shows which rows it keeps.
  db.exec("insert into notebooks values ('nb1', 'Work', null)");
  db.exec(
      "insert into notes(guid, title, notebook_guid, is_active, raw_note) values ('n1', 'Plan', "
      "'nb1', 1, x'00')");
  db.exec("insert into notebooks_linked values ('l1', 'nb1', 7)");
  db.exec("insert into config values ('USN', '123')");
  db.exec("insert into config values ('user', 'alice')");
  // Version 0 (no DB_VERSION row) keeps the full schema: a creator that
  // stopped before writing its settings leaves just that.
  if (version == 0) return;
  // Each older version lacks the objects added after it: below 5 there is no idx_notes_raw_null
  // and no notes_previous, below 4 no notebooks_linked, and below 3 no idx_notes_title.
  if (version < 5) {
    db.exec("DROP INDEX idx_notes_raw_null");
    db.exec("DROP TABLE notes_previous");
  }
  if (version < 4) db.exec("DROP TABLE notebooks_linked");  // its index goes with it
  if (version < 3) db.exec("DROP INDEX idx_notes_title");
  // Version zero returned above without this row, and every other version records its number as
  // text.
  db.exec("insert into config values ('DB_VERSION', '" + std::to_string(version) + "')");
}

TEST_F(NoteDatabase, UpgradeTable) {
  struct Case {
    int version;
    bool resync;
    long long notebooks, notes, links;
    std::string usn;
  };
  // Version 0 resyncs, emptying notebooks and notes and resetting USN to "0" but keeping the link
  // row; versions 1 to 3 had notebooks_linked dropped, so it comes back empty; version 4 keeps its
  // link.
  for (const Case& c :
       {Case{0, true, 0, 0, 1, "0"}, Case{1, false, 1, 1, 0, "123"}, Case{2, false, 1, 1, 0, "123"},
        Case{3, false, 1, 1, 0, "123"}, Case{4, false, 1, 1, 1, "123"}}) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    std::filesystem::remove(path());
    auto storage = create();
    make_old_database(storage, c.version);

    if (c.resync)
      EXPECT_THROW(storage.check_version(), tessarch::DatabaseResyncRequiredError);
    else
      EXPECT_NO_THROW(storage.check_version());

    auto& db = *storage.db;
    EXPECT_EQ(storagetest::schema_objects(db), storagetest::full_schema());
    EXPECT_EQ(query_text(db, "select value from config where name='DB_VERSION'"), "5");
    EXPECT_EQ(query_text(db, "select value from config where name='USN'"), c.usn);
    EXPECT_EQ(query_text(db, "select value from config where name='user'"), "alice");
    EXPECT_EQ(query_int(db, "select count(*) from notebooks"), c.notebooks);
    EXPECT_EQ(query_int(db, "select count(*) from notes"), c.notes);
    EXPECT_EQ(query_int(db, "select count(*) from notebooks_linked"), c.links);
    // Autocommit 1 shows that the upgrade left no transaction open.
    EXPECT_EQ(sqlite3_get_autocommit(db.getHandle()), 1) << "every step committed";

    // From now on the file is current: the next check passes and writes nothing.
    int changes = sqlite3_total_changes(db.getHandle());
    // A second check on the upgraded file passes and leaves total_changes unchanged.
    EXPECT_NO_THROW(storage.check_version());
    EXPECT_EQ(sqlite3_total_changes(db.getHandle()), changes);
  }
}

// create() leaves no DB_VERSION row, so this is version zero; the reset is committed before
// DatabaseResyncRequiredError is thrown, as a new connection then finds DB_VERSION 5, USN 0 and a
// passing check.
TEST_F(NoteDatabase, ResyncIsCommittedBeforeItIsReported) {
  {
    auto storage = create();
    EXPECT_THROW(storage.check_version(), tessarch::DatabaseResyncRequiredError);
  }
  SqliteStorage reopened(path());
  EXPECT_EQ(reopened.config().get_config_value("DB_VERSION"), "5");
  EXPECT_EQ(reopened.config().get_config_value("USN"), "0");
  EXPECT_NO_THROW(reopened.check_version());
}

TEST_F(NoteDatabase, RefusingVersionZeroLeavesEveryByte) {
  {
    auto storage = create();
    make_old_database(storage, 0);
  }
  // Read after the first storage is closed, so these are the bytes on disk.
  const std::string before = read_file(path());
  {
    SqliteStorage storage(path());
    EXPECT_THROW(storage.check_version(tessarch::VersionZero::refuse),
                 tessarch::DatabaseResyncRequiredError);
    // Refusing writes nothing: no change on the connection, and the note row is still there.
    EXPECT_EQ(sqlite3_total_changes(storage.db->getHandle()), 0);
    EXPECT_EQ(query_int(*storage.db, "select count(*) from notes"), 1);
  }
  EXPECT_EQ(read_file(path()), before);

  // The other old versions are upgraded in place as before: nothing is lost.
  std::filesystem::remove(path());
  auto storage = create();
  make_old_database(storage, 3);
  // refuse applies only to version zero; version 3 is still upgraded in place.
  EXPECT_NO_THROW(storage.check_version(tessarch::VersionZero::refuse));
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notes"), 1);
  EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), "5");
}

TEST_F(NoteDatabase, ADatabaseWithoutPreviousCopiesIsReadWithoutAWrite) {
  // Written by the storage before it kept previous copies: Work (stack
  // Office) with Plan and the scheduled Unfinished, Home with Recipe and the
  // trashed Old draft.
  std::filesystem::copy_file(data_file("notes_without_previous_copies.db"), path());
  const std::string work = "0a0a0a0a-0000-4000-8000-000000000001";
  const std::string home = "0a0a0a0a-0000-4000-8000-000000000002";
  SqliteStorage storage(path());
  storage.check_version();
  auto notes = storage.notes();
  // Counts, listings and the sync queue all come from the file as it was written, and
  // total_changes stays 0, so reading does not create notes_previous.
  EXPECT_EQ(notes.get_notes_count(), 2);
  EXPECT_EQ(notes.get_notes_count(false), 1);
  EXPECT_EQ(storage.notebooks().get_notebook_notes_count(work), 1);
  EXPECT_EQ(storagetest::titles(notes.iter_notes(work)), std::vector<std::string>{"Plan"});
  EXPECT_EQ(storagetest::titles(notes.iter_notes(home)), std::vector<std::string>{"Recipe"});
  EXPECT_EQ(storagetest::titles(notes.iter_notes_trash()), std::vector<std::string>{"Old draft"});
  ASSERT_EQ(notes.get_notes_for_sync().size(), 1u);
  EXPECT_EQ(notes.get_notes_for_sync()[0].title, "Unfinished");
  EXPECT_EQ(sqlite3_total_changes(storage.db->getHandle()), 0);
  EXPECT_FALSE(storage.db->tableExists("notes_previous"));

  // The first schedule of a stored note makes the table and keeps the copy.
  notes.add_notes_for_sync(
      {storagetest::note("0b0b0b0b-0000-4000-8000-000000000003", "Plan", work)});
  // After the first schedule the schema is complete, so notes_previous now exists.
  EXPECT_EQ(storagetest::schema_objects(*storage.db), storagetest::full_schema());
  auto plan = notes.iter_notes(work);
  ASSERT_FALSE(plan.begin() == plan.end());
  // The notebook's first note still carries the content stored in the file.
  EXPECT_EQ(plan.begin()->content, "<en-note>plan, first version</en-note>");
}

// A database already at version 5 is checked without any write.
TEST_F(NoteDatabase, CurrentVersionWritesNothing) {
  auto storage = create();
  storage.config().set_config_value("DB_VERSION", "5");
  int changes = sqlite3_total_changes(storage.db->getHandle());
  storage.check_version();
  EXPECT_EQ(sqlite3_total_changes(storage.db->getHandle()), changes);
}

// Each value raises ValueError and leaves DB_VERSION and the notebook row as they were; "6" names
// a later schema, and the last value is too large for any integer type.
TEST_F(NoteDatabase, UnusableVersionsFailAndChangeNothing) {
  // Not a number, and a number from a later schema this program cannot know.
  for (const std::string value :
       {"five", "5.0", "", "0x5", "+-5", "6", "99999999999999999999999"}) {
    SCOPED_TRACE("DB_VERSION '" + value + "'");
    std::filesystem::remove(path());
    auto storage = create();
    storage.db->exec("insert into notebooks values ('nb1', 'Work', null)");
    storage.config().set_config_value("DB_VERSION", value);
    int changes = sqlite3_total_changes(storage.db->getHandle());
    EXPECT_THROW(storage.check_version(), tessarch::ValueError);
    EXPECT_EQ(sqlite3_total_changes(storage.db->getHandle()), changes);
    EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), value);
  }
}

TEST_F(NoteDatabase, NewerVersionMessageSaysSo) {
  auto storage = create();
  storage.config().set_config_value("DB_VERSION", "6");
  try {
    storage.check_version();
    FAIL() << "no failure";
  } catch (const tessarch::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("newer than this program supports"), std::string::npos)
        << e.what();
  }
}

// A sign, surrounding whitespace and a leading zero still read as decimal 5, unlike "5.0", "0x5"
// and "+-5" above; the stored text stays as written because version 5 needs no upgrade.
TEST_F(NoteDatabase, DecimalVersionSpellings) {
  for (const std::string value : {"5", "+5", " 5\n", "05"}) {
    SCOPED_TRACE(value);
    std::filesystem::remove(path());
    auto storage = create();
    storage.config().set_config_value("DB_VERSION", value);
    EXPECT_NO_THROW(storage.check_version());
    EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), value)
        << "version 5: nothing written";
  }
}

// Every schema object and every row, as text.
std::string dump(SQLite::Database& db) {
  // Ordering by name makes the dump independent of the order in which objects were stored.
  std::string out = query_text(
      db, "select group_concat(sql, ';') from (select sql from sqlite_master order by name)");
  SQLite::Statement tables(db, "select name from sqlite_master where type='table' order by name");
  while (tables.executeStep()) {
    const std::string table = tables.getColumn(0).getString();
    // Rows are sorted by their first column, and NULL is written as "<null>" so that it differs
    // from an empty string.
    SQLite::Statement rows(db, "select * from " + table + " order by 1");
    out += "\n" + table + ":";
    while (rows.executeStep()) {
      for (int i = 0; i < rows.getColumnCount(); ++i)
        out += (rows.getColumn(i).isNull() ? "<null>" : rows.getColumn(i).getString()) + "|";
      out += ";";
    }
  }
  return out;
}

TEST_F(NoteDatabase, AFailureAtAnyUpgradeStepLeavesTheDatabaseAsItWas) {
  // Clears the global upgrade hook however the test ends.
  struct Reset {
    ~Reset() { tessarch::detail::db_upgrade_hook = nullptr; }
  } reset;
  // The steps that an upgrade from each version reports to the hook, in order.
  const std::vector<std::pair<int, std::vector<std::string>>> versions = {
      {0,
       {"drop notebooks", "drop notes", "schema", "linked usn", "idx_notes_title",
        "notebooks_linked", "idx_notes_raw_null", "DB_VERSION", "USN"}},
      {2, {"idx_notes_title", "notebooks_linked", "idx_notes_raw_null", "DB_VERSION"}},
      {3, {"notebooks_linked", "idx_notes_raw_null", "DB_VERSION"}},
      {4, {"idx_notes_raw_null", "DB_VERSION"}}};
  for (const auto& [version, steps] : versions) {
    // failing runs one past the last step; that last value plants no failure and checks an
    // uninterrupted upgrade.
    for (std::size_t failing = 0; failing <= steps.size(); ++failing) {
      SCOPED_TRACE("version " + std::to_string(version) + ", failing at " +
                   (failing < steps.size() ? steps[failing] : "no step"));
      std::filesystem::remove(path());
      auto storage = create();
      make_old_database(storage, version);
      const std::string before = dump(*storage.db);
      std::vector<std::string> seen;
      std::size_t fail_at = failing;
      // Each step is recorded, and the step at index fail_at, counted from zero, throws: with
      // fail_at 2 for version 3 the throw comes at "DB_VERSION".
      tessarch::detail::db_upgrade_hook = [&](std::string_view step) {
        seen.emplace_back(step);
        if (seen.size() == fail_at + 1) throw std::runtime_error("planted");
      };
      if (failing < steps.size()) {
        EXPECT_THROW(storage.check_version(), std::runtime_error);
        // An identical dump means that a failure at any step rolls back every earlier step, the
        // dropped tables of version zero included, and autocommit 1 shows the transaction closed.
        EXPECT_EQ(dump(*storage.db), before);
        EXPECT_EQ(sqlite3_get_autocommit(storage.db->getHandle()), 1);
        // The next check starts over and goes through.
        seen.clear();
        // fail_at past the last step makes the hook only record, so the retry runs every step.
        fail_at = steps.size();
      }
      if (version == 0)
        EXPECT_THROW(storage.check_version(), tessarch::DatabaseResyncRequiredError);
      else
        EXPECT_NO_THROW(storage.check_version());
      EXPECT_EQ(seen, steps);
      EXPECT_EQ(storagetest::schema_objects(*storage.db), storagetest::full_schema());
      EXPECT_EQ(storage.config().get_config_value("DB_VERSION"), "5");
    }
  }
}

// The version-zero reset keeps the notebooks_linked row but sets its usn to 0.
TEST_F(NoteDatabase, TheVersionZeroResetReadsLinkedNotebooksAgain) {
  auto storage = create();
  make_old_database(storage, 0);
  EXPECT_THROW(storage.check_version(), tessarch::DatabaseResyncRequiredError);
  // The link stays, and its notes are read again from the start.
  EXPECT_EQ(query_text(*storage.db,
                       "select guid || ' ' || notebook_guid || ' ' || usn from notebooks_linked"),
            "l1 nb1 0");
}

// ---- the stored note ----------------------------------------------------------

Note note_with_every_field_kind() {
  using namespace evernote::edam;
  // Every byte value from 0 to 255 once, so the codec is shown to keep binary data, NUL included.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));

  Note n;
  n.__set_guid("0b1e3c9a-0000-4000-8000-000000000001");
  // A title with multibyte UTF-8 characters, quotes and brackets.
  n.__set_title("Plan: caf\xc3\xa9 \xe2\x9c\x93 'quoted' [x]");
  n.__set_content("<?xml version=\"1.0\"?><en-note>\xf0\x9f\x93\x9d text</en-note>");
  // Built with an explicit length because the bytes contain a NUL.
  n.__set_contentHash(std::string("\x00\xff\x10\x80", 4));
  n.__set_contentLength(61);
  n.__set_created(-1000);  // before 1970
  n.__set_updated(1700000000000);
  n.__set_active(false);
  // The largest 32-bit value.
  n.__set_updateSequenceNum(2147483647);
  n.__set_notebookGuid("nb-1");
  // Tags out of sorted order, to show that list order is kept.
  n.__set_tagGuids({"t3", "t1", "t2"});
  n.__set_tagNames({"zeta", "alpha", "mu"});

  Data body;
  body.__set_body(every_byte);
  body.__set_size(256);
  body.__set_bodyHash(std::string("\x00\x01", 2));
  Resource r1;
  r1.__set_guid("r1");
  r1.__set_noteGuid(n.guid);
  r1.__set_data(body);
  r1.__set_mime("application/octet-stream");
  // The lowest 16-bit value.
  r1.__set_height(-32768);
  r1.__set_active(true);
  Data reco;
  reco.__set_body("<recoIndex/>");
  r1.__set_recognition(reco);
  Data alt;
  alt.__set_body(std::string(3, '\0'));
  r1.__set_alternateData(alt);
  ResourceAttributes ra;
  // A file name with path parts is stored as given.
  ra.__set_fileName("../evil/name.png");
  ra.__set_latitude(-33.8688);
  ra.__set_altitude(0.0);
  ra.__set_attachment(false);
  LazyMap app;
  app.__set_keysOnly({"k1", "k2"});
  // A map entry whose key and value are both empty strings.
  app.__set_fullMap({{"k1", "v1"}, {"", ""}});
  ra.__set_applicationData(app);
  r1.__set_attributes(ra);
  Resource r2;  // a resource with nothing but a body
  Data empty;
  empty.__set_body("");
  r2.__set_data(empty);
  n.__set_resources({r1, r2});

  NoteAttributes na;
  na.__set_subjectDate(1);
  na.__set_longitude(151.2093);
  na.__set_author("A. Author");
  // The lowest 64-bit value, written as minus max minus 1 because 9223372036854775808 alone does
  // not fit a long long literal.
  na.__set_reminderOrder(-9223372036854775807LL - 1);
  na.__set_classifications({{"c", "v"}});
  // Set to an empty string, which round-trips as set rather than as unset.
  na.__set_contentClass("");
  n.__set_attributes(na);
  return n;
}

TEST(StoredNote, RoundTripKeepsExactlyTheFieldsThatWereSet) {
  Note original = note_with_every_field_kind();
  Note back = tessarch::unpack_note(tessarch::pack_note(original));
  EXPECT_EQ(back, original);
  // Spot checks that == alone would not make obvious.
  EXPECT_FALSE(back.__isset.deleted);
  EXPECT_FALSE(back.resources[0].__isset.width);
  EXPECT_FALSE(back.resources[1].__isset.mime);
  EXPECT_FALSE(back.attributes.__isset.shareDate);
  EXPECT_TRUE(back.attributes.__isset.contentClass);
  EXPECT_EQ(back.tagNames, (std::vector<std::string>{"zeta", "alpha", "mu"}));
  ASSERT_EQ(back.resources[0].data.body.size(), 256u);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(static_cast<unsigned char>(back.resources[0].data.body[i]), i);

  // A Note with no field set round-trips too.
  Note bare;
  EXPECT_EQ(tessarch::unpack_note(tessarch::pack_note(bare)), bare);
}

// Decodes one whole xz stream into a 1 MiB buffer, so larger output fails the LZMA_OK check; a
// memlimit of UINT64_MAX sets no memory limit.
std::string xz_decompress(const std::string& blob) {
  std::string out(1 << 20, '\0');
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  lzma_ret ret = lzma_stream_buffer_decode(
      &memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(blob.data()), &in_pos, blob.size(),
      reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
  EXPECT_EQ(ret, LZMA_OK);
  out.resize(out_pos);
  return out;
}

TEST(StoredNote, IsOneXzStreamOfTheBareThriftStruct) {
  Note n;
  n.__set_guid("g");
  n.__set_title("t");
  n.__set_active(true);
  n.__set_tagNames({"a", "b"});
  std::string blob = tessarch::pack_note(n);

  // One xz stream with a CRC64 check and nothing after it.
  lzma_stream_flags header{}, footer{};
  // The stream header is the first LZMA_STREAM_HEADER_SIZE bytes and the footer the last as many;
  // both must decode and carry the same flags.
  ASSERT_EQ(lzma_stream_header_decode(&header, reinterpret_cast<const uint8_t*>(blob.data())),
            LZMA_OK);
  ASSERT_EQ(
      lzma_stream_footer_decode(&footer, reinterpret_cast<const uint8_t*>(
                                             blob.data() + blob.size() - LZMA_STREAM_HEADER_SIZE)),
      LZMA_OK);
  EXPECT_EQ(header.check, LZMA_CHECK_CRC64);
  EXPECT_EQ(lzma_stream_flags_compare(&header, &footer), LZMA_OK);

  // Its content is the struct as the binary protocol writes it: no message
  // header, no length prefix, fields by id, a stop byte at the end.
  EXPECT_EQ(xz_decompress(blob), read_file(data_file("note_tiny.thrift")));

  // The same as the xz tool at its default level gives, but for the
  // dictionary size that the block header names (and that header's CRC32).
  const std::string by_tool = read_file(data_file("note_tiny_by_xz_tool.xz"));
  ASSERT_EQ(blob.size(), by_tool.size());
  const std::size_t dict_byte = LZMA_STREAM_HEADER_SIZE + 4;  // size, flags, id, props size
  // The block header's CRC32 starts eight bytes in, so those four bytes differ along with the
  // dictionary byte.
  const std::size_t header_crc = LZMA_STREAM_HEADER_SIZE + 8;
  EXPECT_EQ(static_cast<unsigned char>(blob[dict_byte]), 0u);      // 4 KiB
  EXPECT_EQ(static_cast<unsigned char>(by_tool[dict_byte]), 22u);  // 8 MiB
  // Every other byte must match the tool's stream.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    if (i == dict_byte || (i >= header_crc && i < header_crc + 4)) continue;
    EXPECT_EQ(blob[i], by_tool[i]) << "at byte " << i;
  }
}

TEST(StoredNote, ReadsStreamsOfOtherWritersAndSkipsUnknownFields) {
  // A stream made by the xz tool, with its larger dictionary, unpacks as well.
  Note n = tessarch::unpack_note(read_file(data_file("note_tiny_by_xz_tool.xz")));
  EXPECT_EQ(n.guid, "g");
  EXPECT_EQ(n.tagNames, (std::vector<std::string>{"a", "b"}));

  Note with_unknown = tessarch::unpack_note(read_file(data_file("note_unknown_field.xz")));
  // A record carrying a field id the Note lacks reads back equal to the plain note, so unknown
  // fields are skipped.
  EXPECT_EQ(with_unknown, n);
}

TEST(StoredNote, DamagedBlobsFailTheRead) {
  std::string good = tessarch::pack_note(note_with_every_field_kind());
  struct Case {
    std::string what, blob;
  };
  std::vector<Case> cases{
      {"cut short (fixture)", read_file(data_file("blob_cut_short.xz"))},
      {"cut short by one byte", good.substr(0, good.size() - 1)},
      {"only the header", good.substr(0, 12)},
      {"empty", ""},
      {"not xz at all", read_file(data_file("blob_not_xz.bin"))},
      {"data after the stream", read_file(data_file("blob_trailing_garbage.xz"))},
      {"a second stream after the first", good + good},
      {"checksum does not match", read_file(data_file("blob_crc_mismatch.xz"))},
      {"another check than CRC64", read_file(data_file("note_tiny_crc32_check.xz"))},
  };
  // Intact xz whose content is no Note struct: a string field cut short.
  std::string thrift = read_file(data_file("note_tiny.thrift"));
  std::string bad_struct(256, '\0');
  size_t out_pos = 0;
  // Compressing only the first five bytes of the tiny record gives a valid xz stream whose content
  // stops mid-field.
  ASSERT_EQ(lzma_easy_buffer_encode(
                6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(thrift.data()), 5,
                reinterpret_cast<uint8_t*>(bad_struct.data()), &out_pos, bad_struct.size()),
            LZMA_OK);
  bad_struct.resize(out_pos);
  cases.push_back({"content is not a well-formed Note", bad_struct});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each damaged blob raises ValueError, not another exception type.
    EXPECT_THROW(tessarch::unpack_note(c.blob), tessarch::ValueError);
  }
  // The thread's codec is still good afterwards.
  EXPECT_EQ(tessarch::unpack_note(good), note_with_every_field_kind());
}

TEST(StoredNote, LargeNoteRoundTrips) {
  Note n = note_with_every_field_kind();
  // A 6 MiB body whose bytes vary along its length.
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  n.resources[0].data.body = big;
  EXPECT_EQ(tessarch::unpack_note(tessarch::pack_note(n)), n);
}

// Incompressible bytes, the same for every run.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 1;
  // Each step fills eight bytes from a 64-bit mixing of a running counter; the last step copies
  // only the bytes left, so the size need not be a multiple of 8.
  for (std::size_t i = 0; i < size; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
  }
  return out;
}

Note note_with_one_resource(std::string body) {
  Note n;
  n.__set_guid("big");
  n.__set_title("big");
  evernote::edam::Data data;
  // The declared size is the body length, cast to the 32-bit field.
  data.__set_size(static_cast<int32_t>(body.size()));
  data.__set_body(std::move(body));
  evernote::edam::Resource r;
  r.__set_data(std::move(data));
  n.__set_resources({std::move(r)});
  return n;
}

// The Note as TBinaryProtocol writes it to memory: the record that packing compresses, as the
// encoded_note_size check below shows.
std::string record_of(const Note& note) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  note.write(&protocol);
  return buffer->getBufferAsString();
}

// The dictionary that packing sizes to a record: the next power of two at or
// above it, from 4 KiB to 8 MiB.
std::uint32_t sized_dictionary(std::size_t record_size) {
  // 4097 bytes give 8192; 100000 give 131072; anything above 8 MiB stays at 8 MiB; 0 gives 4096.
  std::uint32_t dict = 4096;
  while (dict < record_size && dict < (8u << 20)) dict *= 2;
  return dict;
}

// The stream of the whole encoded record handed to the xz encoder at once,
// into an output buffer with room to spare: preset 6 with the given
// dictionary size, or plain preset 6 (lzma_easy_encoder) for 0.
std::string xz_in_one_go(const std::string& record, std::uint32_t dict_size) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (dict_size == 0) {
    EXPECT_EQ(lzma_easy_encoder(&strm, 6, LZMA_CHECK_CRC64), LZMA_OK);
  } else {
    lzma_options_lzma options{};
    // lzma_lzma_preset returns false on success.
    EXPECT_FALSE(lzma_lzma_preset(&options, 6));
    options.dict_size = dict_size;
    // A chain of one LZMA2 filter, ended by LZMA_VLI_UNKNOWN.
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC64), LZMA_OK);
  }
  // A stream of incompressible bytes can exceed lzma_stream_buffer_bound, as a later test shows,
  // so the buffer gets 1 MiB beyond it.
  std::string out(lzma_stream_buffer_bound(record.size()) + (1 << 20), '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(record.data());
  strm.avail_in = record.size();
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  lzma_ret ret;
  // LZMA_FINISH is repeated until LZMA_STREAM_END; an error also ends the loop and fails the
  // expectation after it.
  do {
    ret = lzma_code(&strm, LZMA_FINISH);
  } while (ret == LZMA_OK);
  EXPECT_EQ(ret, LZMA_STREAM_END);
  // Trims the output to the bytes actually written.
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  return out;
}

// The bytes that every way of packing must reproduce.
std::string pack_in_one_go(const Note& note) {
  const std::string record = record_of(note);
  return xz_in_one_go(record, sized_dictionary(record.size()));
}

// The first block header of a stream: its size in bytes and its LZMA2
// options (the caller frees nothing: the options are copied out).
struct BlockHeader {
  std::size_t size = 0;
  lzma_options_lzma lzma2{};
};

BlockHeader first_block_header(const std::string& blob) {
  BlockHeader header;
  // The first block header follows the stream header directly.
  const auto* at = reinterpret_cast<const uint8_t*>(blob.data()) + LZMA_STREAM_HEADER_SIZE;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  // The header's first byte encodes its size.
  block.header_size = lzma_block_header_size_decode(*at);
  EXPECT_EQ(lzma_block_header_decode(&block, nullptr, at), LZMA_OK);
  header.size = block.header_size;
  EXPECT_EQ(filters[0].id, LZMA_FILTER_LZMA2);
  EXPECT_EQ(filters[1].id, LZMA_VLI_UNKNOWN);
  // The options are copied out before being freed, since lzma_block_header_decode allocates them
  // for each filter.
  header.lzma2 = *static_cast<lzma_options_lzma*>(filters[0].options);
  for (lzma_filter* f = filters; f->id != LZMA_VLI_UNKNOWN; ++f) free(f->options);
  return header;
}

// The blocks of a stream, from its index.
lzma_vli block_count(const std::string& blob) {
  const auto* data = reinterpret_cast<const uint8_t*>(blob.data());
  lzma_stream_flags footer{};
  EXPECT_EQ(lzma_stream_footer_decode(&footer, data + blob.size() - LZMA_STREAM_HEADER_SIZE),
            LZMA_OK);
  // backward_size from the footer is the index size, and the index ends right before the footer.
  const std::size_t index_at = blob.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  lzma_index* index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  std::size_t pos = index_at;
  EXPECT_EQ(lzma_index_buffer_decode(&index, &memlimit, nullptr, data, &pos,
                                     blob.size() - LZMA_STREAM_HEADER_SIZE),
            LZMA_OK);
  // The index stays null when decoding failed.
  const lzma_vli blocks = index ? lzma_index_block_count(index) : 0;
  lzma_index_end(index, nullptr);
  return blocks;
}

// A note whose record is exactly `record_size` bytes (at least 8): a content
// string of text that compresses (or of one sentence over and over, which
// compresses fast), and the stop byte.
Note note_of_record_size(std::size_t record_size, bool repeated = false) {
  Note n;
  std::string content;
  content.reserve(record_size);
  // Seeded by the size, so the same size always gives the same text.
  std::mt19937_64 rng(record_size);
  const char* words[] = {"<div>", "meeting ", "notes ", "budget ", "2026 ", "</div>", "review "};
  while (content.size() < record_size - 8) content += words[repeated ? 0 : rng() % 7];
  // Eight bytes go to the field header (type byte and 2-byte id), the 4-byte length and the stop
  // byte: a record size of 4096 gives 4088 content bytes.
  content.resize(record_size - 8);
  n.__set_content(std::move(content));
  return n;
}

TEST(StoredNote, DictionarySizedToTheRecordKeepsPresetSixPayload) {
  Note mixed = note_with_every_field_kind();
  mixed.__set_content("<en-note>" + std::string(30000, 'a') + "</en-note>");
  mixed.resources[0].data.body = noise(300000);
  mixed.resources[1].data.body = record_of(note_of_record_size(200000));
  struct Case {
    std::string what;
    Note note;
    std::uint32_t dict;
  };
  // The dictionary is the next power of two at or above the record: 4096 bytes gives 4 KiB, 4097
  // gives 8 KiB, 100000 gives 128 KiB and 1 MiB plus one gives 2 MiB.
  const std::vector<Case> cases{
      {"bare", Note{}, 4u << 10},
      {"every field kind", note_with_every_field_kind(), 4u << 10},
      {"exactly 4 KiB", note_of_record_size(4096), 4u << 10},
      {"one byte above 4 KiB", note_of_record_size(4097), 8u << 10},
      {"text of 100 KB", note_of_record_size(100000), 128u << 10},
      {"text, noise and a nested record", mixed, 1u << 20},
      {"one byte above 1 MiB", note_of_record_size((1u << 20) + 1, true), 2u << 20},
      {"exactly 8 MiB: the largest on one thread", note_of_record_size(8u << 20, true), 8u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string record = record_of(c.note);
    const std::string blob = tessarch::pack_note(c.note);
    EXPECT_TRUE(tessarch::unpack_note(blob) == c.note);

    // The block header names the sized dictionary (the LZMA2 properties are
    // that size alone).
    const BlockHeader header = first_block_header(blob);
    EXPECT_EQ(header.lzma2.dict_size, c.dict);
    // Packing up to 8 MiB writes a single block.
    EXPECT_EQ(block_count(blob), 1u);

    // Preset 6's stream of the same record: the same but for that header.
    const std::string by_preset = xz_in_one_go(record, 0);
    const BlockHeader preset_header = first_block_header(by_preset);
    // Preset 6 always names an 8 MiB dictionary.
    EXPECT_EQ(preset_header.lzma2.dict_size, 8u << 20);
    // Equal block header sizes make the payload start at the same offset in both streams.
    ASSERT_EQ(header.size, preset_header.size);
    const std::size_t payload = LZMA_STREAM_HEADER_SIZE + header.size;
    EXPECT_TRUE(blob.compare(0, LZMA_STREAM_HEADER_SIZE, by_preset, 0, LZMA_STREAM_HEADER_SIZE) ==
                0);
    // Equal stream headers and identical bytes after the block header leave the dictionary size as
    // the only difference.
    EXPECT_TRUE(blob.compare(payload, std::string::npos, by_preset, payload) == 0)
        << "the compressed payloads differ";
    // And a stream of plain preset 6, as notes were stored before, reads back.
    EXPECT_TRUE(tessarch::unpack_note(by_preset) == c.note);
  }
  // The kept encoder holds what liblzma gives for its last dictionary.
  tessarch::NoteEncoder encoder;
  // A fresh encoder holds no memory.
  EXPECT_EQ(encoder.memory_usage(), 0);
  (void)tessarch::pack_note(note_of_record_size(100000), encoder);
  // The kept encoder matches the dictionary of the last note packed.
  EXPECT_EQ(encoder.memory_usage(), tessarch::NoteEncoder::memory_for(100000));
  EXPECT_LT(encoder.memory_usage(), tessarch::NoteEncoder::memory_for(8u << 20) / 16);
  (void)tessarch::pack_note(Note{}, encoder);
  // Packing an empty note afterwards shrinks the kept encoder to what memory_for(0) gives.
  EXPECT_EQ(encoder.memory_usage(), tessarch::NoteEncoder::memory_for(0));
}

TEST(StoredNote, LargeNoteIsPackedAsBlocksOnSeveralThreads) {
  // 9 MiB and a little: noise, text, and a part block at the end.
  Note n = note_with_one_resource(noise(3u << 19));
  // A 1.5 MiB noise body and 7.5 MiB plus 12345 bytes of repeated text bring the record above 9
  // MiB.
  n.__set_content(note_of_record_size((15u << 19) + 12345, true).content);
  const std::uint64_t size = tessarch::encoded_note_size(n);
  ASSERT_GT(size, tessarch::kMultiBlockRecord);
  // Ceiling division, so a part block at the end counts as one.
  const lzma_vli blocks = (size + tessarch::kPackBlockSize - 1) / tessarch::kPackBlockSize;

  const tessarch::PackAllowance two{.threads = 2};
  // On a machine where pack_threads gives fewer than two threads, the multi-block case cannot run.
  if (tessarch::pack_threads(size, two) < 2) GTEST_SKIP() << "one processor thread only";
  const std::string blob = tessarch::pack_note(n);
  EXPECT_EQ(block_count(blob), blocks);
  // Each block's dictionary is the block size.
  EXPECT_EQ(first_block_header(blob).lzma2.dict_size, tessarch::kPackBlockSize);
  EXPECT_TRUE(tessarch::unpack_note(blob) == n);

  // The same bytes on any number of threads; on one, the one-block stream.
  tessarch::NoteEncoder encoder;
  (void)tessarch::pack_note(Note{}, encoder);
  // The bytes do not depend on whether the encoder had been used before, nor on the thread count.
  EXPECT_TRUE(tessarch::pack_note(n, encoder, two) == blob);
  EXPECT_EQ(encoder.memory_usage(), 0) << "the kept encoder is released for a large note";
  // An allowance of one byte of memory leaves a single thread.
  EXPECT_EQ(tessarch::pack_threads(size, {.memory = 1}), 1u);
  const std::string single = tessarch::pack_note(n, encoder, {.threads = 1});
  EXPECT_EQ(block_count(single), 1u);
  // On one thread the note becomes the one-block stream of the reference packing.
  EXPECT_TRUE(single == pack_in_one_go(n));
  EXPECT_TRUE(tessarch::unpack_note(single) == n);
}

TEST(StoredNote, PackingMemoryStaysWithinTheAllowance) {
  const std::uint64_t large = 40u << 20;
  // The memory of a single thread with the largest dictionary.
  const auto one_thread = tessarch::NoteEncoder::memory_for(8u << 20);
  struct Case {
    std::uint64_t record;
    tessarch::PackAllowance allowance;
  };
  for (const Case& c : {Case{1000, {}}, Case{8u << 20, {}}, Case{large, {}},
                        Case{large, {.memory = 64u << 20}}, Case{large, {.memory = 20u << 20}},
                        Case{large, {.threads = 3}}, Case{(8u << 20) + 1, {.threads = 64}}}) {
    SCOPED_TRACE(testing::Message() << c.record << " bytes, " << c.allowance.memory << " bytes, "
                                    << c.allowance.threads << " threads");
    const unsigned threads = tessarch::pack_threads(c.record, c.allowance);
    const std::int64_t memory = tessarch::pack_memory(c.record, c.allowance);
    // Records up to kMultiBlockRecord always pack on one thread.
    if (c.record <= tessarch::kMultiBlockRecord) {
      EXPECT_EQ(threads, 1u);
    }
    if (c.allowance.threads != 0) {
      EXPECT_LE(threads, c.allowance.threads);
    }
    // Never more threads than the allowance, the processor threads that liblzma reports, or the
    // blocks of the record.
    EXPECT_LE(threads, std::max(1u, lzma_cputhreads()));
    EXPECT_LE(threads, (c.record + tessarch::kPackBlockSize - 1) / tessarch::kPackBlockSize);
    // When several threads are used, memory is within the allowance, and one more thread would
    // exceed it, unless unlimited memory still gives no more threads.
    if (threads > 1) {
      EXPECT_LE(static_cast<std::uint64_t>(memory), c.allowance.memory);
      // One more thread would not have fitted, unless the threads ran out.
      tessarch::PackAllowance more = c.allowance;
      more.memory = UINT64_MAX;
      if (tessarch::pack_threads(c.record, more) > threads) {
        more.threads = threads + 1;
        EXPECT_GT(tessarch::pack_memory(c.record, more),
                  static_cast<std::int64_t>(c.allowance.memory));
      }
    } else {
      // With one thread the bound is that of the largest single dictionary, whatever the
      // allowance.
      EXPECT_LE(memory, one_thread);
    }
  }
}

TEST(StoredNote, StreamedPackingGivesTheBytesOfPackingTheWholeRecordAtOnce) {
  Note many_small = note_with_every_field_kind();  // many small writes, across the staging
  // 2000 copies of the first resource, so the record is made of many small writes.
  many_small.resources.resize(2000, many_small.resources[0]);
  Note mixed = note_with_every_field_kind();  // large strings that go straight in
  mixed.__set_content("<en-note>" + std::string(300000, 'a') + "</en-note>");
  mixed.resources[0].data.body = noise(200000);
  mixed.resources[1].data.body = std::string(70000, 'z');
  Note bare;
  bare.__set_guid("g");
  struct Case {
    std::string what;
    Note note;
  };
  tessarch::NoteEncoder encoder;  // one encoder for every note, as a download thread keeps it
  for (const Case& c : {Case{"bare", bare}, Case{"every field kind", note_with_every_field_kind()},
                        Case{"many small resources", many_small}, Case{"large bodies", mixed}}) {
    SCOPED_TRACE(c.what);
    const std::string expected = pack_in_one_go(c.note);
    EXPECT_TRUE(tessarch::pack_note(c.note) == expected);
    // Packing through a kept encoder reproduces the fresh packing for every note in turn.
    EXPECT_TRUE(tessarch::pack_note(c.note, encoder) == expected);
    // encoded_note_size is the length of the binary record before compression.
    EXPECT_EQ(tessarch::encoded_note_size(c.note), xz_decompress(expected).size());
  }
  EXPECT_GT(encoder.memory_usage(), 0);
  // release frees the kept memory, and the encoder still packs the same bytes afterwards.
  encoder.release();
  EXPECT_EQ(encoder.memory_usage(), 0);
  EXPECT_TRUE(tessarch::pack_note(bare, encoder) == pack_in_one_go(bare));
}

TEST(StoredNote, IncompressibleNoteAboveTheOldOutputBoundRoundTrips) {
  // With an output buffer fixed at lzma_stream_buffer_bound, this note
  // failed to pack from 20.75 MiB of these bytes on ("xz stream cut short"):
  // its stream is a few bytes longer than that bound.
  const Note n = note_with_one_resource(noise(21u << 20));
  const std::string blob = tessarch::pack_note(n);
  // The stream is larger than the bound, so packing must grow its output beyond it.
  EXPECT_GT(blob.size(), lzma_stream_buffer_bound(tessarch::encoded_note_size(n)));
  EXPECT_TRUE(tessarch::unpack_note(blob) == n);
}

TEST(StoredNote, LengthsBeyondTheRecordFailAtOnceWithBoundedMemory) {
  // Thrift binary records of a Note whose length field or element count asks
  // for far more than the record holds.
  const std::string huge("\x7f\xff\xff\xf0", 4);
  struct Case {
    std::string what, record;
  };
  const std::vector<Case> cases{
      {"guid string", std::string("\x0b\x00\x01", 3) + huge + "abc"},
      {"content string", std::string("\x0b\x00\x03", 3) + huge + "<en-note>"},
      {"resources list", std::string("\x0f\x00\x0d\x0c", 4) + huge + std::string(8, '\0')},
      {"tag names list", std::string("\x0f\x00\x0f\x0b", 4) + huge + std::string(8, '\0')},
      {"classifications map", std::string("\x0c\x00\x0e\x0d\x00\x1a\x0b\x0b", 8) + huge},
  };
  const std::int64_t before = testsupport::peak_resident_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string blob(256, '\0');
    size_t out_pos = 0;
    // 256 bytes leave ample room for the xz stream of records this short.
    ASSERT_EQ(lzma_easy_buffer_encode(
                  6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(c.record.data()),
                  c.record.size(), reinterpret_cast<uint8_t*>(blob.data()), &out_pos, blob.size()),
              LZMA_OK);
    blob.resize(out_pos);
    // A length or count larger than the record raises ValueError.
    EXPECT_THROW(tessarch::unpack_note(blob), tessarch::ValueError);
  }
  // Peak memory grows by less than 64 MiB over all the cases, so the lengths read are not
  // allocated up front.
  EXPECT_LT(testsupport::peak_resident_bytes() - before, 64 << 20);
}

TEST(StoredNote, PackingOnManyThreadsAtOnce) {
  Note n = note_with_every_field_kind();
  std::string expected = tessarch::pack_note(n);
  std::vector<std::future<bool>> results;
  for (int t = 0; t < 4; ++t)
    results.push_back(std::async(std::launch::async, [&] {
      bool same = true;
      for (int i = 0; i < 5; ++i)
        same = same && tessarch::pack_note(n) == expected && tessarch::unpack_note(expected) == n;
      return same;
    }));
  for (auto& r : results) EXPECT_TRUE(r.get());
}

// ---- transactions -----------------------------------------------------------

// A trigger that fails any write of a row whose name or title is "bad".
void install_failing_row(SQLite::Database& db) {
  db.exec(
      "CREATE TRIGGER fail_nb BEFORE INSERT ON notebooks WHEN NEW.name = 'bad' BEGIN SELECT "
      "RAISE(ABORT, 'injected'); END;");
  db.exec(
      "CREATE TRIGGER fail_note BEFORE INSERT ON notes WHEN NEW.title = 'bad' BEGIN SELECT "
      "RAISE(ABORT, 'injected'); END;");
  // The third trigger blocks deleting the note titled "keep", so a delete fails partway through.
  db.exec(
      "CREATE TRIGGER fail_del BEFORE DELETE ON notes WHEN OLD.title = 'keep' BEGIN SELECT "
      "RAISE(ABORT, 'injected'); END;");
}

TEST_F(NoteDatabase, FailureMidListLeavesNoneOfItsRows) {
  auto storage = create();
  install_failing_row(*storage.db);
  using storagetest::note;
  using storagetest::notebook;

  EXPECT_THROW(storage.notebooks().add_notebooks(
                   {notebook("a", "A"), notebook("b", "bad"), notebook("c", "C")}),
               SQLite::Exception);
  // A list that fails at its second item leaves none of its rows, the first included.
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notebooks"), 0);

  EXPECT_THROW(storage.notes().add_notes_for_sync({note("n1", "one", "a"), note("n2", "bad", "a")}),
               SQLite::Exception);
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notes"), 0);

  storage.notes().add_notes_for_sync(
      {note("n1", "one", "a"), note("n2", "keep", "a"), note("n3", "three", "a")});
  // Expunging three notes fails at n2, and all three remain.
  EXPECT_THROW(storage.notes().expunge_notes({"n1", "n2", "n3"}), SQLite::Exception);
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notes"), 3);
  storage.notebooks().add_notebooks({notebook("a", "A")});
  // Expunging notebook a also deletes its notes; the trigger on "keep" fails the whole call, so
  // the notebook remains.
  EXPECT_THROW(storage.notebooks().expunge_notebooks({"a"}), SQLite::Exception);
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notes"), 3);
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notebooks"), 1);

  // A stored note scheduled again in a list that fails keeps its stored row,
  // and no previous copy is left behind.
  storage.notes().add_note(note("s1", "stored", "a"));
  EXPECT_THROW(
      storage.notes().add_notes_for_sync({note("s1", "stored", "a"), note("n5", "bad", "a")}),
      SQLite::Exception);
  // The failed list leaves the stored note with its blob and leaves no previous copy.
  EXPECT_EQ(query_text(*storage.db, "select typeof(raw_note) from notes where guid='s1'"), "blob");
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notes_previous"), 0);
  // Emptied so that the final count through a second connection sees only the row written at the
  // end.
  storage.db->exec("delete from notebooks");

  EXPECT_THROW(storage.notes().add_note(note("n4", "bad", "a")), SQLite::Exception);
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notes where guid='n4'"), 0);

  // No transaction was left open: the next write commits on its own.
  EXPECT_EQ(sqlite3_get_autocommit(storage.db->getHandle()), 1);
  // A second connection sees the row, so it was committed.
  storage.notebooks().add_notebooks({notebook("a", "A")});
  SqliteStorage other(path());
  EXPECT_EQ(query_int(*other.db, "select count(*) from notebooks"), 1);
}

TEST_F(NoteDatabase, ReadingBeginsNoTransaction) {
  auto storage = create();
  storage.notebooks().add_notebooks(
      {storagetest::notebook("a", "A"), storagetest::notebook("b", "B")});
  auto handle = storage.db->getHandle();
  auto seq = storage.notebooks().iter_notebooks();
  // No prepared statement yet: iter_notebooks prepares nothing until begin().
  EXPECT_EQ(sqlite3_next_stmt(handle, nullptr), nullptr) << "nothing runs before the first request";
  auto it = seq.begin();
  // Reading holds no transaction open.
  EXPECT_EQ(sqlite3_get_autocommit(handle), 1);
  sqlite3_stmt* held = sqlite3_next_stmt(handle, nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(sqlite3_stmt_busy(held)) << "the sequence holds its statement while it is iterated";
  ++it;
  ++it;
  // Two rows, two increments, and the sequence is at its end.
  EXPECT_TRUE(it == seq.end());
  EXPECT_EQ(sqlite3_next_stmt(handle, nullptr), nullptr) << "exhaustion ends the scope";
}

// ---- threads ------------------------------------------------------------------

TEST_F(NoteDatabase, ForeignThreadIsRefusedBeforeTouchingTheDatabase) {
  auto storage = create();
  storage.notebooks().add_notebooks({storagetest::notebook("a", "A")});
  auto seq = storage.notebooks().iter_notebooks();
  int changes = sqlite3_total_changes(storage.db->getHandle());

  // From another thread every call is refused with ForeignThreadError, including a step of a
  // sequence made on the owning thread.
  std::thread([&] {
    EXPECT_THROW(storage.notebooks().add_notebooks({storagetest::notebook("b", "B")}),
                 tessarch::ForeignThreadError);
    EXPECT_THROW(storage.config().get_config_value("DB_VERSION"), tessarch::ForeignThreadError);
    EXPECT_THROW(storage.check_version(), tessarch::ForeignThreadError);
    EXPECT_THROW(storage.notes().iter_notes_trash(), tessarch::ForeignThreadError);
    EXPECT_THROW(seq.begin(), tessarch::ForeignThreadError) << "iterator steps are checked too";
  }).join();

  // Nothing was written and no statement is left prepared.
  EXPECT_EQ(sqlite3_total_changes(storage.db->getHandle()), changes);
  EXPECT_EQ(sqlite3_next_stmt(storage.db->getHandle(), nullptr), nullptr);
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notebooks"), 1);
}

TEST_F(NoteDatabase, TwoConnectionsOnTwoThreadsWaitThenGiveUpAfterBusyTimeout) {
  create();
  std::promise<void> locked;
  using Clock = std::chrono::steady_clock;

  // Holds the write lock on a connection of its own until `hold` returns;
  // gives the time at which it let go.
  auto holder = [&](std::function<void()> hold) {
    // Each holder opens its own connection on its own thread and returns the time at which it let
    // go.
    return std::async(std::launch::async, [&, hold] {
      SqliteStorage mine(path());
      try {
        // BEGIN IMMEDIATE takes the write lock at once.
        mine.db->exec("BEGIN IMMEDIATE");
        mine.db->exec("replace into config values ('USN', '1')");
      } catch (...) {
        // A failure to lock is handed to the main thread through the promise, so its wait ends
        // with the exception.
        locked.set_exception(std::current_exception());
        return Clock::time_point{};
      }
      locked.set_value();
      hold();
      // The time is taken just before COMMIT, so it is no later than the real unlock.
      const auto released = Clock::now();
      mine.db->exec("COMMIT");
      return released;
    });
  };

  {
    // The lock goes away after 1 s: the other thread's write waits and succeeds.
    locked = std::promise<void>();
    auto h = holder([] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); });
    locked.get_future().get();
    SqliteStorage writer(path());
    EXPECT_NO_THROW(writer.notebooks().add_notebooks({storagetest::notebook("a", "A")}));
    const auto written = Clock::now();
    // The write finished only after the holder let go, so it waited for the lock.
    EXPECT_GE(written, h.get());
  }
  {
    // The lock outlasts 5 s (it is held until the write has given up): SQLite's
    // busy error after the time-out, nothing written.
    locked = std::promise<void>();
    std::promise<void> given_up;
    // The hold ends when given_up is set after the write has failed, or after 30 s at most.
    auto h =
        holder([done = given_up.get_future().share()] { done.wait_for(std::chrono::seconds(30)); });
    locked.get_future().get();
    SqliteStorage writer(path());
    auto start = std::chrono::steady_clock::now();
    try {
      writer.notebooks().add_notebooks({storagetest::notebook("b", "B")});
      ADD_FAILURE() << "no failure";
    } catch (const SQLite::Exception& e) {
      // After waiting, the write fails with SQLITE_BUSY.
      EXPECT_EQ(e.getErrorCode(), SQLITE_BUSY);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    // Lets the holder commit.
    given_up.set_value();
    // The write waited at least 4.5 s and gave up within 7 s.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(7));
    // The failed write left no transaction open.
    EXPECT_EQ(sqlite3_get_autocommit(writer.db->getHandle()), 1);
    h.get();
    EXPECT_EQ(query_int(*writer.db, "select count(*) from notebooks where guid='b'"), 0);
  }
}

}  // namespace

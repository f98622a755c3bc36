// A sync that fails part-way, followed by a new synchroniser's run, leaves the
// same database as a sync that never failed: no note lost, none duplicated,
// USN at the account's update count.

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using synctest::SyncTest;
using testsupport::Fault;
using testsupport::LinkAccess;

class SyncResumeTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    auto& owner = service.add_account("owner", "s7");
    auto work = account.add_notebook("Work", "Office");
    auto home = account.add_notebook("Home");
    auto tag = account.add_tag("t");
    for (int i = 0; i < 18; ++i) {
      std::vector<testsupport::FakeResource> res;
      if (i % 4 == 0) res.push_back(synctest::resource(std::string(2000 + i, static_cast<char>('a' + i))));
      account.add_note(i % 2 ? work : home, "note " + std::to_string(i),
                       "<en-note>body " + std::to_string(i) + "</en-note>", res,
                       i % 3 ? std::vector<std::string>{} : std::vector<std::string>{tag});
    }
    account.move_to_trash(account.add_note(home, "trashed"));
    auto shared = owner.add_notebook("Team");
    for (int i = 0; i < 5; ++i) owner.add_note(shared, "team " + std::to_string(i));
    account.add_linked_notebook(owner, shared, LinkAccess::shared_notebook, "Team");
    total_notes = 24;
  }

  // A full sync into a new database at `name`, never failing.
  std::filesystem::path reference(const std::string& name) {
    auto db = make_database(name);
    tessarch::SqliteStorage storage(db);
    run_sync(storage, 4);
    return db;
  }

  // A new synchroniser (and client, as the application makes for each
  // attempt) runs on the database.
  void resume(const std::filesystem::path& db) {
    tessarch::SqliteStorage storage(db);
    run_sync(storage, 4);
  }

  std::int64_t total_notes = 0;
};

TEST_F(SyncResumeTest, ADatabaseFailureAfterKStoredNotesIsRepairedByTheNextRun) {
  auto expected = read_contents(reference("reference.db"));
  ASSERT_EQ(static_cast<std::int64_t>(expected.notes.size()), total_notes);

  for (int k : {0, 1, 7, 23}) {
    SCOPED_TRACE(k);
    auto db = make_database("k" + std::to_string(k) + ".db");
    {
      // The (k+1)-th stored note fails to be written.
      SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
      conn.exec(
          "CREATE TRIGGER fail_store BEFORE INSERT ON notes WHEN NEW.raw_note IS NOT NULL AND "
          "(SELECT count(*) FROM notes WHERE raw_note IS NOT NULL) >= " +
          std::to_string(k) + " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    }
    {
      tessarch::SqliteStorage storage(db);
      auto client = make_client(4);
      testsupport::LogCapture quiet(spdlog::level::off);
      EXPECT_THROW(make_synchronizer(*client, storage, 3)->sync(), SQLite::Exception);
    }
    EXPECT_EQ(stored_count(db), k);
    SQLite::Database(db.string(), SQLite::OPEN_READWRITE).exec("DROP TRIGGER fail_store");

    service.clear_calls();
    resume(db);
    EXPECT_EQ(service.call_count("getNote"), static_cast<std::size_t>(total_notes - k));
    auto got = read_contents(db);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(config_value(db, "USN"), std::to_string(account.update_count()));
  }
}

TEST_F(SyncResumeTest, AServiceFailureAtAnyPointIsRepairedByTheNextRun) {
  auto expected = read_contents(reference("reference.db"));
  struct Case {
    const char* call;
    int successes;
  };
  // During the account's chunks, the linked notebook's chunks, the access
  // request, and the downloads.
  for (Case c : {Case{"getFilteredSyncChunk", 1}, Case{"getFilteredSyncChunk", 3},
                 Case{"getLinkedNotebookSyncChunk", 1}, Case{"authenticateToSharedNotebook", 0},
                 Case{"getNote", 0}, Case{"getNote", 5}, Case{"getNote", 20}}) {
    SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.successes));
    auto db = make_database(std::string(c.call) + std::to_string(c.successes) + ".db");
    service.clear_faults();
    service.add_fault_after(c.call, c.successes, Fault::rate_limit(1));
    {
      tessarch::SqliteStorage storage(db);
      auto client = make_client(4);
      testsupport::LogCapture quiet(spdlog::level::off);
      EXPECT_THROW(make_synchronizer(*client, storage, 3)->sync(), evernote::edam::EDAMSystemException);
    }
    service.clear_faults();
    resume(db);
    EXPECT_EQ(read_contents(db), expected);
  }
}

}  // namespace

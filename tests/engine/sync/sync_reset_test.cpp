// The reset of a database without DB_VERSION is one transaction: stopped at
// any of its steps it leaves the database as it was, and the runs after it
// bring back the whole account, the notes of shared notebooks included.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/storage/cli_app_storage.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::LinkAccess;

// Stands for whatever stops the reset at a step (a failure, a kill).
struct Stopped : std::exception {};

class VersionZeroReset : public synctest::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    auto& owner = service.add_account("owner", "s7");
    auto work = account.add_notebook("Work", "Office");
    account.add_note(work, "Plan");
    account.move_to_trash(account.add_note(work, "Old"));
    auto team = owner.add_notebook("Team");
    owner.add_note(team, "Agenda");
    owner.add_note(team, "Minutes");
    auto blog = owner.add_notebook("Blog");
    owner.add_note(blog, "Post");
    account.add_linked_notebook(owner, team, LinkAccess::shared_notebook, "Team");
    account.add_linked_notebook(owner, blog, LinkAccess::public_notebook, "Blog", "Shelf");
  }

  // A sync run as the application's sync job makes it: the version check
  // that may reset the database, then the run.
  void sync_job(const std::filesystem::path& db) {
    tessarch::SqliteStorage storage(db);
    tessarch::raise_on_old_database_version(storage, tessarch::VersionZero::reset);
    run_sync(storage);
  }
};

TEST_F(VersionZeroReset, StoppedAtAnyStepTheNextRunsBringBackTheWholeAccount) {
  const auto reference = read_contents([&] {
    auto db = make_database("reference.db");
    sync_job(db);
    return db;
  }());
  ASSERT_EQ(reference.notes.size(), 5u);
  ASSERT_EQ(reference.notebooks_linked.size(), 2u);

  struct Reset {
    ~Reset() { tessarch::detail::db_upgrade_hook = nullptr; }
  } reset;
  for (const std::string failing :
       {"drop notebooks", "drop notes", "schema", "linked usn", "idx_notes_title",
        "notebooks_linked", "idx_notes_raw_null", "DB_VERSION", "USN"}) {
    SCOPED_TRACE(failing);
    const auto db = make_database(failing + ".db");
    sync_job(db);
    // A backup whose version row is missing: it is emptied and read again.
    SQLite::Database(db.string(), SQLite::OPEN_READWRITE)
        .exec("delete from config where name='DB_VERSION'");
    const auto before = read_contents(db);

    tessarch::detail::db_upgrade_hook = [&](std::string_view step) {
      if (step == failing) throw Stopped();
    };
    EXPECT_THROW(sync_job(db), Stopped);
    EXPECT_EQ(read_contents(db), before);
    tessarch::detail::db_upgrade_hook = nullptr;

    // The next run resets the database and asks for a full resync; the one
    // after it downloads everything again.
    try {
      sync_job(db);
      ADD_FAILURE() << "no resync asked for";
    } catch (const tessarch::ProgramTerminatedError& e) {
      EXPECT_STREQ(e.what(), "The database version has been updated. Full resync is required.");
    }
    EXPECT_EQ(stored_count(db), 0);
    EXPECT_EQ(config_value(db, "DB_VERSION"), "5");
    sync_job(db);
    EXPECT_EQ(read_contents(db), reference);
  }
}

}  // namespace

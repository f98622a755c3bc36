// Groups of stored notes: when they become stored, what a database failure
// inside one undoes, what the destructor keeps, and the disk syncs they save.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>

#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tests/engine/storage/storage_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/slow_sync_vfs.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using evernote::edam::Note;
using storagetest::note;
using storagetest::query_int;
using storagetest::titles;
using tessarch::NoteGroupLimits;
using tessarch::NoteWriteGroup;
using tessarch::SqliteStorage;
using V = std::vector<std::string>;

// Each test gets a new database file in its own temporary directory. storage_ is an optional so a
// test can close the fixture's connection with reset().
class WriteGroup : public ::testing::Test {
 protected:
  WriteGroup() {
    tessarch::initialize_db(path());
    storage_.emplace(path());
  }
  // Every connection in a test, the fixture's and the extra read-only ones, opens this same file.
  std::filesystem::path path() const { return dir_ / "evernote.db"; }
  // Stored notes as another connection sees them: only committed ones.
  long long stored_elsewhere() {
    // A separate read-only connection cannot see rows from a transaction still open on storage_,
    // so this count shows only what a group has committed.
    SQLite::Database other(path().string(), SQLite::OPEN_READONLY);
    return query_int(other, "select count(*) from notes where raw_note is not null");
  }
  void add(NoteWriteGroup& group, const Note& n) {
    // The note goes in together with its packed bytes from pack_note.
    group.add_packed_note(n, tessarch::pack_note(n));
  }

  testsupport::TempDir dir_;
  std::optional<SqliteStorage> storage_;
};

TEST_F(WriteGroup, NotesBecomeStoredTogetherWhenTheGroupIsFullOrDue) {
  testsupport::LogCapture log;
  {
    // With these limits the third note fills the group, and the group falls due one hour after its
    // first note.
    NoteWriteGroup group(storage_->notes(), NoteGroupLimits{3, 1h});
    // An empty group has no due time.
    EXPECT_FALSE(group.due());
    add(group, note("g1", "One", "nb"));
    add(group, note("g2", "Two", "nb"));
    EXPECT_EQ(group.size(), 2u);
    ASSERT_TRUE(group.due());
    // The lower bound of 50 minutes leaves room for a slow run while still showing the one-hour
    // limit was used.
    EXPECT_GT(*group.due(), std::chrono::steady_clock::now() + 50min);
    EXPECT_EQ(stored_elsewhere(), 0);
    // The "Added note" line is logged only when the group commits, not when a note is added.
    EXPECT_EQ(log.count("DEBUG:tessarch.note_storage:Added note [g1]"), 0u);

    add(group, note("g3", "Three", "nb"));  // the third fills it
    // Filling the group commits it at once, which empties it and clears its due time.
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.due());
    EXPECT_EQ(stored_elsewhere(), 3);
    EXPECT_EQ(log.count("DEBUG:tessarch.note_storage:Added note [g1]"), 1u);
    EXPECT_EQ(log.count("DEBUG:tessarch.note_storage:Added note [g3]"), 1u);

    add(group, note("g4", "Four", "nb"));
    group.commit();
    EXPECT_EQ(stored_elsewhere(), 4);
    group.commit();  // nothing open: nothing to do
  }
  {
    // A group that is due at once commits each note as it comes.
    NoteWriteGroup group(storage_->notes(), NoteGroupLimits{100, 0ms});
    add(group, note("g5", "Five", "nb"));
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(stored_elsewhere(), 5);
  }
  // The titles come back in code-point order, so "Five" and "Four" come before "One".
  EXPECT_EQ(titles(storage_->notes().iter_notes("nb")), (V{"Five", "Four", "One", "Three", "Two"}));
}

TEST_F(WriteGroup, ADatabaseFailureUndoesTheWholeGroupAndTheNextOneGoesOn) {
  auto notes = storage_->notes();
  notes.add_note(note("g1", "One", "nb"));
  notes.add_note(note("g2", "Two", "nb"));
  // Newer versions are on the service: the stored copies become previous ones.
  notes.add_notes_for_sync({note("g1", "One v2", "nb"), note("g2", "Two v2", "nb")});
  // The trigger fires only for the stored row of "Two v2", where raw_note is not null. The
  // scheduling rows written above pass, and the failure comes while g1 is already in the open
  // group.
  storage_->db->exec(
      "CREATE TRIGGER fail_store BEFORE INSERT ON notes WHEN NEW.title = 'Two v2' AND "
      "NEW.raw_note IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");

  NoteWriteGroup group(notes);
  add(group, note("g1", "One v2", "nb"));
  // The failed insert rolls back the group's whole transaction, so g1's new copy is undone along
  // with g2's.
  EXPECT_THROW(add(group, note("g2", "Two v2", "nb")), SQLite::Exception);
  // Both are scheduled again, read from their previous copies; nothing is
  // left open on the connection.
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(group.due());
  EXPECT_EQ(notes.get_notes_for_sync().size(), 2u);
  EXPECT_EQ(query_int(*storage_->db, "select count(*) from notes_previous"), 2);
  EXPECT_EQ(titles(notes.iter_notes("nb")), (V{"One", "Two"}));
  // Autocommit at 1 shows that no transaction is left open on the connection.
  EXPECT_EQ(sqlite3_get_autocommit(storage_->db->getHandle()), 1);

  // The same group is used again after the failure.
  add(group, note("g1", "One v2", "nb"));
  group.commit();
  EXPECT_EQ(titles(notes.iter_notes("nb")), (V{"One v2", "Two"}));
  // Storing g1 removes its previous copy, while g2's copy stays because g2 is still waiting.
  EXPECT_EQ(query_int(*storage_->db, "select count(*) from notes_previous"), 1);
}

TEST_F(WriteGroup, LeftThroughAFailureElsewhereTheGroupKeepsItsNotes) {
  try {
    NoteWriteGroup group(storage_->notes());
    add(group, note("g1", "One", "nb"));
    add(group, note("g2", "Two", "nb"));
    // The group is destroyed during unwinding, and its destructor commits both notes, as the count
    // below shows.
    throw std::runtime_error("a download failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(stored_elsewhere(), 2);
}

TEST_F(WriteGroup, AGroupSyncsTheDiskAsOftenAsOneNoteAlone) {
  // Closing the fixture's connection leaves the connection opened after vfs as the only one
  // writing the file.
  storage_.reset();
  testsupport::SlowSyncVfs vfs;
  SqliteStorage storage(path());
  std::uint64_t start = vfs.syncs();
  storage.notes().add_note(note("single", "Single", "nb"));
  // This is the number of syncs that a single note's own write costs.
  const std::uint64_t one_note = vfs.syncs() - start;
  EXPECT_GE(one_note, 1u);

  start = vfs.syncs();
  {
    NoteWriteGroup group(storage.notes(), NoteGroupLimits{100, 1h});
    for (int i = 0; i < 50; ++i) add(group, note("g" + std::to_string(i), "Note", "nb"));
    group.commit();
  }
  // Fifty notes committed as one group cost no more syncs than the single note did.
  EXPECT_EQ(vfs.syncs() - start, one_note);
  // The 51 rows are the single note plus the fifty from the group.
  EXPECT_EQ(query_int(*storage.db, "select count(*) from notes where raw_note is not null"), 51);
}

}  // namespace

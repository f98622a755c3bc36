// The three views over the rows: notebooks and links, notes, settings; their
// replace semantics, orders, lazy sequences and debug lines.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <ranges>
#include <tuple>

#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tests/engine/storage/storage_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/peak_memory.h"
#include "tests/support/temp_dir.h"

namespace {

using evernote::edam::LinkedNotebook;
using evernote::edam::Note;
using evernote::edam::Notebook;
using storagetest::note;
using storagetest::notebook;
using storagetest::query_int;
using storagetest::query_text;
using storagetest::titles;
using tessarch::NoteForSync;
using tessarch::SqliteStorage;
using V = std::vector<std::string>;

static_assert(std::ranges::input_range<tessarch::NoteSequence>);
static_assert(std::ranges::input_range<tessarch::NotebookSequence>);

class Views : public ::testing::Test {
 protected:
  Views() : storage_(make()) {}
  SqliteStorage make() {
    tessarch::initialize_db(dir_ / "evernote.db");
    return SqliteStorage(dir_ / "evernote.db");
  }
  LinkedNotebook link(const std::string& guid, const std::string& share_name = "Shared") {
    LinkedNotebook l;
    l.__set_guid(guid);
    l.__set_shareName(share_name);
    return l;
  }
  testsupport::TempDir dir_;
  SqliteStorage storage_;
};

// ---- notebooks and links ------------------------------------------------------------

TEST_F(Views, NotebooksReplaceWholeRowsAndReadBackExactlyTheStoredFields) {
  auto nbs = storage_.notebooks();
  nbs.add_notebooks({});
  EXPECT_EQ(sqlite3_total_changes(storage_.db->getHandle()), 0);

  Notebook with_stack = notebook("b1", "Old");
  with_stack.__set_stack("Office");
  with_stack.__set_updateSequenceNum(9);  // not stored
  nbs.add_notebooks({with_stack, notebook("b2", "Two")});
  nbs.add_notebooks({notebook("b1", "New")});  // the second write wins, stack gone

  std::map<std::string, Notebook> read;
  for (auto& nb : storage_.notebooks().iter_notebooks()) read[nb.guid] = nb;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read["b1"], notebook("b1", "New"));
  EXPECT_FALSE(read["b1"].__isset.stack);
  EXPECT_FALSE(read["b1"].__isset.updateSequenceNum);
}

TEST_F(Views, LinkedNotebooks) {
  auto nbs = storage_.notebooks();
  Notebook local = notebook("nb1", "Shared with me");
  local.__set_stack("Team");
  nbs.add_notebooks({local});
  nbs.add_linked_notebook(link("l1"), local);

  EXPECT_EQ(nbs.get_notebook_by_linked_guid("l1"), local);
  EXPECT_EQ(nbs.get_linked_notebook_usn("l1"), 0);
  nbs.set_linked_notebook_usn("l1", 250);
  EXPECT_EQ(nbs.get_linked_notebook_usn("l1"), 250);
  nbs.add_linked_notebook(link("l1"), local);  // written anew: usn back to 0
  EXPECT_EQ(nbs.get_linked_notebook_usn("l1"), 0);

  EXPECT_EQ(nbs.get_linked_notebook_usn("missing"), 0);
  EXPECT_NO_THROW(nbs.set_linked_notebook_usn("missing", 5));
  EXPECT_EQ(query_int(*storage_.db, "select count(*) from notebooks_linked"), 1);

  // A link whose notebook row is gone, and a link that never existed.
  nbs.expunge_notebooks({"nb1", "never"});
  for (const std::string guid : {"l1", "l9"}) {
    try {
      nbs.get_notebook_by_linked_guid(guid);
      ADD_FAILURE() << "no failure for " << guid;
    } catch (const tessarch::ValueError& e) {
      EXPECT_STREQ(e.what(), ("No local notebooks found for linked notebook " + guid).c_str());
    }
  }
  nbs.expunge_linked_notebooks({"l1"});
  EXPECT_EQ(query_int(*storage_.db, "select count(*) from notebooks_linked"), 0);
}

TEST_F(Views, ExpungingNotebooksTakesTheirNotesAlongAndKeepsTheirCopiesUnseen) {
  storage_.notebooks().add_notebooks({notebook("nb1", "A"), notebook("nb2", "B")});
  auto notes = storage_.notes();
  notes.add_note(note("n1", "stored", "nb1"));
  notes.add_note(note("t1", "trashed", "nb1", false));
  notes.add_notes_for_sync({note("s1", "scheduled", "nb1")});
  notes.add_note(note("u1", "updated", "nb1"));
  notes.add_notes_for_sync({note("u1", "updated", "nb1")});  // with its previous copy
  notes.add_note(note("k1", "kept", "nb2"));

  storage_.notebooks().expunge_notebooks({"nb1", "never stored"});
  EXPECT_EQ(query_text(*storage_.db, "select group_concat(guid) from notebooks"), "nb2");
  EXPECT_EQ(query_text(*storage_.db, "select group_concat(guid) from notes"), "k1");
  EXPECT_EQ(notes.get_notes_count() + notes.get_notes_count(false), 1);
  EXPECT_TRUE(notes.get_notes_for_sync().empty());
  EXPECT_EQ(titles(notes.iter_notes("nb1")), V{});

  // Their stored copies stay, unseen, for notes scheduled again before the
  // clean-up (n1 moved to nb2; u1 with the previous copy it had); t1's goes
  // at the clean-up.
  EXPECT_EQ(
      query_text(*storage_.db,
                 "select group_concat(guid) from (select guid from notes_previous order by guid)"),
      "n1,t1,u1");
  notes.add_notes_for_sync({note("n1", "stored", "nb2"), note("u1", "updated", "nb2")});
  EXPECT_EQ(titles(notes.iter_notes("nb2")), (V{"kept", "stored", "updated"}));
  notes.expunge_stale_previous_copies();
  EXPECT_EQ(
      query_text(*storage_.db,
                 "select group_concat(guid) from (select guid from notes_previous order by guid)"),
      "n1,u1");
  EXPECT_EQ(notes.get_notes_count(false), 0);
}

// ---- notes ------------------------------------------------------------------------

TEST_F(Views, NoteStatesCountsAndReplaceSemantics) {
  auto notes = storage_.notes();
  notes.add_note(note("a1", "Active", "nb1"));
  notes.add_note(note("t1", "Trashed", "nb1", false));
  notes.add_notes_for_sync({note("s1", "Scheduled", "nb1")});

  EXPECT_EQ(notes.get_notes_count(), 1);
  EXPECT_EQ(notes.get_notes_count(true), 1);
  EXPECT_EQ(notes.get_notes_count(false), 1);
  EXPECT_EQ(storage_.notebooks().get_notebook_notes_count("nb1"), 1);
  EXPECT_EQ(storage_.notebooks().get_notebook_notes_count("other"), 0);
  EXPECT_EQ(titles(notes.iter_notes("nb1")), V{"Active"});
  EXPECT_EQ(titles(notes.iter_notes_trash()), V{"Trashed"});
  EXPECT_EQ(
      notes.get_notes_for_sync(),
      (std::vector<NoteForSync>{{"s1", "Scheduled", std::nullopt,
                                 tessarch::expected_record_size(note("s1", "Scheduled", "nb1"))}}));

  // Scheduling a stored note makes its row scheduled again, while its stored
  // copy goes on being counted and read until the new one is stored.
  notes.add_notes_for_sync({note("a1", "Active", "nb1")});
  EXPECT_EQ(notes.get_notes_count(), 1);
  EXPECT_EQ(titles(notes.iter_notes("nb1")), V{"Active"});
  EXPECT_EQ(query_text(*storage_.db, "select raw_note from notes where guid='a1'"), "<null>");
  EXPECT_EQ(query_text(*storage_.db, "select is_active from notes where guid='a1'"), "<null>");
  EXPECT_EQ(notes.get_notes_for_sync().size(), 2u);

  // Bound values: is_active as integer 1/0, null when unset.
  notes.add_note(note("a1", "Active", "nb1"));
  EXPECT_EQ(
      query_text(*storage_.db, "select typeof(is_active) || is_active from notes where guid='a1'"),
      "integer1");
  EXPECT_EQ(
      query_text(*storage_.db, "select typeof(is_active) || is_active from notes where guid='t1'"),
      "integer0");
  EXPECT_EQ(query_text(*storage_.db, "select typeof(raw_note) from notes where guid='a1'"), "blob");
  Note unset = note("u1", "Unset", "nb1");
  unset.__isset.active = false;
  notes.add_note(unset);
  EXPECT_EQ(query_text(*storage_.db, "select is_active from notes where guid='u1'"), "<null>");
  EXPECT_EQ(notes.get_notes_count(true) + notes.get_notes_count(false), 2);

  notes.expunge_notes({"t1", "nope"});
  EXPECT_EQ(notes.get_notes_count(false), 0);
  notes.expunge_notes_by_notebook("nb1");
  EXPECT_EQ(query_int(*storage_.db, "select count(*) from notes"), 0);
}

TEST_F(Views, AScheduledRowKeepsTheSizeItsMetadataAnnouncedUntilTheRowIsRewritten) {
  auto notes = storage_.notes();
  auto size_of = [&] { return notes.get_notes_for_sync().at(0).expected_size; };
  // Metadata as a chunk sends it: the content's length, not the content.
  Note big = note("b1", "Big", "nb1");
  big.content.clear();
  big.__isset.content = false;
  big.__set_contentLength(5'000'000);
  notes.add_notes_for_sync({big});
  EXPECT_EQ(size_of(), tessarch::expected_record_size(big));
  EXPECT_GT(*size_of(), 5'000'000u);

  // A release that keeps no size schedules the note again: the row it writes
  // has none.
  storage_.db->exec("replace into notes(guid, title, notebook_guid) values ('b1', 'Big', 'nb1')");
  EXPECT_EQ(size_of(), std::nullopt);
  // Stored, the row has no size.
  notes.add_notes_for_sync({big});
  notes.add_note(note("b1", "Big", "nb1"));
  EXPECT_EQ(query_text(*storage_.db, "select expected_size from notes where guid='b1'"), "<null>");

  // A database made before the column: read as without sizes; the first
  // scheduling adds the column in its transaction.
  storage_.db->exec("ALTER TABLE notes DROP COLUMN expected_size");
  storage_.db->exec("replace into notes(guid, title, notebook_guid) values ('o1', 'Old', 'nb1')");
  EXPECT_EQ(size_of(), std::nullopt);
  notes.add_notes_for_sync({big});
  std::map<std::string, std::optional<std::uint64_t>> sizes;
  for (const NoteForSync& n : notes.get_notes_for_sync()) sizes[n.guid] = n.expected_size;
  EXPECT_EQ(sizes, (std::map<std::string, std::optional<std::uint64_t>>{
                       {"b1", tessarch::expected_record_size(big)}, {"o1", std::nullopt}}));
}

TEST_F(Views, StoredNoteReadsBackWhole) {
  Note n = note("g1", "Plan", "k9");
  n.__set_tagNames({"z", "a"});
  evernote::edam::Resource r;
  evernote::edam::Data d;
  d.__set_body(std::string("\x00\x01\xff", 3));
  r.__set_data(d);
  n.__set_resources({r});
  storage_.notes().add_note(n);
  auto seq = storage_.notes().iter_notes("k9");
  auto it = seq.begin();
  ASSERT_FALSE(it == seq.end());
  EXPECT_EQ(*it, n);
}

TEST_F(Views, TitleOrders) {
  auto notes = storage_.notes();
  for (auto [guid, title] : {std::pair{"1", "cherry"}, {"2", "Banana"}, {"3", "apple"}}) {
    notes.add_note(note(std::string("a") + guid, title, "nb"));
    notes.add_note(note(std::string("t") + guid, title, "nb", false));
  }
  EXPECT_EQ(titles(notes.iter_notes("nb")), (V{"Banana", "apple", "cherry"}));    // code points
  EXPECT_EQ(titles(notes.iter_notes_trash()), (V{"apple", "Banana", "cherry"}));  // NOCASE

  // Code-point order beyond ASCII; equal titles keep the listing's order.
  notes.add_note(note("x1", "\xc3\xa9t\xc3\xa9", "nb2"));  // "été"
  notes.add_note(note("x2", "zebra", "nb2"));
  notes.add_note(note("x3", "Zebra", "nb2"));
  EXPECT_EQ(titles(notes.iter_notes("nb2")), (V{"Zebra", "zebra", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(titles(notes.iter_notes("no-such-notebook")), V{});
}

TEST_F(Views, NotesForSyncFollowLinks) {
  auto nbs = storage_.notebooks();
  nbs.add_notebooks({notebook("own", "Mine"), notebook("shared", "Theirs")});
  nbs.add_linked_notebook(link("l1"), notebook("shared", "Theirs"));
  nbs.add_linked_notebook(link("l2"), notebook("shared", "Theirs"));
  storage_.notes().add_notes_for_sync({note("n1", "mine", "own"), note("n2", "theirs", "shared")});

  auto got = storage_.notes().get_notes_for_sync();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
    return std::tie(a.guid, a.linked_notebook_guid) < std::tie(b.guid, b.linked_notebook_guid);
  });
  const std::uint64_t mine = tessarch::expected_record_size(note("n1", "mine", "own"));
  const std::uint64_t theirs = tessarch::expected_record_size(note("n2", "theirs", "shared"));
  EXPECT_EQ(got, (std::vector<NoteForSync>{{"n1", "mine", std::nullopt, mine},
                                           {"n2", "theirs", "l1", theirs},
                                           {"n2", "theirs", "l2", theirs}}));
}

// ---- lazy sequences -------------------------------------------------------------

TEST_F(Views, NothingIsReadBeforeTheFirstRequest) {
  auto notes = storage_.notes();
  notes.add_note(note("n1", "early", "nb"));
  auto active = notes.iter_notes("nb");
  auto trash = notes.iter_notes_trash();
  auto nbs = storage_.notebooks().iter_notebooks();
  // Changes made after the sequences were made but before their first
  // request are what they see.
  notes.add_note(note("n2", "late", "nb"));
  notes.add_note(note("t1", "gone", "nb", false));
  storage_.notebooks().add_notebooks({notebook("b", "B")});
  EXPECT_EQ(titles(std::move(active)), (V{"early", "late"}));
  EXPECT_EQ(titles(std::move(trash)), (V{"gone"}));
  int n = 0;
  for (auto& nb : nbs) n += nb.guid == "b";
  EXPECT_EQ(n, 1);
}

TEST_F(Views, ListedNoteThatIsGoneFailsAtThatNote) {
  auto notes = storage_.notes();
  notes.add_note(note("n1", "a", "nb"));
  notes.add_note(note("n2", "b", "nb"));
  notes.add_note(note("n3", "c", "nb"));
  auto seq = notes.iter_notes("nb");
  auto it = seq.begin();
  Note first = *it;
  EXPECT_EQ(first.guid, "n1");
  // Listed, then expunged before it is read.
  notes.expunge_notes({"n2"});
  EXPECT_THROW(++it, tessarch::KeyError);
  EXPECT_EQ(first.title, "a");
  EXPECT_TRUE(it == seq.end()) << "the sequence ends at the failure";
  EXPECT_EQ(sqlite3_next_stmt(storage_.db->getHandle(), nullptr), nullptr);
}

TEST_F(Views, DamagedStoredNoteFailsTheSequence) {
  storage_.notes().add_note(note("n1", "a", "nb", false));
  storage_.db->exec("update notes set raw_note = x'fd377a585a00' where guid='n1'");
  auto seq = storage_.notes().iter_notes_trash();
  EXPECT_THROW(seq.begin(), tessarch::ValueError);
}

// A note's read ends once its blob is decoded: the consumer holds the note
// alone (not its blob as well), and a writer elsewhere is not kept waiting
// while the note is, say, written out. The statements go with the sequence.
TEST_F(Views, NoteHandedOutHoldsNoReadAndTheSequenceKeepsNoStatement) {
  storage_.notes().add_note(note("n1", "a", "nb"));
  storage_.notes().add_note(note("n2", "b", "nb"));
  auto handle = storage_.db->getHandle();
  {
    auto seq = storage_.notes().iter_notes("nb");
    auto it = seq.begin();
    ASSERT_EQ(it->guid, "n1");
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s))
      EXPECT_FALSE(sqlite3_stmt_busy(s));
    EXPECT_EQ(sqlite3_get_autocommit(handle), 1);
    SQLite::Database writer((dir_ / "evernote.db").string(), SQLite::OPEN_READWRITE);
    EXPECT_NO_THROW(writer.exec("update notes set title='c' where guid='n1'"));
    ++it;
    EXPECT_EQ(it->guid, "n2");
  }
  EXPECT_EQ(sqlite3_next_stmt(handle, nullptr), nullptr);
}

TEST_F(Views, ConsumersMayMoveNotesOut) {
  storage_.notes().add_note(note("n1", "a", "nb"));
  std::vector<Note> kept;
  for (auto& n : storage_.notes().iter_notes("nb")) kept.push_back(std::move(n));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].title, "a");
}

// ---- previous copies ------------------------------------------------------------

TEST_F(Views, APreviousCopyStandsInForItsNoteUntilTheNewCopyIsStored) {
  auto notes = storage_.notes();
  auto& db = *storage_.db;
  const Note plan = note("a1", "Plan", "nb1");
  notes.add_note(plan);
  notes.add_note(note("t1", "Old", "nb1", false));
  notes.add_note(note("k1", "Kept", "nb1"));

  // Newer versions on the service: a1 renamed and moved, t1 restored; a
  // later chunk schedules a1 once more before anything is downloaded.
  notes.add_notes_for_sync({note("a1", "Plan v2", "nb2"), note("t1", "Old", "nb1")});
  notes.add_notes_for_sync({note("a1", "Plan v3", "nb2")});

  // Counted and read where the note is now, as it was stored.
  EXPECT_EQ(notes.get_notes_count(), 2);
  EXPECT_EQ(notes.get_notes_count(false), 1);
  EXPECT_EQ(storage_.notebooks().get_notebook_notes_count("nb1"), 1);
  EXPECT_EQ(storage_.notebooks().get_notebook_notes_count("nb2"), 1);
  V told;
  auto tell = [&](const Note& n) { told.push_back(n.guid); };
  auto read_nb2 = [&] {
    std::vector<Note> out;
    for (auto& n : notes.iter_notes("nb2", {}, tell)) out.push_back(n);
    return out;
  };
  EXPECT_EQ(read_nb2(), std::vector<Note>{plan});
  EXPECT_EQ(titles(notes.iter_notes("nb1", {}, tell)), V{"Kept"});
  EXPECT_EQ(titles(notes.iter_notes_trash({}, tell)), V{"Old"});
  EXPECT_EQ(told, (V{"a1", "t1"}));

  // Still to be downloaded, and their rows say so as they always have.
  EXPECT_EQ(notes.get_notes_for_sync().size(), 2u);
  EXPECT_EQ(query_text(
                db,
                "select title || ' ' || notebook_guid || ' ' || coalesce(is_active, '-') || ' ' || "
                "coalesce(length(raw_note), '-') from notes where guid='a1'"),
            "Plan v3 nb2 - -");

  // The new copy takes the previous one's place in the same write.
  const Note plan_v3 = note("a1", "Plan v3", "nb2");
  notes.add_note(plan_v3);
  EXPECT_EQ(query_int(db, "select count(*) from notes_previous where guid='a1'"), 0);
  told.clear();
  EXPECT_EQ(read_nb2(), std::vector<Note>{plan_v3});
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(notes.get_notes_count(), 2);

  // An expunged note takes its previous copy with it.
  notes.expunge_notes({"t1"});
  EXPECT_EQ(query_int(db, "select count(*) from notes_previous"), 0);
  EXPECT_EQ(notes.get_notes_count(false), 0);
}

// Each stored note is read by the plain read of its own row, and only a note
// waiting for its update by a read that looks at its previous copy too. So a
// database without the table, one with the table empty and one where other
// notebooks' notes wait give the same notes by the same reads.
TEST_F(Views, AStoredNoteIsReadFromItsRowAloneAndAWaitingOneFromItsPreviousCopy) {
  const Note apple = note("a1", "Apple", "nb1");
  const Note banana = note("b1", "Banana", "nb1");
  const Note other = note("o1", "Other", "nb2");
  struct Case {
    const char* name;
    std::function<void(SqliteStorage&)> set_up;
    V waiting;  // read from their previous copies
  };
  const std::vector<Case> cases{
      {"no table", [](SqliteStorage& s) { s.db->exec("DROP TABLE notes_previous"); }, {}},
      {"an empty table", [](SqliteStorage&) {}, {}},
      {"another notebook's note waiting",
       [&](SqliteStorage& s) { s.notes().add_notes_for_sync({other}); },
       {}},
      {"one of its own waiting",
       [&](SqliteStorage& s) { s.notes().add_notes_for_sync({banana}); },
       {"b1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string(c.name) + ".db");
    tessarch::initialize_db(path);
    SqliteStorage storage(path);
    for (const Note& n : {apple, banana, other}) storage.notes().add_note(n);
    c.set_up(storage);

    std::map<std::string, int> runs;  // statement text -> times run
    sqlite3_trace_v2(
        storage.db->getHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* stmt, void*) {
          ++(*static_cast<std::map<std::string, int>*>(
              context))[sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))];
          return 0;
        },
        &runs);
    std::vector<Note> read;
    V told;
    for (auto& n :
         storage.notes().iter_notes("nb1", {}, [&](const Note& p) { told.push_back(p.guid); }))
      read.push_back(n);
    sqlite3_trace_v2(storage.db->getHandle(), 0, nullptr, nullptr);

    EXPECT_EQ(read, (std::vector<Note>{apple, banana}));
    EXPECT_EQ(told, c.waiting);
    int plain = 0, with_previous = 0;
    for (const auto& [sql, n] : runs) {
      if (sql == "select raw_note from notes where guid=?")
        plain += n;
      else if (sql.starts_with("select raw_note"))
        with_previous += n;
    }
    EXPECT_EQ(plain, 2 - static_cast<int>(c.waiting.size()));
    EXPECT_EQ(with_previous, static_cast<int>(c.waiting.size()));
  }

  // Listed as stored, then scheduled again before it is read: its previous
  // copy stands in.
  auto notes = storage_.notes();
  notes.add_note(apple);
  notes.add_note(banana);
  V told;
  auto seq = notes.iter_notes("nb1", {}, [&](const Note& p) { told.push_back(p.guid); });
  auto it = seq.begin();
  notes.add_notes_for_sync({banana});
  ++it;
  ASSERT_FALSE(it == seq.end());
  EXPECT_EQ(*it, banana);
  EXPECT_EQ(told, V{"b1"});
}

TEST_F(Views, ANotebooksCountAndListingLookOnlyAtItsOwnWaitingNotes) {
  auto notes = storage_.notes();
  std::vector<Note> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(
        note("g" + std::to_string(i), "N" + std::to_string(i), i < 2 ? "nb1" : "nb2"));
    notes.add_note(waiting.back());
  }
  notes.add_notes_for_sync(waiting);

  // The statements the count and the listing run, each planned afresh.
  std::vector<std::string> statements;
  sqlite3_trace_v2(
      storage_.db->getHandle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(context)->push_back(
            sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &statements);
  EXPECT_EQ(storage_.notebooks().get_notebook_notes_count("nb1"), 2);
  EXPECT_EQ(notes._get_notes_by_notebook("nb1"), (V{"g0", "g1"}));
  sqlite3_trace_v2(storage_.db->getHandle(), 0, nullptr, nullptr);

  // Neither reads all of the previous copies (nor any table whole): the
  // notebook's own rows lead, through the indexes.
  int with_previous = 0;
  for (const std::string& sql : statements) {
    if (sql.find("notes_previous") == std::string::npos) continue;
    ++with_previous;
    SQLite::Statement plan(*storage_.db, "explain query plan " + sql);
    while (plan.executeStep()) {
      const std::string detail = plan.getColumn(3).getString();
      if (detail == "SCAN CONSTANT ROW") continue;  // the sum of the two counts
      EXPECT_EQ(detail.find("SCAN"), std::string::npos) << sql << "\n  " << detail;
    }
  }
  EXPECT_EQ(with_previous, 2);
}

TEST_F(Views, AnEarlierReleaseSeesScheduledNotesAndItsWritesWinOverPreviousCopies) {
  auto notes = storage_.notes();
  auto& db = *storage_.db;
  notes.add_note(note("a1", "Plan", "nb1"));
  notes.add_note(note("b1", "Gone", "nb1"));
  notes.add_notes_for_sync({note("a1", "Plan", "nb1"), note("b1", "Gone", "nb1")});

  // A release without previous copies reads and writes the notes table
  // alone: its download list is the rows without a stored note...
  EXPECT_EQ(
      query_text(db,
                 "select group_concat(guid) from (select guid from notes where raw_note is NULL "
                 "order by guid)"),
      "a1,b1");
  // ...it stores a1's new copy and expunges b1.
  const std::string packed = tessarch::pack_note(note("a1", "Plan, newer", "nb1"));
  SQLite::Statement store(db,
                          "replace into notes(guid, title, notebook_guid, is_active, raw_note) "
                          "values ('a1', 'Plan, newer', 'nb1', 1, ?)");
  store.bind(1, packed.data(), static_cast<int>(packed.size()));
  store.exec();
  db.exec("delete from notes where guid='b1'");

  // Its writes are what is read; the copies it did not know of are ignored,
  // and dropped at the next clean-up.
  EXPECT_EQ(notes.get_notes_count(), 1);
  EXPECT_EQ(titles(notes.iter_notes("nb1")), V{"Plan, newer"});
  EXPECT_EQ(query_int(db, "select count(*) from notes_previous"), 2);
  notes.expunge_stale_previous_copies();
  EXPECT_EQ(query_int(db, "select count(*) from notes_previous"), 0);
}

// Writes or reads a blob column in pieces of 1 MiB, giving each piece to
// `piece` (to fill or to look at), so that the test holds no blob whole.
void blob_pieces(SQLite::Database& db, const char* table, std::int64_t row, bool write,
                 const std::function<void(std::string&)>& piece) {
  sqlite3_blob* blob = nullptr;
  ASSERT_EQ(sqlite3_blob_open(db.getHandle(), "main", table, "raw_note", row, write ? 1 : 0, &blob),
            SQLITE_OK);
  const int size = sqlite3_blob_bytes(blob);
  std::string buffer;
  for (int offset = 0; offset < size; offset += 1 << 20) {
    buffer.resize(static_cast<std::size_t>(std::min(1 << 20, size - offset)));
    const int n = static_cast<int>(buffer.size());
    if (write) {
      piece(buffer);
      ASSERT_EQ(sqlite3_blob_write(blob, buffer.data(), n, offset), SQLITE_OK);
    } else {
      ASSERT_EQ(sqlite3_blob_read(blob, buffer.data(), n, offset), SQLITE_OK);
      piece(buffer);
    }
  }
  sqlite3_blob_close(blob);
}

TEST_F(Views, ALargeStoredNoteBecomesItsPreviousCopyInPieces) {
  auto& db = *storage_.db;
  // 64 MiB that do not compress, stored as they are, written in pieces: the
  // peak so far stays well below what holding the note would take.
  db.exec(
      "insert into notes(guid, title, notebook_guid, is_active, raw_note) values ('big', 'Big', "
      "'nb', 1, zeroblob(64 * 1024 * 1024))");
  std::mt19937_64 random(7);
  std::uint64_t written = 1469598103934665603ULL, read = written;
  auto fnv = [](std::uint64_t& h, const std::string& bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  };
  blob_pieces(db, "notes", db.getLastInsertRowid(), true, [&](std::string& piece) {
    for (char& c : piece) c = static_cast<char>(random());
    fnv(written, piece);
  });

  const std::int64_t before = testsupport::peak_resident_bytes();
  storage_.notes().add_notes_for_sync({note("big", "Big", "nb")});
  EXPECT_LT(testsupport::peak_resident_bytes() - before, 16 << 20);

  const std::int64_t copy = query_int(db, "select rowid from notes_previous where guid='big'");
  EXPECT_EQ(query_int(db, "select length(raw_note) from notes_previous"), 64 << 20);
  blob_pieces(db, "notes_previous", copy, false, [&](std::string& piece) { fnv(read, piece); });
  EXPECT_EQ(read, written);
}

// ---- settings -------------------------------------------------------------------

TEST_F(Views, SettingsRows) {
  auto config = storage_.config();
  config.set_config_value("USN", "10");
  config.set_config_value("USN", "11");
  EXPECT_EQ(config.get_config_value("USN"), "11");
  try {
    config.get_config_value("auth_token");
    FAIL() << "no failure";
  } catch (const tessarch::KeyError& e) {
    EXPECT_STREQ(e.what(), "Config ID auth_token not found in database!");
  }
  // Values reach SQL as parameters, never as text of the statement.
  config.set_config_value("user", "o'brien\"); drop table notes; --");
  EXPECT_EQ(config.get_config_value("user"), "o'brien\"); drop table notes; --");
  EXPECT_EQ(storagetest::schema_objects(*storage_.db), storagetest::full_schema());
}

// ---- debug lines ---------------------------------------------------------------

TEST_F(Views, DebugLinesAtExactlyDebug) {
  testsupport::LogCapture capture(spdlog::level::debug);
  Notebook nb = notebook("b7", "Work");
  nb.__set_stack("Office");
  storage_.notebooks().add_notebooks({nb, notebook("b8", "It's [odd]")});
  storage_.notebooks().add_linked_notebook(link("l1", "Team"), nb);
  storage_.notes().add_notes_for_sync({note("g1", "Plan", "k9", false)});
  storage_.notes().add_note(note("g1", "Plan", "k9"));
  Note packed_one = note("g2", "Packed", "k9");
  {
    tessarch::NoteWriteGroup group(storage_.notes());
    group.add_packed_note(packed_one, tessarch::pack_note(packed_one));
    group.commit();
  }
  storage_.config().set_config_value("auth_token", "S=s1:U=secret");

  EXPECT_EQ(capture.records(),
            (V{"DEBUG:tessarch.note_storage:Adding/updating notebook 'Work' [b7], stack 'Office'",
               "DEBUG:tessarch.note_storage:Adding/updating notebook 'It's [odd]' [b8]",
               "DEBUG:tessarch.note_storage:Adding/updating linked notebook 'Team' [l1] -> [b7]",
               "DEBUG:tessarch.note_storage:Scheduling note for sync 'Plan' [g1], notebook_id "
               "[k9], DELETED",
               "DEBUG:tessarch.note_storage:Adding/updating note 'Plan' [g1], notebook_id [k9]",
               "DEBUG:tessarch.note_storage:Added note [g1]",
               "DEBUG:tessarch.note_storage:Adding/updating note 'Packed' [g2], notebook_id [k9]",
               "DEBUG:tessarch.note_storage:Added note [g2]"}));
  EXPECT_EQ(capture.text().find("secret"), std::string::npos);
}

TEST_F(Views, GuardedDebugLinesOnlyAtExactlyDebug) {
  for (auto level : {spdlog::level::info, spdlog::level::trace}) {
    testsupport::LogCapture capture(level);
    storage_.notebooks().add_notebooks({notebook("b7", "Work")});
    storage_.notebooks().add_linked_notebook(link("l1"), notebook("b7", "Work"));
    storage_.notes().add_notes_for_sync({note("g1", "Plan", "k9")});
    storage_.notes().add_note(note("g1", "Plan", "k9"));
    // Below DEBUG only the ordinary "Added note" line passes.
    EXPECT_EQ(capture.records(), level == spdlog::level::trace
                                     ? V{"DEBUG:tessarch.note_storage:Added note [g1]"}
                                     : V{});
  }
}

}  // namespace

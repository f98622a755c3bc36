// The sync run against the fake service: user check, account chunks and USN,
// linked notebooks, expunges, the report.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tessarch/core/errors.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using synctest::SyncTest;
using ::testing::ElementsAre;
using testsupport::LinkAccess;

// Captured records have the form "LEVEL:logger:message". This is the prefix of the synchroniser's
// INFO records.
const std::string kLog = "INFO:tessarch.note_synchronizer:";

// The five summary lines every run ends with, in the order the report writes them.
std::vector<std::string> report_lines(int notebooks, int notes, int x_notebooks, int x_linked,
                                      int x_notes) {
  return {kLog + "Updated or added notebooks: " + std::to_string(notebooks),
          kLog + "Updated or added notes: " + std::to_string(notes),
          kLog + "Expunged notebooks: " + std::to_string(x_notebooks),
          kLog + "Expunged linked notebooks: " + std::to_string(x_linked),
          kLog + "Expunged notes: " + std::to_string(x_notes)};
}

// The synchroniser's INFO lines, in order.
std::vector<std::string> info_lines(const testsupport::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    // The prefix test keeps only synchroniser INFO records, in the order they were logged.
    if (r.rfind(kLog, 0) == 0) out.push_back(r);
  }
  return out;
}

// The names of the recorded service calls, kept in call order.
std::vector<std::string> names(const std::vector<testsupport::RecordedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

class SyncRunTest : public SyncTest {};

// n3 is trashed but still downloaded and stored inactive. n1 carries a 5000-byte resource and tags
// given in the order b, a.
TEST_F(SyncRunTest, NewDatabaseReadsTheWholeAccountAndStoresEveryNote) {
  auto work = account.add_notebook("Work", "Office");
  auto home = account.add_notebook("Home");
  auto tag_b = account.add_tag("b");
  auto tag_a = account.add_tag("a");
  auto n1 = account.add_note(work, "Plan", "<en-note>plan</en-note>",
                             {synctest::resource(std::string(5000, 'x'))}, {tag_b, tag_a});
  auto n2 = account.add_note(home, "Shopping");
  auto n3 = account.add_note(home, "Old");
  account.move_to_trash(n3);
  // The remote update count is the USN the database must end on.
  const int remote = account.update_count();

  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  auto sync = make_synchronizer(*client, storage);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();

  // The run announces the user notebooks, counts the notes, downloads them, then writes the
  // report.
  std::vector<std::string> expected = {kLog + "Syncing user notebooks...",
                                       kLog + "3 note(s) to download...",
                                       kLog + "Downloading 3 note(s)..."};
  auto report = report_lines(2, 3, 0, 0, 0);
  expected.insert(expected.end(), report.begin(), report.end());
  EXPECT_EQ(info_lines(log), expected);

  // After a full run the stored USN equals the remote update count.
  EXPECT_EQ(config_value(db, "USN"), std::to_string(remote));
  // The account's display runs from 0 to the remote update count.
  auto marks = progress.positions();
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks.front(), "0/" + std::to_string(remote));
  EXPECT_NE(
      std::find(marks.begin(), marks.end(), std::to_string(remote) + "/" + std::to_string(remote)),
      marks.end());
  EXPECT_NE(std::find(marks.begin(), marks.end(), "3/3"), marks.end());

  auto contents = read_contents(db);
  ASSERT_EQ(contents.notebooks.size(), 2u);
  // Each notebook row holds guid, name and stack. A notebook without a stack reads back as
  // "<null>".
  EXPECT_THAT(contents.notebooks,
              ::testing::UnorderedElementsAre(ElementsAre(work, "Work", "Office"),
                                              ElementsAre(home, "Home", "<null>")));
  ASSERT_EQ(contents.notes.size(), 3u);
  for (const auto& row : contents.notes) {
    ASSERT_TRUE(row.raw_note) << row.title;
    auto stored = tessarch::unpack_note(*row.raw_note);
    auto remote_note = account.note(row.guid);
    ASSERT_TRUE(remote_note);
    EXPECT_EQ(stored.title, row.title);
    EXPECT_EQ(stored.content, remote_note->content);
    // The trashed note is stored inactive (0). The other notes are stored active (1).
    EXPECT_EQ(*row.is_active, row.guid == n3 ? 0 : 1);
    if (row.guid == n1) {
      ASSERT_EQ(stored.resources.size(), 1u);
      EXPECT_EQ(stored.resources[0].data.body, std::string(5000, 'x'));
      // Tag names keep the note's own order, b then a, not sorted order.
      EXPECT_THAT(stored.tagNames, ElementsAre("b", "a"));
    }
  }
  (void)n2;
}

// The stored USN already equals the remote count. The run still asks for the sync state and the
// linked notebooks, but fetches no chunk and shows no progress.
TEST_F(SyncRunTest, UpToDateAccountWithoutLinkedNotebooksOnlyAsksForTheSyncState) {
  account.add_notebook("Work");
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  storage.config().set_config_value("USN", std::to_string(account.update_count()));
  auto client = make_client();
  // Calls made while building the client are dropped, so only the synchroniser's calls are
  // checked.
  service.clear_calls();
  auto sync = make_synchronizer(*client, storage);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();

  std::vector<std::string> expected = {kLog + "Syncing user notebooks...",
                                       kLog + "User notebooks are up to date, nothing to sync!"};
  auto report = report_lines(0, 0, 0, 0, 0);
  expected.insert(expected.end(), report.begin(), report.end());
  EXPECT_EQ(info_lines(log), expected);
  EXPECT_THAT(names(service.calls()), ElementsAre("getSyncState", "listLinkedNotebooks"));
  EXPECT_TRUE(progress.positions().empty());
}

// Notes scheduled with add_notes_for_sync have no body yet. Even with an up-to-date USN they are
// fetched one by one with getNote, and none stays scheduled.
TEST_F(SyncRunTest, NotesLeftWithoutBodyByAnInterruptedRunAreDownloaded) {
  auto nb = account.add_notebook("Work");
  std::vector<evernote::edam::Note> scheduled;
  for (int i = 0; i < 3; ++i) {
    auto guid = account.add_note(nb, "n" + std::to_string(i));
    scheduled.push_back(*account.note(guid));
  }
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  storage.notes().add_notes_for_sync(scheduled);
  storage.config().set_config_value("USN", std::to_string(account.update_count()));
  auto client = make_client();
  service.clear_calls();
  auto sync = make_synchronizer(*client, storage);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();

  EXPECT_TRUE(log.contains(kLog + "3 note(s) to download..."));
  EXPECT_TRUE(log.contains(kLog + "Updated or added notes: 3"));
  EXPECT_EQ(service.call_count("getFilteredSyncChunk"), 0u);
  EXPECT_EQ(service.call_count("getNote"), 3u);
  EXPECT_EQ(stored_count(db), 3);
  EXPECT_EQ(scheduled_count(db), 0);
}

// The stored USN starts at 100 with chunks of 50, so the run reads 101..150 and then 151..180. Its
// display total is 80, with marks 0, 50 and 80.
TEST_F(SyncRunTest, UsnIsRecordedWithEachGroupOfChunksAndTheDisplayFollowsEachChunk) {
  auto nb = account.add_notebook("Work");                                        // usn 1
  for (int i = 2; i <= 180; ++i) account.add_note(nb, "n" + std::to_string(i));  // 2..180
  ASSERT_EQ(account.update_count(), 180);

  // What another connection reads as the USN at each chunk request: the
  // chunks of a group are recorded at its commit, never before their rows.
  struct Case {
    // The cases give notes and age as {1, 1 h}, default, and {1000, 0 ms}. The first and last
    // record USN 150 before the second chunk request. With the defaults, both requests still see
    // 100.
    tessarch::NoteGroupLimits limits;
    std::vector<std::string> usn_at_request;
  };
  for (const Case& c : {Case{{1, std::chrono::hours(1)}, {"100", "150"}}, Case{{}, {"100", "100"}},
                        Case{{1000, std::chrono::milliseconds(0)}, {"100", "150"}}}) {
    SCOPED_TRACE(c.limits.notes);
    // Each case gets its own database file, so the runs do not share a stored USN.
    auto db = make_database("usn" + std::to_string(c.limits.notes) + "_" +
                            std::to_string(c.limits.age.count()) + ".db");
    tessarch::SqliteStorage storage(db);
    storage.config().set_config_value("USN", "100");
    auto client = make_client(50);
    std::vector<std::string> usn_at_request;
    // config_value reads through a separate connection, so it sees only committed USNs at the
    // moment each chunk is requested.
    service.on_call([&](const std::string& name) {
      if (name == "getFilteredSyncChunk") usn_at_request.push_back(config_value(db, "USN"));
    });
    auto sync = make_synchronizer(*client, storage);
    sync->chunk_group_limits = c.limits;
    progress.clear();
    testsupport::LogCapture log(spdlog::level::info);
    sync->sync();
    // The hook captures this iteration's locals and must be removed before they go out of scope.
    service.on_call(nullptr);

    EXPECT_EQ(usn_at_request, c.usn_at_request);
    EXPECT_EQ(config_value(db, "USN"), "180");
    auto marks = progress.positions();
    ASSERT_GE(marks.size(), 3u);
    EXPECT_EQ(marks[0], "0/80");
    EXPECT_EQ(marks[1], "50/80");
    EXPECT_EQ(marks[2], "80/80");
    // Notes 101..180 were in the chunks; the earlier ones were not.
    EXPECT_TRUE(log.contains(kLog + "80 note(s) to download..."));
    EXPECT_EQ(stored_count(db), 80);
  }
}

// Notebooks are counted each time a chunk carries them: A, B, and A again gives 3. Notes are
// counted once each when downloaded, giving 5.
TEST_F(SyncRunTest, NotebooksAreCountedPerChunkAndNotesOnlyWhenDownloaded) {
  auto a = account.add_notebook("A");
  account.add_notebook("B");
  for (int i = 0; i < 5; ++i) account.add_note(a, "n" + std::to_string(i));
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client(3);  // chunks: {A, B, n0}, {n1, n2, n3}, {n4}
  // While the second chunk is asked for, notebook A changes again: it comes
  // once more in a later chunk and is counted again.
  int chunk_requests = 0;
  service.on_call([&](const std::string& name) {
    // The update is made only on the second chunk request, so A turns up again in a later chunk.
    if (name == "getFilteredSyncChunk" && ++chunk_requests == 2)
      account.update_notebook(a, "A2", "");
  });
  auto sync = make_synchronizer(*client, storage);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();
  service.on_call(nullptr);

  EXPECT_TRUE(log.contains(kLog + "Updated or added notebooks: 3")) << log.text();
  EXPECT_TRUE(log.contains(kLog + "Updated or added notes: 5"));
  EXPECT_EQ(sync->_count_updated_notebooks, 3);
  EXPECT_EQ(sync->_count_updated_notes, 5);
  auto contents = read_contents(db);
  // The stored notebook has the latest name, A2. Its empty stack reads back as "<null>".
  EXPECT_THAT(contents.notebooks, ::testing::Contains(ElementsAre(a, "A2", "<null>")));
}

TEST_F(SyncRunTest, ExpungedNotebooksAndNotesAreRemovedAndCounted) {
  auto keep = account.add_notebook("Keep");
  auto gone = account.add_notebook("Gone");
  auto n_keep = account.add_note(keep, "stays");
  auto n_gone = account.add_note(keep, "goes");
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  // The first run stores both notes. The expunges below then come in the second run's chunks.
  run_sync(storage);
  ASSERT_EQ(stored_count(db), 2);

  account.expunge_note(n_gone);
  account.expunge_notebook(gone);
  // A notebook made and removed between two runs was never stored here: it is
  // counted all the same.
  account.expunge_notebook(account.add_notebook("Brief"));
  auto client = make_client();
  auto sync = make_synchronizer(*client, storage);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();

  EXPECT_TRUE(log.contains(kLog + "Expunged notebooks: 2")) << log.text();
  EXPECT_TRUE(log.contains(kLog + "Expunged notes: 1"));
  EXPECT_TRUE(log.contains(kLog + "Updated or added notes: 0"));
  auto contents = read_contents(db);
  ASSERT_EQ(contents.notebooks.size(), 1u);
  EXPECT_EQ(contents.notebooks[0][0], keep);
  ASSERT_EQ(contents.notes.size(), 1u);
  EXPECT_EQ(contents.notes[0].guid, n_keep);
}

// The note's row is moved into Other by direct SQL, so the service does not know it is there.
TEST_F(SyncRunTest, AnExpungedNotebookTakesItsLocalNotesAlong) {
  // The service lists the notebook alone; every note stored in it locally
  // goes with it, and only the notebook is counted.
  auto nb = account.add_notebook("Work");
  auto note = account.add_note(nb, "orphan");
  auto other = account.add_notebook("Other");
  account.add_note(other, "listed");
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  run_sync(storage);
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(conn, "update notes set notebook_guid=? where guid=?");
    q.bind(1, other);
    q.bind(2, note);
    q.exec();
  }
  // With list_notes false only the notebook is listed as expunged. The local delete still takes
  // both notes stored under it, and neither note is counted.
  account.expunge_notebook(other, /*list_notes=*/false);
  auto client = make_client();
  auto sync = make_synchronizer(*client, storage);
  sync->sync();
  EXPECT_EQ(sync->_count_expunged_notebooks, 1);
  EXPECT_EQ(sync->_count_expunged_notes, 0);
  auto contents = read_contents(db);
  EXPECT_TRUE(contents.notes.empty());
  // Only Work is left, and it now holds no notes.
  EXPECT_EQ(contents.notebooks.size(), 1u);
}

class LinkedNotebookRunTest : public SyncTest {
 protected:
  // A second account on shard s7. It owns the notebooks that the test account links to.
  testsupport::FakeAccount& owner = service.add_account("owner", "s7");
};

// Expected totals: one own note plus three shared and one public gives 5 notes. Mine, Team and
// Blog give 3 notebooks. Team is linked with no stack; Blog is linked with stack "Shelf".
TEST_F(LinkedNotebookRunTest, SharedAndPublicNotebooksAreSyncedAndTheirNotesFetchedOnTheirShard) {
  auto own_nb = account.add_notebook("Mine");
  account.add_note(own_nb, "own note");
  auto shared_nb = owner.add_notebook("Team", "OwnerStack");
  auto public_nb = owner.add_notebook("Blog");
  auto t = owner.add_tag("tagged");
  for (int i = 0; i < 3; ++i)
    owner.add_note(shared_nb, "shared " + std::to_string(i), "<en-note/>", {}, {t});
  owner.add_note(public_nb, "post");
  auto shared_link =
      account.add_linked_notebook(owner, shared_nb, LinkAccess::shared_notebook, "Team");
  auto public_link =
      account.add_linked_notebook(owner, public_nb, LinkAccess::public_notebook, "Blog", "Shelf");

  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  service.clear_calls();
  // The third argument of 1 is the one download thread referred to below.
  auto sync = make_synchronizer(*client, storage, 1);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();

  auto lines = info_lines(log);
  EXPECT_THAT(lines, ::testing::Contains(kLog + "Syncing linked notebooks..."));
  EXPECT_THAT(lines, ::testing::Contains(kLog + "5 note(s) to download..."));
  EXPECT_THAT(lines, ::testing::Contains(kLog + "Requesting access to 2 linked notebook(s)..."));
  EXPECT_TRUE(log.contains(kLog + "Updated or added notebooks: 3")) << log.text();
  EXPECT_EQ(stored_count(db), 5);

  // Association rows name the local notebooks and carry the last chunk's usn.
  auto contents = read_contents(db);
  ASSERT_EQ(contents.notebooks_linked.size(), 2u);
  for (const auto& row : contents.notebooks_linked) {
    EXPECT_TRUE(row[0] == shared_link || row[0] == public_link);
    EXPECT_EQ(row[1], row[0] == shared_link ? shared_nb : public_nb);
    // The third column holds the owner's update count, which is the last chunk's usn.
    EXPECT_EQ(row[2], std::to_string(owner.update_count()));
  }
  // A notebook takes its linked notebook's stack in place of the owner's,
  // and none when the linked notebook has none.
  EXPECT_THAT(contents.notebooks, ::testing::Contains(ElementsAre(shared_nb, "Team", "<null>")));
  EXPECT_THAT(contents.notebooks, ::testing::Contains(ElementsAre(public_nb, "Blog", "Shelf")));

  // Only the shared notebook needs a token of its own.
  EXPECT_EQ(service.call_count("authenticateToSharedNotebook"), 1u);
  std::set<std::string> tokens_on_owner_shard;
  // Notes on s7 are collected by token. Every other getNote call must go to the account's own
  // shard with the account's token.
  for (const auto& call : service.calls("getNote")) {
    if (call.path == "/edam/note/s7") {
      tokens_on_owner_shard.insert(call.arg_value("authenticationToken"));
    } else {
      EXPECT_EQ(call.path, "/edam/note/" + account.shard());
      EXPECT_EQ(call.arg_value("authenticationToken"), token);
    }
  }
  // One token from authenticateToSharedNotebook and the account's own token
  // (public notebook), each on the owner's shard.
  EXPECT_EQ(tokens_on_owner_shard.size(), 2u);
  EXPECT_TRUE(tokens_on_owner_shard.count(token));
  // One download thread: the shared notebook's client lists its tags once.
  EXPECT_EQ(service.call_count("listTagsByNotebook"), 1u);
  EXPECT_EQ(service.call_count("listTags"), 0u);
}

// The not-accessible link gets no association row, and the run still stores the account's own
// note.
TEST_F(LinkedNotebookRunTest, AnInaccessibleLinkedNotebookIsSkipped) {
  auto nb = owner.add_notebook("Gone");
  owner.add_note(nb, "x");
  account.add_linked_notebook(owner, nb, LinkAccess::not_accessible, "Gone");
  auto own = account.add_notebook("Mine");
  account.add_note(own, "own");
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  auto sync = make_synchronizer(*client, storage);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();
  EXPECT_TRUE(log.contains(kLog + "Updated or added notes: 1")) << log.text();
  EXPECT_TRUE(read_contents(db).notebooks_linked.empty());
}

TEST_F(LinkedNotebookRunTest, LinkedNotebooksWithoutShardIdAreReadThroughTheAccountsShard) {
  // The colleague shares the account's shard. Once the links lose their shard id, the test expects
  // every call for them to go to that shard's note path.
  auto& colleague = service.add_account("colleague", account.shard());
  auto shared_nb = colleague.add_notebook("Team");
  auto public_nb = colleague.add_notebook("Blog");
  colleague.add_note(shared_nb, "shared");
  colleague.add_note(public_nb, "post");
  for (const auto& [nb, access] : {std::pair{shared_nb, LinkAccess::shared_notebook},
                                   std::pair{public_nb, LinkAccess::public_notebook}}) {
    account.clear_linked_notebook_shard_id(account.add_linked_notebook(colleague, nb, access));
  }
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  service.clear_calls();
  run_sync(storage);

  EXPECT_EQ(stored_count(db), 2);
  for (const char* name :
       {"getLinkedNotebookSyncChunk", "authenticateToSharedNotebook", "getNote"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(service.calls(name).empty());
    for (const auto& call : service.calls(name))
      EXPECT_EQ(call.path, "/edam/note/" + account.shard());
  }
}

// The Never link is not accessible, so the first run stores one association row and three notes:
// a, b and own.
TEST_F(LinkedNotebookRunTest, AnExpungedLinkedNotebookTakesItsLocalNotebookAndNotesAlong) {
  auto nb = owner.add_notebook("Team");
  owner.add_note(nb, "a");
  owner.add_note(nb, "b");
  auto link = account.add_linked_notebook(owner, nb, LinkAccess::shared_notebook, "Team");
  auto never = owner.add_notebook("Never");
  auto never_link = account.add_linked_notebook(owner, never, LinkAccess::not_accessible, "Never");
  auto mine = account.add_notebook("Mine");
  account.add_note(mine, "own");
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  run_sync(storage);
  ASSERT_EQ(read_contents(db).notebooks_linked.size(), 1u);
  ASSERT_EQ(stored_count(db), 3);

  account.expunge_linked_notebook(link);
  // Both links are counted as expunged. The Team notebook and its notes are removed but not
  // counted as expunged notebooks or notes.
  account.expunge_linked_notebook(never_link);  // no local notebook: counted all the same
  auto client = make_client();
  auto sync = make_synchronizer(*client, storage);
  testsupport::LogCapture log(spdlog::level::info);
  sync->sync();

  EXPECT_TRUE(log.contains(kLog + "Expunged linked notebooks: 2")) << log.text();
  EXPECT_TRUE(log.contains(kLog + "Expunged notebooks: 0"));
  EXPECT_TRUE(log.contains(kLog + "Expunged notes: 0"));
  auto contents = read_contents(db);
  EXPECT_TRUE(contents.notebooks_linked.empty());
  ASSERT_EQ(contents.notebooks.size(), 1u);
  EXPECT_EQ(contents.notebooks[0][0], mine);
  ASSERT_EQ(contents.notes.size(), 1u);
  EXPECT_EQ(contents.notes[0].title, "own");
}

TEST_F(LinkedNotebookRunTest, AScheduledNoteWhoseLinkedNotebookRowIsGoneEndsTheRunBeforeDownloads) {
  auto nb = owner.add_notebook("Team");
  owner.add_note(nb, "a");
  account.add_linked_notebook(owner, nb, LinkAccess::shared_notebook, "Team");
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  {
    // Stop the first run before its downloads, leaving the note scheduled.
    service.add_fault("authenticateToSharedNotebook", testsupport::Fault::rate_limit(1));
    auto client = make_client();
    // The fault makes the first run throw before any download, so note a stays scheduled.
    EXPECT_THROW(make_synchronizer(*client, storage)->sync(), evernote::edam::EDAMSystemException);
  }
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    // Deleting every notebook row leaves the scheduled note with no local notebook to resolve.
    conn.exec("delete from notebooks");
  }
  service.clear_calls();
  auto client = make_client();
  // The second run fails with ValueError before making a single getNote call.
  EXPECT_THROW(make_synchronizer(*client, storage)->sync(), tessarch::ValueError);
  EXPECT_EQ(service.call_count("getNote"), 0u);
}

// The client carries another account's token, so the run must refuse before any service call or
// write.
TEST_F(SyncRunTest, ATokenOfAnotherAccountIsRefusedBeforeAnythingIsWritten) {
  auto& other = service.add_account("other", "s2");
  other.add_notebook("Theirs");
  auto db = make_database();
  auto before = read_contents(db);
  tessarch::SqliteStorage storage(db);
  auto client = make_client_for(service.issue_token(other));
  service.clear_calls();
  auto sync = make_synchronizer(*client, storage);
  try {
    sync->sync();
    FAIL() << "no failure";
  } catch (const tessarch::WrongAuthUserError& e) {
    EXPECT_EQ(e.local_user, account.username());
    EXPECT_EQ(e.remote_user, "other");
    // what() renders the two usernames as a quoted pair, local first.
    EXPECT_EQ(std::string(e.what()), "('" + account.username() + "', 'other')");
  }
  EXPECT_TRUE(service.calls().empty());
  EXPECT_EQ(read_contents(db), before);
}

TEST_F(SyncRunTest, DownloadSettingsThatCannotWorkAreRefusedBeforeAnyCall) {
  account.add_note(account.add_notebook("Inbox"), "n");
  struct Case {
    int workers;
    std::int64_t budget_mb;
    std::string setting;
  };
  // Each case puts one setting at zero or below. The run must throw invalid_argument naming that
  // setting before any call is made, leaving the new database's USN at "0".
  for (const Case& c :
       {Case{0, 256, "max_download_workers"}, Case{-1, 256, "max_download_workers"},
        Case{5, 0, "download_cache_memory_limit"}, Case{5, -64, "download_cache_memory_limit"}}) {
    SCOPED_TRACE(c.setting + " " + std::to_string(c.workers) + " " + std::to_string(c.budget_mb));
    // Each case gets its own database file, so a write by one case cannot hide behind another.
    auto db = make_database("db" + std::to_string(c.workers) + "_" + std::to_string(c.budget_mb));
    tessarch::SqliteStorage storage(db);
    auto client = make_client();
    service.clear_calls();
    auto sync = make_synchronizer(*client, storage, c.workers, c.budget_mb);
    try {
      sync->sync();
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.setting));
    }
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(config_value(db, "USN"), "0");
  }
}

TEST_F(SyncRunTest, MissingOrMalformedUsnPassesThrough) {
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  // A USN that is not a whole number surfaces as ValueError.
  storage.config().set_config_value("USN", "12abc");
  EXPECT_THROW(make_synchronizer(*client, storage)->sync(), tessarch::ValueError);
  // With the USN row deleted, the run raises KeyError with this exact message.
  SQLite::Database(db.string(), SQLite::OPEN_READWRITE).exec("delete from config where name='USN'");
  try {
    make_synchronizer(*client, storage)->sync();
    FAIL() << "no failure";
  } catch (const tessarch::KeyError& e) {
    EXPECT_STREQ(e.what(), "Config ID USN not found in database!");
  }
}

}  // namespace

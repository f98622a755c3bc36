// Failures that concern one item stay local to it: a note gone from the
// service and a linked notebook no longer shared are skipped with a warning
// and stay scheduled, while the rest of the account is stored as an
// uninterrupted sync stores it. A token refused in mid-run is the account
// failure.

#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "edam/Errors_types.h"
#include "tessarch/core/cli_app_util.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using synctest::count_prefix;
using synctest::DatabaseContents;
using synctest::SyncTest;
using testsupport::Fault;
using testsupport::LinkAccess;

const std::string kSync = "tessarch.note_synchronizer";
const std::string kClient = "tessarch.evernote_client_sync";

// The contents without the rows of one notebook (its notebook row, the
// association row naming it and its notes).
DatabaseContents without_notebook(DatabaseContents c, const std::string& notebook_guid) {
  std::erase_if(c.notebooks, [&](const auto& row) { return row[0] == notebook_guid; });
  std::erase_if(c.notebooks_linked, [&](const auto& row) { return row[1] == notebook_guid; });
  std::erase_if(c.notes, [&](const auto& row) { return row.notebook_guid == notebook_guid; });
  return c;
}

class SyncTestOfRefusedNotes : public SyncTest {};

class SyncLocalFailureTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    auto work = account.add_notebook("Work", "Office");
    auto home = account.add_notebook("Home");
    for (int i = 0; i < 10; ++i) {
      own_notes.push_back(account.add_note(i % 2 ? work : home, "own " + std::to_string(i)));
    }
    team_nb = owner.add_notebook("Team");
    for (int i = 0; i < 4; ++i)
      team_notes.push_back(owner.add_note(team_nb, "team " + std::to_string(i)));
    auto blog = owner.add_notebook("Blog");
    owner.add_note(blog, "post");
    team_link = account.add_linked_notebook(owner, team_nb, LinkAccess::shared_notebook, "Team");
    account.add_linked_notebook(owner, blog, LinkAccess::public_notebook, "Blog");
  }

  // A whole run on the database with a new client and synchroniser,
  // returning the synchroniser for its counters.
  std::unique_ptr<tessarch::NoteSynchronizer> run_on(tessarch::SqliteStorage& storage) {
    client = make_client(4);
    auto sync = make_synchronizer(*client, storage, 3);
    sync->sync();
    return sync;
  }

  // An uninterrupted sync of the account as it is now, into a new database.
  DatabaseContents reference(const std::string& name) {
    auto db = make_database(name);
    tessarch::SqliteStorage storage(db);
    run_sync(storage, 4);
    return read_contents(db);
  }

  testsupport::FakeAccount& owner = service.add_account("owner", "s7");
  std::vector<std::string> own_notes;
  std::vector<std::string> team_notes;
  std::string team_nb;
  std::string team_link;
  std::unique_ptr<tessarch::EvernoteClientSync> client;
};

TEST_F(SyncLocalFailureTest, ANoteExpungedBeforeItsDownloadIsSkippedAndTheNextRunClearsIt) {
  struct Case {
    const char* what;
    testsupport::FakeAccount* holder;
    std::string guid;
  };
  for (const Case& c : {Case{"own note", &account, own_notes[3]},
                        Case{"linked notebook's note", &owner, team_notes[1]}}) {
    SCOPED_TRACE(c.what);
    const std::string title = c.holder->note(c.guid)->title;
    auto db = make_database(std::string(c.what) + ".db");
    tessarch::SqliteStorage storage(db);
    // Gone between the chunk listing and its download.
    std::atomic<bool> done{false};
    service.on_call([&](const std::string& name) {
      if (name == "getNote" && !done.exchange(true)) c.holder->expunge_note(c.guid);
    });
    testsupport::LogCapture log(spdlog::level::info);
    auto sync = run_on(storage);
    service.on_call(nullptr);

    EXPECT_EQ(log.count("WARNING:" + kSync + ":Note '" + title + "' [" + c.guid +
                        "] is no longer on the service, skipping..."),
              1u)
        << log.text();
    EXPECT_EQ(count_prefix(log, "CRITICAL:"), 0u);
    EXPECT_EQ(count_prefix(log, "WARNING:"), 1u);
    EXPECT_TRUE(log.contains(
        "INFO:" + kSync + ":Updated or added notes: " + std::to_string(sync->_count_updated_notes)))
        << log.text();
    auto got = read_contents(db);
    auto row = std::find_if(got.notes.begin(), got.notes.end(),
                            [&](const auto& r) { return r.guid == c.guid; });
    ASSERT_NE(row, got.notes.end());
    EXPECT_FALSE(row->raw_note.has_value());  // still scheduled
    got.notes.erase(row);

    // Every other note as an uninterrupted sync of what remains stores it,
    // and the report counts only those.
    auto expected = reference(std::string(c.what) + " reference.db");
    EXPECT_EQ(got.notes, expected.notes);
    EXPECT_EQ(sync->_count_updated_notes, static_cast<std::int64_t>(expected.notes.size()));
    EXPECT_EQ(got.notebooks, expected.notebooks);

    // The next run's chunks expunge it; nothing is downloaded again.
    service.clear_calls();
    testsupport::LogCapture next(spdlog::level::info);
    run_on(storage);
    EXPECT_TRUE(next.contains("INFO:" + kSync + ":Expunged notes: 1")) << next.text();
    EXPECT_EQ(service.call_count("getNote"), 0u);
    EXPECT_EQ(read_contents(db), expected);
  }
}

TEST_F(SyncLocalFailureTest, AWithdrawnShareLeavesItsNotesScheduledAndTheRestIsStored) {
  struct Case {
    const char* what;
    std::function<void(tessarch::SqliteStorage&)> before;  // prepares the run that is checked
  };
  const Case cases[] = {
      {"withdrawn between its chunks and the access request",
       [&](tessarch::SqliteStorage&) {
         service.on_call([&](const std::string& name) {
           if (name == "authenticateToSharedNotebook") {
             account.set_linked_notebook_access(team_link, LinkAccess::not_accessible);
           }
         });
       }},
      {"access refused with a permission error",
       [&](tessarch::SqliteStorage&) {
         service.add_fault("authenticateToSharedNotebook",
                           Fault::user_error(evernote::edam::EDAMErrorCode::PERMISSION_DENIED,
                                             "SharedNotebook.privilege"));
       }},
      {"withdrawn after an earlier run left its notes scheduled",
       [&](tessarch::SqliteStorage& storage) {
         service.add_fault("authenticateToSharedNotebook", Fault::rate_limit(1));
         EXPECT_THROW(run_on(storage), evernote::edam::EDAMSystemException);
         account.set_linked_notebook_access(team_link, LinkAccess::not_accessible);
         account.add_note(account.add_notebook("Later"), "own note after the withdrawal");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    account.set_linked_notebook_access(team_link, LinkAccess::shared_notebook);
    auto db = make_database("case" + std::to_string(++n) + ".db");
    tessarch::SqliteStorage storage(db);
    {
      testsupport::LogCapture quiet(spdlog::level::off);
      c.before(storage);
    }
    service.clear_calls();
    testsupport::LogCapture log(spdlog::level::info);
    std::unique_ptr<tessarch::NoteSynchronizer> sync;
    EXPECT_NO_THROW(sync = run_on(storage));
    service.on_call(nullptr);
    service.clear_faults();

    EXPECT_EQ(log.count("WARNING:" + kClient + ":Linked notebook 'Team' [" + team_link +
                        "] is not accessible, skipping..."),
              1u)
        << log.text();
    EXPECT_EQ(count_prefix(log, "WARNING:"), 1u) << log.text();
    EXPECT_EQ(count_prefix(log, "CRITICAL:"), 0u);
    EXPECT_LE(service.call_count("authenticateToSharedNotebook"), 1u);
    // Its notes stay scheduled and are not asked for; all else is stored.
    for (const auto& call : service.calls("getNote")) {
      EXPECT_EQ(std::count(team_notes.begin(), team_notes.end(), call.arg_value("guid")), 0);
    }
    auto got = read_contents(db);
    for (const auto& row : got.notes) {
      EXPECT_EQ(row.raw_note.has_value(), row.notebook_guid != team_nb) << row.title;
    }
    EXPECT_EQ(sync->_count_updated_notes, static_cast<std::int64_t>(service.call_count("getNote")));
    EXPECT_TRUE(log.contains("INFO:" + kSync + ":Updated or added notes: " +
                             std::to_string(sync->_count_updated_notes)));

    // Equal to an uninterrupted sync of what remains readable.
    account.set_linked_notebook_access(team_link, LinkAccess::not_accessible);
    testsupport::LogCapture quiet(spdlog::level::off);
    EXPECT_EQ(without_notebook(got, team_nb), reference("reference" + std::to_string(n) + ".db"));
  }
}

// Notes the service refuses every time (a share the user may list but not
// read), laid out in guid order, the order in which notes are scheduled.
TEST_F(SyncTestOfRefusedNotes, ABlockOfRefusedNotesNeverHidesTheRest) {
  struct Layout {
    const char* what;
    int notes;
    std::function<bool(int)> refused;  // by position in guid order
  };
  const Layout layouts[] = {
      {"a block first", 46, [](int i) { return i < 30; }},
      {"a block last", 46, [](int i) { return i >= 16; }},
      {"blocks at both ends", 46, [](int i) { return i < 15 || i >= 31; }},
      {"a long block first", 300, [](int i) { return i < 250; }},
      {"every note refused", 300, [](int) { return true; }},
  };
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    ++n;
    auto nb = account.add_notebook("Layout " + std::to_string(n));
    std::set<std::string> refused, good;
    for (int i = 0; i < layout.notes; ++i) {
      evernote::edam::Note note;
      note.__set_guid(fmt::format("{:08d}-0000-4000-8000-{:012d}", n, i));
      note.__set_notebookGuid(nb);
      note.__set_title("note " + std::to_string(i));
      note.__set_content("<en-note>" + std::to_string(i) + "</en-note>");
      account.add_note(note);
      if (layout.refused(i)) {
        refused.insert(note.guid);
        service.add_note_fault(
            note.guid,
            Fault::user_error(evernote::edam::EDAMErrorCode::PERMISSION_DENIED, "Note.guid"), 1000);
      } else {
        good.insert(note.guid);
      }
    }
    auto db = make_database("layout" + std::to_string(n) + ".db");
    tessarch::SqliteStorage storage(db);
    service.clear_calls();
    testsupport::LogCapture log(spdlog::level::info);
    auto client = make_client();
    try {
      make_synchronizer(*client, storage)->sync();
      ADD_FAILURE() << "no failure";
    } catch (const tessarch::NotesNotDownloadedError& e) {
      // Every note not stored is counted, asked for or not.
      EXPECT_EQ(e.count, refused.size());
      EXPECT_TRUE(tessarch::failed_with<evernote::edam::EDAMUserException>(e.first_failure));
    }
    EXPECT_EQ(stored_count(db), static_cast<std::int64_t>(good.size()));
    EXPECT_EQ(scheduled_count(db), static_cast<std::int64_t>(refused.size()));
    std::map<std::string, int> asked;
    for (const auto& call : service.calls("getNote")) ++asked[call.arg_value("guid")];
    for (const auto& guid : good) EXPECT_EQ(asked[guid], 1) << guid;
    if (good.empty()) {
      // A service that refuses everything costs a streak of requests, not one
      // per note. On an idle machine that is the streak and what 5 threads
      // start while the refusals are taken (the refusals come back out of
      // order); on a loaded one the threads run further ahead of the sync
      // thread, so the bound here is looser than that.
      EXPECT_LE(service.call_count("getNote"), static_cast<std::size_t>(layout.notes) / 3);
      EXPECT_TRUE(
          log.contains("WARNING:" + kSync +
                       ":20 notes in a row could not be downloaded, stopping the download"));
    } else {
      for (const auto& guid : refused) EXPECT_EQ(asked[guid], 1) << guid;
    }

    // The next run asks for them again.
    service.clear_faults();
    service.clear_calls();
    run_sync(storage);
    EXPECT_EQ(service.call_count("getNote"), refused.size());
    EXPECT_EQ(stored_count(db), layout.notes);
    account.expunge_notebook(nb);
  }
}

TEST_F(SyncLocalFailureTest, ATokenRefusedInMidRunIsTheAccountFailure) {
  struct Case {
    const char* what;
    const char* call;
    int successes;  // calls of that name served before the token is refused
    bool revoke;    // revoked (expired from then on), otherwise refused once as invalid
    const char* message;
    bool in_download;
  };
  const char* kExpired = "Authentication token expired or revoked!";
  for (Case c : {Case{"revoked during the account's chunks", "getFilteredSyncChunk", 1, true,
                      kExpired, false},
                 Case{"revoked during a linked notebook's chunks", "getLinkedNotebookSyncChunk", 0,
                      true, kExpired, false},
                 Case{"revoked during the downloads", "getNote", 4, true, kExpired, true},
                 Case{"invalid during the downloads", "getNote", 2, false,
                      "Invalid authentication token!", true}}) {
    SCOPED_TRACE(c.what);
    token = service.issue_token(account);
    auto db = make_database(std::string(c.what) + ".db");
    tessarch::SqliteStorage storage(db);
    std::atomic<int> seen{0};
    const std::string run_token = token;
    if (c.revoke) {
      service.on_call([&](const std::string& name) {
        if (name == c.call && seen++ == c.successes) service.revoke_token(run_token);
      });
    } else {
      service.add_fault_after(c.call, c.successes, Fault::refused_token());
    }
    testsupport::LogCapture log(spdlog::level::info);
    try {
      run_on(storage);
      ADD_FAILURE() << "no failure";
    } catch (const tessarch::ProgramTerminatedError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    service.on_call(nullptr);
    service.clear_faults();
    // A download that fails so still takes the abort path.
    EXPECT_EQ(count_prefix(log, "CRITICAL:" + kSync + ":Exception caught while downloading note '"),
              c.in_download ? 1u : 0u)
        << log.text();
    EXPECT_EQ(log.count("WARNING:" + kSync + ":Aborting, please wait..."), c.in_download ? 1u : 0u);
    EXPECT_EQ(count_prefix(log, "INFO:" + kSync + ":Updated or added"), 0u);
  }
}

}  // namespace

// A sync that fails part-way, or is killed part-way, followed by a new
// synchroniser's run, leaves the same database as a sync that never failed:
// no note lost, none duplicated, USN at the account's update count.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <set>

#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
      if (i % 4 == 0)
        res.push_back(synctest::resource(std::string(2000 + i, static_cast<char>('a' + i))));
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
    // The failure rolls back the whole open group: the notes written into it
    // before the failing one are scheduled again with it.
    const std::int64_t stored = stored_count(db);
    EXPECT_LE(stored, k);
    EXPECT_EQ(stored + scheduled_count(db), total_notes);
    SQLite::Database(db.string(), SQLite::OPEN_READWRITE).exec("DROP TRIGGER fail_store");

    service.clear_calls();
    resume(db);
    EXPECT_EQ(service.call_count("getNote"), static_cast<std::size_t>(total_notes - stored));
    auto got = read_contents(db);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(config_value(db, "USN"), std::to_string(account.update_count()));
  }
}

TEST_F(SyncResumeTest, ADatabaseFailureInAGroupOfChunksRollsBackOnlyThatGroup) {
  auto expected = read_contents(reference("reference.db"));
  // Chunks of 4 entries, committed in groups of about three chunks.
  for (int k : {0, 5, 13}) {
    SCOPED_TRACE(k);
    auto db = make_database("chunks" + std::to_string(k) + ".db");
    {
      // The (k+1)-th scheduled row fails to be written.
      SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
      conn.exec(
          "CREATE TRIGGER fail_schedule BEFORE INSERT ON notes WHEN NEW.raw_note IS NULL AND "
          "(SELECT count(*) FROM notes) >= " +
          std::to_string(k) + " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    }
    {
      tessarch::SqliteStorage storage(db);
      auto client = make_client(4);
      auto sync = make_synchronizer(*client, storage, 3);
      sync->chunk_group_limits = {12, std::chrono::hours(1)};
      testsupport::LogCapture quiet(spdlog::level::off);
      EXPECT_THROW(sync->sync(), SQLite::Exception);
    }
    // The groups before the failing one are kept whole, with their USN; of
    // the failing group nothing is.
    const std::int64_t rows = scheduled_count(db) + stored_count(db);
    EXPECT_LE(rows, k);
    EXPECT_EQ(stored_count(db), 0);
    const std::string usn = config_value(db, "USN");
    EXPECT_EQ(usn == "0", rows == 0) << usn;
    SQLite::Database(db.string(), SQLite::OPEN_READWRITE).exec("DROP TRIGGER fail_schedule");

    resume(db);
    EXPECT_EQ(read_contents(db), expected);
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
      EXPECT_THROW(make_synchronizer(*client, storage, 3)->sync(),
                   evernote::edam::EDAMSystemException);
    }
    service.clear_faults();
    resume(db);
    EXPECT_EQ(read_contents(db), expected);
  }
}

// ---- killed runs ------------------------------------------------------------------

// What a run in a process of its own had reported when it was killed.
struct KilledRun {
  std::set<std::string> committed;   // stored notes whose group was committed
  std::set<std::string> open_group;  // written into the group that was open
  bool ended = false;                // the run had ended by itself
};

// Runs sync_kill_driver on `db` and kills it with SIGKILL once `after` has
// passed or, with `open_group_at` above 0, as soon as it reports that many
// notes written into its open group, or with `scheduled_at` above 0, that
// many notes scheduled from chunks, whichever comes first. `chunks` are the
// driver's chunk size and entries per group of chunks (both 0: its own).
KilledRun run_and_kill(const fs::path& db, const testsupport::FakeService& service,
                       const std::string& token, std::chrono::microseconds after,
                       std::size_t open_group_at, int sync_delay_us,
                       std::pair<int, int> chunks = {0, 0}, std::size_t scheduled_at = 0) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string delay = std::to_string(sync_delay_us);
  const std::string host = service.host();
  const std::string ca = service.ca_file().string();
  const std::string path = db.string();
  std::vector<char*> argv{const_cast<char*>(SYNC_KILL_DRIVER), const_cast<char*>(path.c_str()),
                          const_cast<char*>(host.c_str()),     const_cast<char*>(ca.c_str()),
                          const_cast<char*>(token.c_str()),    const_cast<char*>(delay.c_str())};
  const std::string chunk_size = std::to_string(chunks.first);
  const std::string group_entries = std::to_string(chunks.second);
  if (chunks.first > 0) {
    argv.push_back(const_cast<char*>(chunk_size.c_str()));
    argv.push_back(const_cast<char*>(group_entries.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, SYNC_KILL_DRIVER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  EXPECT_EQ(spawned, 0);

  static const std::regex written("^Adding/updating note '[^']*' \\[([^\\]]+)\\]");
  static const std::regex stored("^Added note \\[([^\\]]+)\\]$");
  KilledRun run;
  std::size_t scheduled = 0;
  const auto deadline = Clock::now() + after;
  std::string pending;
  bool open = true;
  while (open && Clock::now() < deadline &&
         (open_group_at == 0 || run.open_group.size() < open_group_at) &&
         (scheduled_at == 0 || scheduled < scheduled_at)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      open = false;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::smatch m;
      if (line.starts_with("Scheduling note for sync ")) {
        ++scheduled;
      } else if (std::regex_search(line, m, written)) {
        run.open_group.insert(m[1]);
      } else if (std::regex_match(line, m, stored)) {
        run.open_group.erase(m[1]);
        run.committed.insert(m[1]);
      }
    }
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  run.ended = WIFEXITED(status);
  if (run.ended) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  return run;
}

// Every note the database hands out (active and trashed, from its stored or
// its previous copy), read whole: guid -> title.
std::map<std::string, std::string> readable_notes(const fs::path& db) {
  tessarch::SqliteStorage storage(db);
  std::map<std::string, std::string> out;
  for (const auto& nb : storage.notebooks().iter_notebooks()) {
    for (const auto& note : storage.notes().iter_notes(nb.guid)) out[note.guid] = note.title;
  }
  for (const auto& note : storage.notes().iter_notes_trash()) out[note.guid] = note.title;
  EXPECT_EQ(storage.notes().get_notes_count() + storage.notes().get_notes_count(false),
            static_cast<std::int64_t>(out.size()));
  return out;
}

TEST_F(SyncResumeTest, AKilledDownloadLosesAtMostItsOpenGroupAndTheNextRunCompletes) {
  // Enough notes for several groups and a download that lasts.
  auto notebook = account.add_notebook("Archive");
  std::mt19937 random(2024);
  std::vector<std::string> archive;
  for (int i = 0; i < 240; ++i) {
    std::string text(1500 + random() % 3000, 'x');
    for (auto& c : text) c = static_cast<char>('a' + random() % 26);
    archive.push_back(account.add_note(notebook, "archived " + std::to_string(i),
                                       "<en-note>" + text + "</en-note>"));
  }
  const fs::path backup = reference("backup.db");
  const auto before = readable_notes(backup);

  // The run that is killed stores new notes and updates most stored ones,
  // whose stored copies become previous copies until the update is stored.
  for (std::size_t i = 0; i < archive.size(); ++i) {
    if (i % 5 == 4) continue;
    account.update_note(archive[i], [i](evernote::edam::Note& n) {
      n.content = "<en-note>revised " + std::to_string(i) + "</en-note>";
    });
  }
  for (int i = 0; i < 40; ++i) account.add_note(notebook, "new " + std::to_string(i));
  const auto expected = read_contents(reference("expected.db"));

  // How long a whole run takes here, so that the kills land all through it.
  constexpr int kSyncDelayUs = 2000;
  auto t0 = Clock::now();
  {
    const fs::path whole = dir / "whole.db";
    fs::copy_file(backup, whole);
    const KilledRun run =
        run_and_kill(whole, service, token, std::chrono::seconds(120), 0, kSyncDelayUs);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(read_contents(whole), expected);
  }
  const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);

  std::uniform_int_distribution<long> at(0, whole_run.count());
  std::uniform_int_distribution<std::size_t> group_of(2, 30);
  int groups_lost = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const fs::path db = dir / ("killed" + std::to_string(round) + ".db");
    fs::copy_file(backup, db);
    // Half of the kills at a random moment, half while a group of several
    // notes is open.
    const bool at_random = round % 2 == 0;
    const KilledRun run = run_and_kill(
        db, service, token, at_random ? std::chrono::microseconds(at(random)) : whole_run * 2,
        at_random ? 0 : group_of(random), kSyncDelayUs);

    {
      SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
      EXPECT_EQ(conn.execAndGet("pragma integrity_check").getString(), "ok");
    }
    // Nothing that was stored before is lost: each note is read whole, from
    // its new copy or else from its previous one.
    const auto now = readable_notes(db);
    for (const auto& [guid, title] : before) EXPECT_TRUE(now.count(guid)) << title;
    // Nothing committed is lost; the notes of the open group are stored whole
    // or else still scheduled.
    const auto after_kill = read_contents(db);
    std::set<std::string> scheduled;
    for (const auto& row : after_kill.notes) {
      if (!row.raw_note) scheduled.insert(row.guid);
    }
    for (const auto& guid : run.committed) EXPECT_FALSE(scheduled.count(guid)) << guid;
    std::size_t lost = 0;
    for (const auto& guid : run.open_group) lost += scheduled.count(guid);
    if (!run.ended && lost >= 2) ++groups_lost;

    // The next run downloads exactly the notes not yet stored as they are now.
    std::map<std::string, std::optional<std::string>> stored_now;
    for (const auto& row : after_kill.notes) stored_now[row.guid] = row.raw_note;
    std::size_t missing = 0;
    for (const auto& row : expected.notes) missing += stored_now[row.guid] != row.raw_note;

    service.clear_calls();
    resume(db);
    EXPECT_EQ(service.call_count("getNote"), missing);
    EXPECT_EQ(read_contents(db), expected);
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(conn.execAndGet("select count(*) from notes_previous").getInt64(), 0);
  }
  // Groups of several notes were really open when the run was killed.
  EXPECT_GE(groups_lost, 1);
  RecordProperty("groups_lost_at_a_kill", groups_lost);
}

TEST_F(SyncResumeTest, AKillDuringTheChunksNeverLeavesTheUsnAheadOfTheStoredRows) {
  // Many small chunks, committed a few at a time: kills land inside open
  // groups of chunks and between them.
  auto notebook = account.add_notebook("Letters");
  std::map<std::string, std::int64_t> usn_of;  // title -> the note's usn
  for (int i = 0; i < 150; ++i) {
    const std::string title = "letter " + std::to_string(i);
    account.add_note(notebook, title);
    usn_of[title] = account.update_count();
  }
  const auto expected = read_contents(reference("expected.db"));
  constexpr int kChunkSize = 7;
  constexpr int kGroupEntries = 30;  // about four chunks

  std::mt19937 random(37);
  std::uniform_int_distribution<std::size_t> scheduled_at(1, 150);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const fs::path db = make_database("chunks" + std::to_string(round) + ".db");
    const KilledRun run = run_and_kill(db, service, token, std::chrono::seconds(60), 0, 2000,
                                       {kChunkSize, kGroupEntries}, scheduled_at(random));
    ASSERT_FALSE(run.ended);
    {
      SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(conn.execAndGet("pragma integrity_check").getString(), "ok");
    }
    // Every note up to the recorded USN has its row.
    const std::int64_t usn = std::stoll(config_value(db, "USN"));
    std::set<std::string> titles;
    for (const auto& row : read_contents(db).notes) titles.insert(row.title);
    for (const auto& [title, note_usn] : usn_of) {
      if (note_usn <= usn) {
        EXPECT_TRUE(titles.count(title)) << title << " at USN " << usn;
      }
    }
    resume(db);
    EXPECT_EQ(read_contents(db), expected);
  }
}

}  // namespace

// A stop request ends a sync run quickly wherever it is (a service call that
// gets no answer, the pause between network retries, the parallel download)
// and leaves a database that the next run completes to the same contents as
// a run that was never stopped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "tessarch/core/stop_signal.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using synctest::SyncTest;
using testsupport::Fault;
using testsupport::LinkAccess;

// Far longer than any test may take: a call that waits this long has stalled.
constexpr auto kStall = std::chrono::minutes(5);
// "Does not hang": the run must end well within this after the request.
constexpr auto kBound = std::chrono::seconds(10);

class SyncStopTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    auto& owner = service.add_account("owner", "s7");
    auto work = account.add_notebook("Work", "Office");
    auto home = account.add_notebook("Home");
    auto tag = account.add_tag("t");
    for (int i = 0; i < 16; ++i) {
      std::vector<testsupport::FakeResource> res;
      if (i % 5 == 0) res.push_back(synctest::resource(std::string(3000 + i, 'r')));
      account.add_note(i % 2 ? work : home, "note " + std::to_string(i),
                       "<en-note>body " + std::to_string(i) + "</en-note>", res,
                       i % 3 ? std::vector<std::string>{} : std::vector<std::string>{tag});
    }
    auto shared = owner.add_notebook("Team");
    for (int i = 0; i < 4; ++i) owner.add_note(shared, "team " + std::to_string(i));
    account.add_linked_notebook(owner, shared, LinkAccess::shared_notebook, "Team");
    total_notes = 20;

    auto db = make_database("reference.db");
    tessarch::SqliteStorage storage(db);
    run_sync(storage, 4);
    expected = read_contents(db);
    ASSERT_EQ(static_cast<std::int64_t>(expected.notes.size()), total_notes);
    service.clear_calls();
  }

  struct Stopped {
    std::exception_ptr failure;
    std::chrono::steady_clock::duration after_request{};
  };

  // One run on a thread of its own with a stop signal current there; once
  // `ready(signal)` holds, the signal is set. Returns how the run ended and
  // how long it took from the request to the end.
  Stopped run_and_stop(const std::filesystem::path& db,
                       const std::function<bool(const tessarch::StopSignal&)>& ready,
                       int workers = 3) {
    auto signal = std::make_shared<tessarch::StopSignal>();
    Stopped result;
    std::thread run([&] {
      tessarch::StopScope scope(signal);
      try {
        tessarch::SqliteStorage storage(db);
        auto client = make_client(4);
        make_synchronizer(*client, storage, workers)->sync();
      } catch (...) {
        result.failure = std::current_exception();
      }
    });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready(*signal) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ready(*signal)) << "the run never reached the point to stop it at";
    const auto requested = std::chrono::steady_clock::now();
    signal->request_stop();
    run.join();
    result.after_request = std::chrono::steady_clock::now() - requested;
    return result;
  }

  // Whether the scripted fault of `call` has been met.
  bool fault_met(const std::string& call) const {
    for (const auto& c : service.calls(call)) {
      if (!c.fault.empty()) return true;
    }
    return false;
  }

  static void expect_stopped(const Stopped& stopped) {
    EXPECT_LT(stopped.after_request, kBound);
    ASSERT_TRUE(stopped.failure) << "the run ended normally";
    EXPECT_THROW(std::rethrow_exception(stopped.failure), tessarch::OperationStopped);
  }

  // A new run without faults completes the database.
  void expect_next_run_completes(const std::filesystem::path& db) {
    service.clear_faults();
    tessarch::SqliteStorage storage(db);
    run_sync(storage, 4);
    EXPECT_EQ(read_contents(db), expected);
  }

  std::int64_t total_notes = 0;
  synctest::DatabaseContents expected;
};

TEST_F(SyncStopTest, AStopDuringACallThatGetsNoAnswerEndsTheRunAtOnce) {
  struct Case {
    const char* call;
    int successes;
  };
  // The account's state and chunks, the linked notebook's chunks, the access
  // request, a download.
  for (Case c : {Case{"getSyncState", 0}, Case{"getFilteredSyncChunk", 2},
                 Case{"getLinkedNotebookSyncChunk", 0}, Case{"authenticateToSharedNotebook", 0},
                 Case{"getNote", 6}}) {
    SCOPED_TRACE(c.call);
    auto db = make_database(std::string(c.call) + ".db");
    service.clear_faults();
    service.clear_calls();
    service.add_fault_after(c.call, c.successes, Fault::delay_only(kStall));
    testsupport::LogCapture log(spdlog::level::info);

    Stopped stopped = run_and_stop(db, [&](const auto&) { return fault_met(c.call); });
    expect_stopped(stopped);
    // An interruption, not a failure of the service or of a note.
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.rfind("CRITICAL:", 0), std::string::npos) << record;
    }
    EXPECT_FALSE(log.contains("INFO:tessarch.note_synchronizer:Expunged notes: 0"));
    if (std::string(c.call) == "getNote") {
      EXPECT_TRUE(log.contains("WARNING:tessarch.note_synchronizer:Aborting, please wait..."));
    }
    expect_next_run_completes(db);
  }
}

TEST_F(SyncStopTest, AStopDuringThePauseBetweenRetriesEndsTheRunAtOnce) {
  // The client makes 3 attempts; each pause would take a minute.
  options.network_retry_pause = std::chrono::minutes(1);
  for (const char* call : {"getFilteredSyncChunk", "getNote"}) {
    SCOPED_TRACE(call);
    auto db = make_database(std::string(call) + ".db");
    service.clear_faults();
    service.clear_calls();
    service.add_fault(call, Fault::connection_reset());

    Stopped stopped = run_and_stop(db, [&](const tessarch::StopSignal& signal) {
      return fault_met(call) && signal.sleepers() > 0;  // in the pause
    });
    expect_stopped(stopped);
    // The refused call was not made again.
    std::string refused;
    for (const auto& c : service.calls(call)) {
      if (!c.fault.empty()) refused = c.body;
    }
    std::size_t attempts = 0;
    for (const auto& c : service.calls(call)) attempts += c.body == refused ? 1 : 0;
    EXPECT_EQ(attempts, 1u);
    expect_next_run_completes(db);
  }
}

TEST_F(SyncStopTest, AStopDuringTheDownloadKeepsTheStoredNotesAndStartsNoOtherTask) {
  auto db = make_database();
  // Five notes come down; then both download threads wait for answers that
  // do not come.
  service.add_fault_after("getNote", 5, Fault::delay_only(kStall), 100);
  testsupport::LogCapture log;

  Stopped stopped = run_and_stop(
      db,
      [&](const auto&) {
        std::size_t stalled = 0;
        for (const auto& c : service.calls("getNote")) stalled += c.fault.empty() ? 0 : 1;
        return stalled >= 2 && synctest::count_prefix(log, synctest::kNoteStored) == 5;
      },
      /*workers=*/2);
  expect_stopped(stopped);
  EXPECT_TRUE(log.contains("WARNING:tessarch.note_synchronizer:Aborting, please wait..."));
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.rfind("CRITICAL:", 0), std::string::npos) << record;
  }
  // The tasks that had not started made no call.
  EXPECT_EQ(service.call_count("getNote"), 7u);

  // Nothing half-written: the five are stored whole, the rest still scheduled.
  EXPECT_EQ(stored_count(db), 5);
  EXPECT_EQ(scheduled_count(db), total_notes - 5);

  service.clear_calls();
  expect_next_run_completes(db);
  EXPECT_EQ(service.call_count("getNote"), static_cast<std::size_t>(total_notes - 5));
}

TEST_F(SyncStopTest, AStopOrAnAbortWhileNotesWaitToBePackedStoresNothingOfThem) {
  // The packers hold every note they take until the stop or the abort has
  // come; more notes queue behind them.
  std::atomic<bool> hold{true};
  std::atomic<int> waiting{0};
  tessarch::detail::before_pack_hook = [&](const std::string&) {
    ++waiting;
    testsupport::wait_until([&] { return !hold.load(); });
  };
  struct ResetHook {
    ~ResetHook() { tessarch::detail::before_pack_hook = nullptr; }
  } reset_hook;

  enum class End { stop, stop_after_every_download, abort };
  for (const End end : {End::stop, End::stop_after_every_download, End::abort}) {
    const bool abort = end == End::abort;
    SCOPED_TRACE(end == End::abort  ? "abort (a rate limit)"
                 : end == End::stop ? "stop"
                                    : "stop once every note has come down");
    hold = true;
    waiting = 0;
    auto db = make_database(abort ? "abort.db" : end == End::stop ? "stop.db" : "stop-late.db");
    service.clear_faults();
    service.clear_calls();
    testsupport::LogCapture log;
    // Once the run is ended, the packers go on with what they hold.
    std::thread release([&] {
      testsupport::wait_until([&] {
        return log.contains("WARNING:tessarch.note_synchronizer:Aborting, please wait...");
      });
      hold = false;
    });
    if (abort) {
      // A download that meets the rate limit once notes wait to be packed.
      service.on_call([&](const std::string& name) {
        if (name == "getNote" && waiting >= 2) service.add_fault("getNote", Fault::rate_limit(5));
      });
      tessarch::SqliteStorage storage(db);
      auto client = make_client(4);
      EXPECT_THROW(make_synchronizer(*client, storage, 3)->sync(),
                   evernote::edam::EDAMSystemException);
      service.on_call(nullptr);
    } else if (end == End::stop) {
      expect_stopped(run_and_stop(db, [&](const auto&) { return waiting >= 2; }));
    } else {
      // No download is left to fail with the stop: only the sync thread,
      // waiting for packed notes, can see it.
      std::optional<std::chrono::steady_clock::time_point> all_asked;
      expect_stopped(run_and_stop(db, [&](const auto&) {
        if (waiting < 2 || service.call_count("getNote") < static_cast<std::size_t>(total_notes)) {
          return false;
        }
        if (!all_asked) all_asked = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - *all_asked > 300ms;  // the replies are in
      }));
    }
    release.join();
    EXPECT_GE(waiting.load(), 2);

    // Nothing half-written: no note was stored once the first waited to be
    // packed, and nothing of the waiting ones is stored.
    EXPECT_EQ(stored_count(db), 0);
    EXPECT_EQ(scheduled_count(db), total_notes);
    service.clear_calls();
    hold = false;
    expect_next_run_completes(db);
    EXPECT_EQ(service.call_count("getNote"), static_cast<std::size_t>(total_notes));
  }
}

}  // namespace

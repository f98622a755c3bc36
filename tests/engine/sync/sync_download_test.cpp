// The parallel download step against the fake service: slices, the budget in
// a run, undecodable replies, and the abort path (a failed download, a
// database failure while storing).

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "edam/Errors_types.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using synctest::count_prefix;
using synctest::SyncTest;
using testsupport::Fault;
using testsupport::wait_until;

const std::string kName = "tessarch.note_synchronizer";

class SyncDownloadTest : public SyncTest {
 protected:
  // `n` notes "n0".. in one notebook of the account; returns their guids.
  std::vector<std::string> add_notes(int n, const std::string& content = "<en-note>x</en-note>") {
    auto nb = account.add_notebook("Work");
    std::vector<std::string> guids;
    for (int i = 0; i < n; ++i)
      guids.push_back(account.add_note(nb, "n" + std::to_string(i), content));
    return guids;
  }
  std::string title_of(const std::string& guid) { return account.note(guid)->title; }
};

TEST_F(SyncDownloadTest, ThousandAndOneNotesFormTwoSlicesTheSecondAfterTheFirstIsStored) {
  add_notes(1001, "<en-note/>");
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  std::atomic<int> get_notes{0};
  std::atomic<std::int64_t> stored_at_last = -1;
  service.on_call([&](const std::string& name) {
    if (name == "getNote" && ++get_notes == 1001) stored_at_last = stored_count(db);
  });
  auto sync = make_synchronizer(*client, storage);
  sync->sync();
  service.on_call(nullptr);

  EXPECT_EQ(stored_at_last.load(), 1000);
  EXPECT_EQ(stored_count(db), 1001);
  EXPECT_EQ(sync->_count_updated_notes, 1001);
}

TEST_F(SyncDownloadTest, ANoteLargerThanTheBudgetHoldsTheNextDownloadUntilStored) {
  auto nb = account.add_notebook("Work");
  account.add_note(nb, "big", "<en-note/>", {synctest::resource(std::string(3 * 1048576, 'b'))});
  for (int i = 0; i < 4; ++i) account.add_note(nb, "small" + std::to_string(i));
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  // With 1 MB even an encoder is over the budget: every note goes alone.
  auto sync = make_synchronizer(*client, storage, /*workers=*/3, /*budget_mb=*/1);
  auto& budget = sync->note_worker.memory_manager;
  std::atomic<int> started_beside_another{0};
  service.on_call([&](const std::string& name) {
    if (name == "getNote" && budget.notes() != 1) ++started_beside_another;
  });
  sync->sync();
  service.on_call(nullptr);

  EXPECT_EQ(started_beside_another.load(), 0);
  EXPECT_EQ(stored_count(db), 5);
  EXPECT_EQ(budget.memory(), 0);  // the encoders went with the step
  EXPECT_EQ(budget.encoders(), 0u);
}

TEST_F(SyncDownloadTest,
       TheBudgetCountsNotesBeforeTheirDownloadAndTheirEncodersYetRunsThemSideBySide) {
  auto nb = account.add_notebook("Scans");
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10; ++i) {
    std::string bytes(1 << 20, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    account.add_note(nb, "scan" + std::to_string(i), "<en-note/>",
                     {synctest::resource(std::move(bytes))});
  }
  // Where the download learns each note's size: from this run's chunks, from
  // the scheduled rows an earlier pass left (it met the rate limit), or from
  // the service before the download (rows of a release that kept no size).
  enum class Sizes { from_chunks, from_earlier_pass, unknown };
  for (Sizes sizes : {Sizes::from_chunks, Sizes::from_earlier_pass, Sizes::unknown}) {
    SCOPED_TRACE(static_cast<int>(sizes));
    auto db = make_database("db" + std::to_string(static_cast<int>(sizes)));
    tessarch::SqliteStorage storage(db);
    if (sizes != Sizes::from_chunks) {
      service.add_fault("getNote", Fault::rate_limit(0));
      auto first = make_client();
      testsupport::LogCapture quiet(spdlog::level::off);
      EXPECT_THROW(make_synchronizer(*first, storage, 5, 100)->sync(),
                   evernote::edam::EDAMSystemException);
      ASSERT_EQ(scheduled_count(db), 10);
    }
    if (sizes == Sizes::unknown) storage.db->exec("update notes set expected_size=null");
    service.clear_calls();

    auto client = make_client();
    auto sync = make_synchronizer(*client, storage, 5, 100);
    auto& budget = sync->note_worker.memory_manager;
    std::atomic<int> over_budget{0};
    std::atomic<int> counted_short{0};
    std::atomic<std::size_t> most_in_flight{0};
    service.on_call([&](const std::string& name) {
      if (name != "getNote") return;
      const std::size_t notes = budget.notes();
      if (budget.memory() > budget.memory_limit() && notes > 1) ++over_budget;
      // The note being fetched is counted already, at the size its chunk gave
      // (a metadata request at the most its reply may take).
      if (budget.memory() < 2 * (1 << 20) + tessarch::NoteEncoder::memory_for(1 << 20))
        ++counted_short;
      std::size_t seen = most_in_flight.load();
      while (notes > seen && !most_in_flight.compare_exchange_weak(seen, notes)) {
      }
    });
    sync->sync();
    service.on_call(nullptr);

    EXPECT_EQ(over_budget.load(), 0);
    EXPECT_EQ(counted_short.load(), 0);
    EXPECT_GE(most_in_flight.load(), 2u);
    EXPECT_EQ(budget.memory(), 0);
    // Only notes of unknown size are asked for their metadata, once each.
    std::size_t metadata_requests = 0;
    for (const auto& call : service.calls("getNote"))
      metadata_requests += call.arg_value("withContent") == "false";
    EXPECT_EQ(metadata_requests, sizes == Sizes::unknown ? 10u : 0u);
    EXPECT_EQ(service.call_count("getNote"), 10u + metadata_requests);
    for (auto& note : storage.notes().iter_notes(nb)) {
      SCOPED_TRACE(note.title);
      ASSERT_EQ(note.resources.size(), 1u);
      EXPECT_TRUE(note.resources[0].data.body == account.note(note.guid)->resources[0].data.body);
    }
    EXPECT_EQ(stored_count(db), 10);
  }
}

TEST_F(SyncDownloadTest, UndecodableRepliesAreRetriedFiveTimes) {
  struct Case {
    int bad_replies;
    bool fails;
  };
  for (Case c : {Case{1, false}, Case{4, false}, Case{5, true}}) {
    SCOPED_TRACE(c.bad_replies);
    service.clear_faults();
    service.clear_calls();
    auto guid =
        account.add_note(account.add_notebook("nb" + std::to_string(c.bad_replies)), "Plan");
    auto db = make_database("db" + std::to_string(c.bad_replies));
    tessarch::SqliteStorage storage(db);
    storage.config().set_config_value("USN", std::to_string(account.update_count()));
    storage.notes().add_notes_for_sync({*account.note(guid)});
    service.add_fault("getNote", Fault::bad_data(), c.bad_replies);

    auto client = make_client();
    auto sync = make_synchronizer(*client, storage);
    testsupport::LogCapture log(spdlog::level::debug);
    const std::string retry_line = "DEBUG:" + kName +
                                   ":Remote server returned bad data while downloading note [" +
                                   guid + "], retrying...";
    if (c.fails) {
      // That note's own failure: logged, left scheduled, counted at the end.
      try {
        sync->sync();
        FAIL() << "no failure";
      } catch (const tessarch::NotesNotDownloadedError& e) {
        EXPECT_EQ(e.count, 1u);
        try {
          std::rethrow_exception(e.first_failure);
        } catch (const tessarch::NoteDownloadFailedError& first) {
          EXPECT_EQ(std::string(first.what()),
                    "Failed to download note [" + guid + "] after 5 attempts!");
        }
      }
      EXPECT_EQ(log.count("ERROR:" + kName + ":Note 'Plan' [" + guid +
                          "] could not be downloaded: Failed to download note [" + guid +
                          "] after 5 attempts!; it stays scheduled for the next download"),
                1u);
      EXPECT_EQ(count_prefix(log, "CRITICAL:"), 0u);
      EXPECT_EQ(stored_count(db), 0);
      EXPECT_EQ(scheduled_count(db), 1);
      EXPECT_EQ(sync->_count_updated_notes, 0);
      EXPECT_TRUE(log.contains("INFO:" + kName + ":Updated or added notes: 0"));
    } else {
      sync->sync();
      EXPECT_EQ(stored_count(db), 1);
    }
    EXPECT_EQ(log.count(retry_line), static_cast<std::size_t>(c.bad_replies));
    EXPECT_EQ(service.call_count("getNote"),
              static_cast<std::size_t>(std::min(c.bad_replies + 1, 5)));
  }
}

TEST_F(SyncDownloadTest, ARateLimitInOneDownloadAbortsTheStepAfterEveryTaskHasEnded) {
  auto guids = add_notes(40);
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  testsupport::LogCapture log;
  // The failing download (the seventh) is answered only once a note has been
  // stored: no call beyond the fifth is served before that. The pause keeps
  // downloads in flight when the failure comes back.
  std::atomic<int> downloads{0};
  service.on_call([&](const std::string& name) {
    if (name != "getNote") return;
    if (++downloads > 5) wait_until([&] { return count_prefix(log, synctest::kNoteStored) > 0; });
    std::this_thread::sleep_for(40ms);
  });
  service.add_fault_after("getNote", 6, Fault::rate_limit(60));
  auto sync = make_synchronizer(*client, storage, 5);
  try {
    sync->sync();
    FAIL() << "no failure";
  } catch (const evernote::edam::EDAMSystemException& e) {
    EXPECT_EQ(e.errorCode, evernote::edam::EDAMErrorCode::RATE_LIMIT_REACHED);
    EXPECT_EQ(e.rateLimitDuration, 60);
  }
  // Every task had ended when sync returned: nothing is downloaded or added
  // to the budget afterwards.
  const auto calls_at_return = service.call_count("getNote");
  const auto memory_at_return = sync->note_worker.memory_manager.memory();
  std::this_thread::sleep_for(300ms);
  service.on_call(nullptr);
  EXPECT_EQ(service.call_count("getNote"), calls_at_return);
  EXPECT_EQ(sync->note_worker.memory_manager.memory(), memory_at_return);
  // Tasks that had not started made no call.
  EXPECT_LT(calls_at_return, guids.size());
  EXPECT_TRUE(sync->note_worker.stop.load());

  EXPECT_EQ(count_prefix(log, "CRITICAL:"), 1u) << log.text();
  EXPECT_EQ(count_prefix(log, "CRITICAL:" + kName + ":Exception caught while downloading note 'n"),
            1u);
  EXPECT_EQ(log.count("WARNING:" + kName + ":Aborting, please wait..."), 1u);
  EXPECT_EQ(count_prefix(log, "INFO:" + kName + ":Updated or added"), 0u);

  // The notes stored before the failure stay; the rest wait for the next run.
  // (The six downloads before the failing one, and those under way beside it
  // whose notes were packed before its failure was taken.)
  const auto stored = stored_count(db);
  EXPECT_GE(stored, 1);
  EXPECT_LE(stored, 6 + 5);
  EXPECT_EQ(stored + scheduled_count(db), 40);

  // A new synchroniser fetches only what is missing.
  service.clear_calls();
  auto again = make_synchronizer(*client, storage, 5);
  again->sync();
  EXPECT_EQ(stored_count(db), 40);
  EXPECT_EQ(service.call_count("getNote"), static_cast<std::size_t>(40 - stored));
}

TEST_F(SyncDownloadTest, ADatabaseFailureWhileStoringAbortsWithoutTheCriticalLine) {
  add_notes(12);
  auto db = make_database();
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    conn.exec(
        "CREATE TRIGGER fail_store BEFORE INSERT ON notes "
        "WHEN NEW.raw_note IS NOT NULL AND NEW.title = 'n5' "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
  }
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  auto sync = make_synchronizer(*client, storage, 3);
  testsupport::LogCapture log(spdlog::level::info);
  try {
    sync->sync();
    FAIL() << "no failure";
  } catch (const SQLite::Exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("disk on fire"));
  }
  EXPECT_EQ(log.count("WARNING:" + kName + ":Aborting, please wait..."), 1u);
  EXPECT_EQ(count_prefix(log, "CRITICAL:"), 0u) << log.text();
  EXPECT_EQ(stored_count(db) + scheduled_count(db), 12);
  EXPECT_GE(scheduled_count(db), 1);
}

}  // namespace

// The download pool (completion order, failures, shutdown) and the download
// budget, without any service.

#include "tessarch/sync/download_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessarch/storage/note_storage_codec.h"
#include "tessarch/sync/note_synchronizer_budget.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

using namespace std::chrono_literals;
using tessarch::AsCompleted;
using tessarch::DownloadPool;
using tessarch::PoolFuture;
using testsupport::wait_until;

namespace {

// A gate that tasks block on until the test opens it.
class Gate {
 public:
  // The flag is set under the lock but notified after the lock is dropped. Because pass() waits on
  // the flag, a task that reaches pass() after open() has returned goes straight through without
  // needing a notification.
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    c_.notify_all();
  }
  // The predicate form of wait rechecks open_ after every wakeup, so a spurious wakeup never lets
  // a task through a closed gate.
  void pass() {
    std::unique_lock lock(m_);
    c_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool open_ = false;
};

// Three threads let all three tasks block on their gates at once. With fewer threads, the g2 task
// might not start until g0 or g1 ended, and opening g2 first would then hang the test.
TEST(DownloadPool, FuturesAreTakenInOrderOfCompletion) {
  DownloadPool pool(3);
  Gate g0, g1, g2;
  std::vector<PoolFuture<int>> futures;
  futures.push_back(pool.submit([&] {
    g0.pass();
    return 0;
  }));
  futures.push_back(pool.submit([&] {
    g1.pass();
    return 1;
  }));
  futures.push_back(pool.submit([&] {
    g2.pass();
    return 2;
  }));
  // AsCompleted is built while every task is still blocked, so it sees all three as outstanding.
  // next() yields an index into `futures`, not the task's value.
  AsCompleted<int> completed(futures);

  g2.open();
  auto first = completed.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  // The value is still read through the future. Taking an index from AsCompleted leaves that
  // future usable.
  EXPECT_EQ(futures[*first].get(), 2);
  g0.open();
  EXPECT_EQ(completed.next(), 0u);
  g1.open();
  EXPECT_EQ(completed.next(), 1u);
  // Once every index has been handed out, next() reports the end with nullopt instead of blocking.
  EXPECT_EQ(completed.next(), std::nullopt);
}

TEST(DownloadPool, FailureTravelsUnchangedInTheFuture) {
  DownloadPool pool(1);
  struct Special : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The explicit int return type gives the task a result type even though its body only throws.
  auto f = pool.submit([]() -> int { throw Special("boom"); });
  AsCompleted<int> completed(std::vector{f});
  // A task that throws still counts as completed, at index 0.
  ASSERT_EQ(completed.next(), 0u);
  try {
    // The exception comes back out of get() as the derived Special with its message intact, not as
    // a plain runtime_error.
    f.get();
    FAIL() << "no failure";
  } catch (const Special& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

// Twenty 2 ms tasks on two threads leave most of them queued when the pool leaves scope. A final
// count of 20 shows the destructor ran the queued tasks as well as the running ones.
TEST(DownloadPool, ShutdownWaitsForEverySubmittedTask) {
  std::atomic<int> ended{0};
  {
    DownloadPool pool(2);
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(2ms);
        return ++ended;
      });
    }
  }  // the destructor shuts down
  EXPECT_EQ(ended.load(), 20);
}

TEST(DownloadPool, RunsOnTheGivenNumberOfThreads) {
  // A pool asked for zero threads still runs work. Without a thread, get() here would never return
  // 7.
  DownloadPool none(0);  // at least one thread
  EXPECT_EQ(none.submit([] { return 7; }).get(), 7);

  // The first tasks hold their threads until four run at once; no fifth
  // joins them.
  DownloadPool four(4);
  std::mutex m;
  std::condition_variable c;
  int inside = 0;
  int most = 0;
  // Shared deadline: if four tasks never gather, the waiting tasks give up after 30 s instead of
  // hanging, and `most` stays below 4 so the test fails.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::vector<PoolFuture<int>> futures;
  // Sixteen tasks for four threads. Each task records how many are inside at once and holds its
  // thread until `most` reaches 4. A fifth task could only raise `most` to 5 if a fifth thread
  // existed.
  for (int i = 0; i < 16; ++i) {
    futures.push_back(four.submit([&] {
      std::unique_lock lock(m);
      most = std::max(most, ++inside);
      c.notify_all();
      // Once `most` has reached 4, every later task passes this wait at once and leaves.
      c.wait_until(lock, give_up, [&] { return most >= 4; });
      --inside;
      return 0;
    }));
  }
  for (auto& f : futures) f.get();
  EXPECT_EQ(most, 4);
}

// ---- budget -------------------------------------------------------------------

using Claim = tessarch::NoteClientMemoryManager::Claim;
using tessarch::NoteClientMemoryManager;
using tessarch::NoteEncoder;

// Bytes per MiB. The budget takes its limit in MB and memory_limit() reports bytes, so a limit of
// 100 gives 100 * MiB = 104857600.
constexpr std::int64_t MiB = 1048576;

// What a claim's encoder adds to the budget when nothing has been packed yet.
std::int64_t encoder_floor() { return NoteEncoder::memory_for(0); }

// admit runs on its own thread so the test can watch it block. The 0 is admit's second argument.
// budget is captured by reference and must outlive the returned future.
std::future<Claim> admit_later(NoteClientMemoryManager& budget, std::int64_t note_bytes) {
  return std::async(std::launch::async,
                    [&budget, note_bytes] { return budget.admit(note_bytes, 0); });
}

// A zero-length wait_for polls the future without blocking.
bool is_ready(const std::future<Claim>& admission) {
  return admission.wait_for(0ms) == std::future_status::ready;
}

// Each size field matches its body: the content string is 28 characters long and the bodies are
// 5000 and 12 bytes. The two identical resources double the resource bytes.
evernote::edam::Note note_with_bodies() {
  evernote::edam::Note note;
  note.__set_guid("g");
  note.__set_content("<en-note>some text</en-note>");
  note.__set_contentLength(28);
  evernote::edam::Resource resource;
  evernote::edam::Data data;
  data.__set_body(std::string(5000, 'x'));
  data.__set_size(5000);
  resource.__set_data(data);
  evernote::edam::Data recognition;
  recognition.__set_body("<recoIndex/>");
  recognition.__set_size(12);
  resource.__set_recognition(recognition);
  note.__set_resources({resource, resource});
  return note;
}

// The estimate must match the real encoded size in three cases: for a full note, for metadata
// whose bodies are gone but whose sizes remain, and for a note with no sizes at all.
TEST(ExpectedRecordSize, MetadataCountsTheBodiesItLacks) {
  const evernote::edam::Note full = note_with_bodies();
  EXPECT_EQ(tessarch::expected_record_size(full), tessarch::encoded_note_size(full));

  // The metadata of a sync chunk: sizes without bodies.
  evernote::edam::Note metadata = full;
  // Both the isset flag and the string are cleared so the body is absent as Thrift sees it, not
  // merely empty.
  metadata.__isset.content = false;
  metadata.content.clear();
  for (auto& r : metadata.resources) {
    r.data.__isset.body = false;
    r.data.body.clear();
    r.recognition.__isset.body = false;
    r.recognition.body.clear();
  }
  EXPECT_EQ(tessarch::expected_record_size(metadata), tessarch::encoded_note_size(full));

  evernote::edam::Note sizes_unknown;
  sizes_unknown.__set_guid("g");
  EXPECT_EQ(tessarch::expected_record_size(sizes_unknown),
            tessarch::encoded_note_size(sizes_unknown));
}

// Every refused case has exactly one setting at zero or below. Each message must begin with that
// setting's names followed by " must be at least 1". (1, 1) is the smallest pair accepted.
TEST(DownloadSettings, ThreadsAndBudgetsThatCannotWorkAreRefused) {
  struct Case {
    int workers;
    std::int64_t budget_mb;
    std::string names;
  };
  for (const Case& c :
       {Case{0, 256, "max_download_workers (SYNC_MAX_DOWNLOAD_WORKERS)"},
        Case{-3, 256, "max_download_workers (SYNC_MAX_DOWNLOAD_WORKERS)"},
        Case{5, 0, "download_cache_memory_limit (SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT)"},
        Case{5, -256, "download_cache_memory_limit (SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT)"}}) {
    SCOPED_TRACE(c.names);
    try {
      tessarch::check_download_settings(c.workers, c.budget_mb);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      // rfind from position 0 can only match at the very start, so this is a prefix test. The full
      // message is streamed on failure.
      EXPECT_EQ(std::string(e.what()).rfind(c.names + " must be at least 1", 0), 0u) << e.what();
    }
  }
  EXPECT_NO_THROW(tessarch::check_download_settings(1, 1));
}

TEST(DownloadBudget, AdmitsWhatFitsBesideWhatIsHeldAndWaitsForTheRest) {
  NoteClientMemoryManager budget(100);
  ASSERT_EQ(budget.memory_limit(), 100 * MiB);
  Claim first = budget.admit(10 * MiB, 0);
  // An admission books the note's bytes plus one encoder at its empty size.
  EXPECT_EQ(budget.memory(), 10 * MiB + encoder_floor());
  // Exactly what is left fits.
  Claim second = budget.admit(budget.memory_limit() - budget.memory() - encoder_floor(), 0);
  EXPECT_EQ(budget.memory(), budget.memory_limit());
  EXPECT_EQ(budget.notes(), 2u);
  EXPECT_EQ(budget.encoders(), 2u);

  // The budget is exactly full, so even a 1-byte admission has to wait.
  auto third = admit_later(budget, 1);
  // This waits until the third admission is queued or done. The next line tells which, so a
  // wrongly admitted claim fails the test instead of timing out.
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1 || is_ready(third); }));
  EXPECT_FALSE(is_ready(third));
  first.release();  // its encoder packed nothing: it holds nothing while idle
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  Claim admitted = third.get();
  // The waiter takes over the released claim's idle encoder, so the encoder count stays at 2
  // instead of rising to 3.
  EXPECT_EQ(budget.encoders(), 2u);  // the idle one was booked again
  // First's 10 MiB is gone. What remains is second's bytes, the new 1 byte, and two encoders at
  // floor size.
  EXPECT_EQ(budget.memory(), second.bytes() + 1 + 2 * encoder_floor());

  // What a download brings beyond its expectation is counted without waiting.
  admitted.resize(200 * MiB);
  EXPECT_GT(budget.memory(), budget.memory_limit());
}

TEST(DownloadBudget, ANoteLargerThanTheWholeBudgetGoesAlone) {
  NoteClientMemoryManager budget(1);
  // A single note above the whole 1 MB limit is admitted when nothing else is held. Otherwise it
  // could never run.
  Claim big = budget.admit(3 * MiB, 0);  // nothing else held: admitted
  EXPECT_GT(budget.memory(), budget.memory_limit());
  std::vector<std::future<Claim>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(admit_later(budget, 1));
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 3; }));
  // The three waiters are queued but not admitted, so big is the only note held.
  EXPECT_EQ(budget.notes(), 1u);
  big.release();
  // Each of the others is larger than the budget too: one at a time, while
  // the rest still wait.
  auto ready = [&] {
    return std::count_if(waiters.begin(), waiters.end(),
                         [](const auto& w) { return w.valid() && is_ready(w); });
  };
  // left runs 2, 1, 0. In each round exactly one waiter is admitted and `left` still wait, until
  // its release lets the next one in.
  for (std::size_t left = waiters.size(); left-- > 0;) {
    SCOPED_TRACE(left);
    ASSERT_TRUE(wait_until([&] { return budget.notes() == 1 && budget.waiting() == left; }))
        << budget.notes() << " admitted, " << budget.waiting() << " waiting";
    ASSERT_TRUE(wait_until([&] { return ready() > 0; }));
    ASSERT_EQ(ready(), 1);
    auto admitted = std::find_if(waiters.begin(), waiters.end(),
                                 [](const auto& w) { return w.valid() && is_ready(w); });
    // The claim from get() is released straight away, which frees the budget for the next waiter.
    admitted->get().release();
  }
  EXPECT_EQ(budget.notes(), 0u);
}

// Of a 200 MiB limit, 100 MiB plus an encoder is held. The large request needs another 100 MiB
// plus an encoder, which cannot fit, so it queues.
TEST(DownloadBudget, TasksAreAdmittedInTheOrderTheyCame) {
  NoteClientMemoryManager budget(200);
  Claim held = budget.admit(100 * MiB, 0);
  auto large = admit_later(budget, 100 * MiB);
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1 || is_ready(large); }));
  EXPECT_FALSE(is_ready(large));
  // 10 MiB plus an encoder would fit beside `held`. It waits anyway because admission is first
  // come, first served.
  auto small = admit_later(budget, 10 * MiB);  // would fit, but comes second
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 2 || is_ready(small); }));
  EXPECT_FALSE(is_ready(small));
  EXPECT_FALSE(is_ready(large));
  held.release();
  // After the release, 100 MiB and 10 MiB plus two encoders fit together, and both are admitted in
  // arrival order.
  ASSERT_EQ(large.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(small.wait_for(10s), std::future_status::ready);
  Claim a = large.get();
  Claim b = small.get();
  EXPECT_EQ(budget.notes(), 2u);
}

TEST(DownloadBudget, IdleEncodersAreCountedGiveWayAndGoAfterASecond) {
  evernote::edam::Note note = note_with_bodies();
  // packed_encoder is what an encoder reports once it has been set up for one record of this
  // note's size.
  const std::uint64_t record = tessarch::encoded_note_size(note);
  const std::int64_t packed_encoder = NoteEncoder::memory_for(record);

  NoteClientMemoryManager budget(50);
  {
    // No note bytes, only an encoder sized by the record argument.
    Claim one = budget.admit(0, record);
    Claim two = budget.admit(0, record);
    EXPECT_EQ(budget.encoders(), 2u);
    // Each claim's encoder must round-trip the note unchanged.
    EXPECT_EQ(tessarch::unpack_note(tessarch::pack_note(note, one.encoder())), note);
    EXPECT_EQ(tessarch::unpack_note(tessarch::pack_note(note, two.encoder())), note);
  }
  // Both idle, each counted at what it has touched.
  EXPECT_EQ(budget.notes(), 0u);
  // Both claims are released, yet each idle encoder is still counted at its packed size.
  EXPECT_EQ(budget.memory(), 2 * packed_encoder);

  // A note that fits only without the second idle encoder: that one goes, the
  // other is booked again.
  {
    // This is limit - 1.5 packed encoders. With one encoder kept, the total is limit - packed/2,
    // which fits. With both kept it is limit + packed/2, which does not, so one idle encoder is
    // dropped.
    const std::int64_t note_bytes = budget.memory_limit() - packed_encoder - packed_encoder / 2;
    Claim claim = budget.admit(note_bytes, record);
    EXPECT_EQ(budget.encoders(), 1u);
    // The note's bytes plus the one encoder that was reused.
    EXPECT_EQ(budget.memory(), note_bytes + packed_encoder);
    EXPECT_EQ(tessarch::unpack_note(tessarch::pack_note(note, claim.encoder())), note);
  }

  // An encoder idle for more than a second has given its memory back by the
  // next admission, which sets up a new one.
  std::this_thread::sleep_for(1100ms);
  Claim later = budget.admit(1, 0);
  EXPECT_EQ(budget.encoders(), 1u);
  // The old packed encoder is gone. A fresh one is booked at floor size, so memory is 1 + floor.
  EXPECT_EQ(budget.memory(), 1 + encoder_floor());
  later.release();
  // release_encoders drops the idle encoder, bringing both counts to zero.
  budget.release_encoders();
  EXPECT_EQ(budget.encoders(), 0u);
  EXPECT_EQ(budget.memory(), 0);
}

TEST(DownloadBudget, StopReleasesEveryWaiterWithAnEmptyClaim) {
  std::atomic<bool> stop{false};
  // The budget watches this flag. big's 2 MiB in a 1 MB budget keeps the waiter blocked.
  NoteClientMemoryManager budget(1, &stop);
  Claim big = budget.admit(2 * MiB, 0);
  auto waiter = admit_later(budget, 1);
  ASSERT_TRUE(wait_until([&] { return budget.waiting() == 1; }));
  stop = true;
  // The test sets stop and then calls reset_memory, and expects the blocked waiter to return.
  budget.reset_memory();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  // A stopped admission returns an empty claim instead of a booked one.
  EXPECT_TRUE(waiter.get().empty());

  // Once stopped, a full budget no longer holds anyone.
  auto late = admit_later(budget, 1);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(late.get().empty());
}

// The cases are 64 of 256 MiB (25.0%), 1000 MiB of 1 (100000.0%) and 349525333 bytes of 256000 MiB
// (0.13%).
TEST(DownloadBudget, ReportsItsUseInPercentOfTheLimit) {
  struct Case {
    std::int64_t limit_mb;
    std::int64_t memory;
    std::string line;
  };
  for (const Case& c : {Case{256, 64 * MiB, "Memory consumed: 25.0% [LIMIT 256 MB]"},
                        Case{1, 1000 * MiB, "Memory consumed: 100000.0% [LIMIT 1 MB]"},
                        // 0.13020833...%
                        Case{256000, 349525333, "Memory consumed: 0.13% [LIMIT 256000 MB]"}}) {
    SCOPED_TRACE(c.line);
    testsupport::LogCapture log;
    NoteClientMemoryManager budget(c.limit_mb);
    // The encoder floor is subtracted so the claim plus its encoder total exactly c.memory.
    Claim claim = budget.admit(c.memory - encoder_floor(), 0);
    budget.report_memory();
    EXPECT_TRUE(log.contains("DEBUG:tessarch.note_synchronizer:" + c.line)) << log.text();
    claim.release();
    // After the release only an encoder that packed nothing remains, and the report shows 0.0%.
    budget.report_memory();
    EXPECT_TRUE(log.contains("DEBUG:tessarch.note_synchronizer:Memory consumed: 0.0% [LIMIT " +
                             std::to_string(c.limit_mb) + " MB]"))
        << log.text();
  }
}

}  // namespace

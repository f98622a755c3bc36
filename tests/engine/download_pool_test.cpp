// The download pool (completion order, first-failure wait, shutdown) and the
// download budget, without any service.

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessarch/download_pool.h"
#include "tessarch/note_synchronizer_budget.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
using tessarch::AsCompleted;
using tessarch::DownloadPool;
using tessarch::PoolFuture;

namespace {

// A gate that tasks block on until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex before notifying. A task that checks the flag and then starts
  // waiting therefore cannot miss the wake-up. Every blocked task is released, and later pass
  // calls return at once.
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    c_.notify_all();
  }
  // Blocks until open has been called; the predicate makes spurious wake-ups wait again.
  void pass() {
    std::unique_lock lock(m_);
    c_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool open_ = false;
};

// Three threads let all three tasks block at the same time, so the order of completion is set only
// by the order the gates open: 2, then 0, then 1. next yields indexes into futures, and nullopt
// once every index has been handed out.
TEST(DownloadPool, FuturesAreTakenInOrderOfCompletion) {
  DownloadPool pool(3);
  Gate g0, g1, g2;
  std::vector<PoolFuture<int>> futures;
  futures.push_back(pool.submit([&] { g0.pass(); return 0; }));
  futures.push_back(pool.submit([&] { g1.pass(); return 1; }));
  futures.push_back(pool.submit([&] { g2.pass(); return 2; }));
  AsCompleted<int> completed(futures);

  g2.open();
  auto first = completed.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  // A future already reported complete returns its value from get without blocking.
  EXPECT_EQ(futures[*first].get(), 2);
  g0.open();
  EXPECT_EQ(completed.next(), 0u);
  g1.open();
  EXPECT_EQ(completed.next(), 1u);
  EXPECT_EQ(completed.next(), std::nullopt);
}

// The thrown object itself travels in the future, so get rethrows the derived Special type with
// its message. A failed task still counts as completed for AsCompleted.
TEST(DownloadPool, FailureTravelsUnchangedInTheFuture) {
  DownloadPool pool(1);
  struct Special : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  auto f = pool.submit([]() -> int { throw Special("boom"); });
  AsCompleted<int> completed(std::vector{f});
  ASSERT_EQ(completed.next(), 0u);
  try {
    f.get();
    FAIL() << "no failure";
  } catch (const Special& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

// The failing task ends the wait well before the 30 s limit, even though task 0 is still blocked
// on its gate.
TEST(DownloadPool, WaitEndsAtTheFirstFailureOrWhenAllAreDoneOrAtTheTimeOut) {
  DownloadPool pool(3);
  Gate slow;
  std::vector<PoolFuture<int>> futures;
  futures.push_back(pool.submit([&] { slow.pass(); return 0; }));
  futures.push_back(pool.submit([]() -> int { throw std::runtime_error("x"); }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(tessarch::wait_first_failure(futures, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(futures[0].done());

  // No failure and one task still running: the time-out ends the wait.
  std::vector<PoolFuture<int>> running{futures[0]};
  // With no failure and a task still running, the wait returns false at its time-out. Once the
  // last task ends it returns true because all are done, and an empty list counts as all done at
  // once.
  EXPECT_FALSE(tessarch::wait_first_failure(running, 50ms));
  slow.open();
  EXPECT_TRUE(tessarch::wait_first_failure(running, 30s));
  EXPECT_TRUE(tessarch::wait_first_failure(std::vector<PoolFuture<int>>{}, 1ms));
}

// Twenty 2 ms tasks on two threads. Leaving the scope must run every queued task, including those
// not yet started, so the counter reaches 20.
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
  // A requested count of zero is raised to one thread.
  DownloadPool pool(0);  // at least one
  EXPECT_EQ(pool.thread_count(), 1u);
  DownloadPool four(4);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<PoolFuture<int>> futures;
  for (int i = 0; i < 16; ++i) {
    // Each task increments inside and raises most to the highest count it saw, using a
    // compare-exchange loop that retries while another task raced it. The 5 ms sleep keeps tasks
    // overlapping, so the peak shows how many ran at once: at most the four threads, and at least
    // two.
    futures.push_back(four.submit([&] {
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
      return 0;
    }));
  }
  for (auto& f : futures) f.get();
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2);
}

// ---- budget -------------------------------------------------------------------

evernote::edam::Note note_of_size(int content_length, std::vector<int> resource_sizes = {}) {
  // The note's size comes only from contentLength and each resource's data size. Every resource
  // also gets a 1000000-byte recognition blob that the size must ignore. The resource list is set
  // only when sizes are given, so the plain case has no list at all.
  evernote::edam::Note note;
  note.__set_contentLength(content_length);
  std::vector<evernote::edam::Resource> resources;
  for (int size : resource_sizes) {
    evernote::edam::Resource r;
    evernote::edam::Data data;
    data.__set_size(size);
    r.__set_data(data);
    evernote::edam::Data recognition;  // not counted
    recognition.__set_size(1000000);
    r.__set_recognition(recognition);
    resources.push_back(r);
  }
  if (!resource_sizes.empty()) note.__set_resources(resources);
  return note;
}

TEST(NoteSize, IsContentLengthPlusResourceDataSizes) {
  EXPECT_EQ(tessarch::get_note_size(evernote::edam::Note{}), 0);
  EXPECT_EQ(tessarch::get_note_size(note_of_size(120)), 120);
  // 120 + 1000 + 24 = 1144; the recognition data of both resources adds nothing.
  EXPECT_EQ(tessarch::get_note_size(note_of_size(120, {1000, 24})), 1144);
  // A resource without data adds nothing.
  evernote::edam::Note note = note_of_size(5);
  note.__set_resources({evernote::edam::Resource{}});
  EXPECT_EQ(tessarch::get_note_size(note), 5);
}

// The constructor takes megabytes, so 1 gives a limit of 1048576 bytes. Room means memory strictly
// below the limit: 1048575 bytes still leaves room, and one byte more, exactly at the limit, does
// not.
TEST(DownloadBudget, RoomMeansStrictlyBelowTheLimit) {
  tessarch::NoteClientMemoryManager budget(1);  // 1 MB
  EXPECT_EQ(budget.memory_limit(), 1048576);
  EXPECT_TRUE(budget._is_enough_memory());
  budget.add_note_size(note_of_size(1048575));
  EXPECT_TRUE(budget._is_enough_memory());
  budget.add_note_size(note_of_size(1));
  EXPECT_EQ(budget.memory(), 1048576);
  EXPECT_FALSE(budget._is_enough_memory());

  // A task that comes to the budget now waits until a note is stored.
  auto waiter = std::async(std::launch::async, [&] { budget.wait_till_enough_memory(); });
  // After 100 ms the waiter is still blocked. Taking one byte off brings memory below the limit
  // again and releases it.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  budget.sub_note_size(note_of_size(1));
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(budget.memory(), 1048575);
}

// A waiter is only held while memory is not below the limit, so at 0 one note of 3 MB plus 100
// bytes still gets in and pushes memory past the 1 MB limit. All three later waiters then block
// until that note is subtracted, and then all three pass.
TEST(DownloadBudget, ANoteLargerThanTheWholeBudgetHoldsTheOthersUntilStored) {
  tessarch::NoteClientMemoryManager budget(1);
  budget.wait_till_enough_memory();  // memory 0: passes
  auto big = note_of_size(100, {3 * 1048576});
  budget.add_note_size(big);
  EXPECT_GT(budget.memory(), budget.memory_limit());
  std::atomic<int> passed{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      budget.wait_till_enough_memory();
      ++passed;
    }));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passed.load(), 0);
  budget.sub_note_size(big);  // every waiting task is woken
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(passed.load(), 3);
  EXPECT_EQ(budget.memory(), 0);
}

// The optional second argument is a stop flag. Setting it and resetting memory to zero releases
// the blocked waiter.
TEST(DownloadBudget, ResetAndStopReleaseEveryWaiter) {
  std::atomic<bool> stop{false};
  tessarch::NoteClientMemoryManager budget(1, &stop);
  budget.add_note_size(note_of_size(2 * 1048576));
  auto waiter = std::async(std::launch::async, [&] { budget.wait_till_enough_memory(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  stop = true;
  budget.reset_memory();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(budget.memory(), 0);

  // Once stopped, a full budget no longer holds anyone.
  budget.add_note_size(note_of_size(2 * 1048576));
  // Memory is again 2 MB over a 1 MB limit, yet with the flag still set this waiter passes at
  // once.
  auto late = std::async(std::launch::async, [&] { budget.wait_till_enough_memory(); });
  EXPECT_EQ(late.wait_for(10s), std::future_status::ready);
}

// The percentage is of the limit in bytes: 64 MB of 256 MB is 25.0%. After all but one byte is
// subtracted, 1 of 268435456 prints as 0.0%. Adding 1048576/3 = 349525 bytes gives 349526 bytes,
// about 0.13%.
TEST(DownloadBudget, ReportsItsUseInPercentOfTheLimit) {
  testsupport::LogCapture log;
  tessarch::NoteClientMemoryManager budget(256);
  budget.add_note_size(note_of_size(64 * 1048576));
  budget.report_memory();
  EXPECT_TRUE(log.contains("DEBUG:tessarch.note_synchronizer:Memory consumed: 25.0% [LIMIT 256 MB]"))
      << log.text();
  budget.sub_note_size(note_of_size(64 * 1048576 - 1));
  budget.report_memory();
  EXPECT_TRUE(log.contains("DEBUG:tessarch.note_synchronizer:Memory consumed: 0.0% [LIMIT 256 MB]"))
      << log.text();
  budget.add_note_size(note_of_size(1048576 / 3));  // 0.13020833...%
  budget.report_memory();
  EXPECT_TRUE(log.contains("DEBUG:tessarch.note_synchronizer:Memory consumed: 0.13% [LIMIT 256 MB]"))
      << log.text();
}

}  // namespace

/*
 * Worker threads take jobs from one queue guarded by `mutex_` and `cond_`. `enqueue` adds a job
 * and wakes one worker. `shutdown` sets the flag, wakes all workers and joins them, and each
 * worker drains the queue before it exits.
 */
#include "tessarch/sync/download_pool.h"

namespace tessarch {

DownloadPool::DownloadPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    // Joins the threads already started before rethrowing, since destroying a joinable thread
    // terminates the program.
    shutdown();
    throw;
  }
}

DownloadPool::~DownloadPool() { shutdown(); }

void DownloadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) throw std::logic_error("cannot submit to a pool that is shutting down");
    queue_.push_back(std::move(job));
  }
  cond_.notify_one();
}

void DownloadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cond_.wait(lock, [&] { return shutting_down_ || !queue_.empty(); });
      // Drain the queue before leaving: shutdown waits for every task.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();  // never throws: the job stores any failure in its future
  }
}

void DownloadPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  cond_.notify_all();
  // Joined outside the lock so that draining workers can still take `mutex_`.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tessarch

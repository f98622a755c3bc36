#pragma once
// A small fixed-size thread pool whose futures can be taken in the order in
// which their tasks complete, for the synchroniser's note downloads.
//
// Contract:
// - `submit` may be called from one thread (the owner) while the pool runs;
//   tasks run on the pool's own threads in submission order.
// - A `PoolFuture` is a shared handle to one task's result or failure; any
//   thread may wait on it. `get` gives the result or rethrows the failure
//   exactly as the task raised it.
// - `AsCompleted` hands out the positions of a set of futures in the order in
//   which they complete (already completed ones first, in their order); its
//   wait for the next one may be bounded by a deadline.
// - `shutdown` (also run by the destructor) stops taking tasks, lets every
//   submitted task run to its end and joins the threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessarch {

namespace pool_detail {

// Told about completions; shared by the futures it watches.
struct CompletionWaiter {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<std::size_t> completed;  // positions, in completion order
};

// Completion bookkeeping common to every result type.
class StateBase {
 public:
  void wait() const {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return done_; });
  }
  // Registers `waiter` to be told, with `position`, when this task completes;
  // tells it at once when it already has.
  void watch(const std::shared_ptr<CompletionWaiter>& waiter, std::size_t position) {
    bool now;
    {
      std::lock_guard lock(mutex_);
      now = done_;
      if (!now) watchers_.emplace_back(waiter, position);
    }
    if (now) notify(*waiter, position);
  }

 protected:
  ~StateBase() = default;

  // Marks completion (the result or `error` already stored by the caller
  // under `mutex_`) and tells every watcher.
  void finish(std::exception_ptr error) {
    std::vector<std::pair<std::shared_ptr<CompletionWaiter>, std::size_t>> watchers;
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      done_ = true;
      watchers.swap(watchers_);
    }
    cond_.notify_all();
    for (auto& [waiter, position] : watchers) notify(*waiter, position);
  }

  static void notify(CompletionWaiter& waiter, std::size_t position) {
    {
      std::lock_guard lock(waiter.mutex);
      waiter.completed.push_back(position);
    }
    waiter.cond.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool done_ = false;
  std::exception_ptr error_;
  std::vector<std::pair<std::shared_ptr<CompletionWaiter>, std::size_t>> watchers_;
};

template <typename T>
class State final : public StateBase {
 public:
  void set_value(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    finish(nullptr);
  }
  void set_error(std::exception_ptr error) { finish(std::move(error)); }

  // Moves the result out (a result can be taken once) or rethrows the failure.
  T take() {
    wait();
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    if (!value_) throw std::logic_error("result already taken");
    T value = std::move(*value_);
    value_.reset();
    return value;
  }
  std::exception_ptr error() const {
    wait();
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::optional<T> value_;
};

}  // namespace pool_detail

template <typename T>
class PoolFuture {
 public:
  PoolFuture() = default;
  explicit PoolFuture(std::shared_ptr<pool_detail::State<T>> state) : state_(std::move(state)) {}

  // The task's result, moved out; rethrows the task's failure unchanged.
  T get() { return state_->take(); }
  // The task's failure, or null; waits for completion.
  std::exception_ptr exception() const { return state_->error(); }

  const std::shared_ptr<pool_detail::State<T>>& state() const { return state_; }

 private:
  std::shared_ptr<pool_detail::State<T>> state_;
};

// The other end of a PoolFuture, for a result that a chain of tasks (on one
// pool or several) completes: whichever task ends the chain sets it once.
template <typename T>
class PoolPromise {
 public:
  PoolPromise() : state_(std::make_shared<pool_detail::State<T>>()) {}

  PoolFuture<T> future() const { return PoolFuture<T>(state_); }
  void set_value(T value) const { state_->set_value(std::move(value)); }
  void set_error(std::exception_ptr error) const { state_->set_error(std::move(error)); }

 private:
  std::shared_ptr<pool_detail::State<T>> state_;
};

// Positions of `futures` in completion order; each position is given once.
template <typename T>
class AsCompleted {
 public:
  explicit AsCompleted(const std::vector<PoolFuture<T>>& futures)
      : waiter_(std::make_shared<pool_detail::CompletionWaiter>()), remaining_(futures.size()) {
    for (std::size_t i = 0; i < futures.size(); ++i) futures[i].state()->watch(waiter_, i);
  }

  // Waits until a position has completed that has not been given yet, or
  // until `deadline`; false when the deadline came first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    if (remaining_ == 0) return true;
    std::unique_lock lock(waiter_->mutex);
    return waiter_->cond.wait_until(lock, deadline, [&] { return !waiter_->completed.empty(); });
  }

  // The next completed position, blocking until one completes; nullopt when
  // every position has been given.
  std::optional<std::size_t> next() {
    if (remaining_ == 0) return std::nullopt;
    std::unique_lock lock(waiter_->mutex);
    waiter_->cond.wait(lock, [&] { return !waiter_->completed.empty(); });
    std::size_t position = waiter_->completed.front();
    waiter_->completed.pop_front();
    --remaining_;
    return position;
  }

 private:
  std::shared_ptr<pool_detail::CompletionWaiter> waiter_;
  std::size_t remaining_;
};

class DownloadPool {
 public:
  // At least one thread is started, whatever `threads` says.
  explicit DownloadPool(std::size_t threads);
  ~DownloadPool();
  DownloadPool(const DownloadPool&) = delete;
  DownloadPool& operator=(const DownloadPool&) = delete;

  template <typename F>
  auto submit(F&& task) -> PoolFuture<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_void_v<R>, "tasks return a value");
    auto state = std::make_shared<pool_detail::State<R>>();
    // Held by pointer so that move-only tasks fit in std::function.
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
    enqueue([state, fn]() {
      try {
        state->set_value((*fn)());
      } catch (...) {
        state->set_error(std::current_exception());
      }
    });
    return PoolFuture<R>(state);
  }

  // Takes no more tasks, waits for every submitted task to end and joins the
  // threads. Idempotent.
  void shutdown();

 private:
  void enqueue(std::function<void()> job);
  void run();

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> queue_;
  bool shutting_down_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessarch

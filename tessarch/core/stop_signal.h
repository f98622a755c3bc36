#pragma once
// The stop request of one run: set from any thread (a window being closed),
// observed by whatever the run is doing at that moment — a pause between
// retries, a service call in flight, a download task not yet started.
//
// A run makes its signal current on each thread that works for it with a
// StopScope; code deep in the engine asks current_stop_signal() instead of
// having the signal passed through every call. A thread with no current
// signal is never stopped.
//
// Thread-safe. Shared ownership, so that a task still queued when its run
// has ended keeps the signal alive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tessarch/core/stack_trace.h"

namespace tessarch {

// The run was asked to stop and gave up what it was doing. Not a failure of
// the service or of the network: never retried.
class OperationStopped : public std::runtime_error, public TracedFailure {
 public:
  OperationStopped() : std::runtime_error("The operation was stopped") {}
};

class StopSignal {
 public:
  // A signal of its own that is also set when `parent` (if any) is: a part
  // of a run that can be stopped alone (an aborted download) while the run's
  // stop still reaches it.
  static std::shared_ptr<StopSignal> linked_to(const std::shared_ptr<StopSignal>& parent);

  // Sets the request (it stays set), wakes every sleeper and sets the
  // signals linked to this one.
  void request_stop();
  bool stop_requested() const { return stopped_.load(std::memory_order_acquire); }
  // Throws OperationStopped once the request is set.
  void throw_if_stopped() const;
  // Sleeps for `duration` or until the request is set, whichever comes first.
  // True when the whole time passed, false when woken by the request.
  bool sleep_for(std::chrono::milliseconds duration);
  // The threads inside sleep_for now, on this signal or on one linked to it:
  // what shows a watcher that a pause has begun.
  std::size_t sleepers() const;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t sleepers_ = 0;
  std::vector<std::weak_ptr<StopSignal>> linked_;
};

// The signal in force on this thread, or nullptr.
const std::shared_ptr<StopSignal>& current_stop_signal();

// True when this thread has a current signal and its request is set.
bool stop_requested();

// Makes `signal` current on this thread until the scope ends; scopes nest and
// the previous one is back afterwards. Must end on the thread that made it.
class StopScope {
 public:
  explicit StopScope(std::shared_ptr<StopSignal> signal);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::shared_ptr<StopSignal> previous_;
};

}  // namespace tessarch

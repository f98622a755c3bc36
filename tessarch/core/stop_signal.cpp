#include "tessarch/core/stop_signal.h"

#include <utility>

namespace tessarch {

namespace {
std::shared_ptr<StopSignal>& thread_signal() {
  thread_local std::shared_ptr<StopSignal> signal;
  return signal;
}
}  // namespace

void StopSignal::request_stop() {
  {
    // Set under the lock so that a sleeper between its test and its wait
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopped_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

void StopSignal::throw_if_stopped() const {
  if (stop_requested()) throw OperationStopped();
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  const bool woken = wake_.wait_for(lock, duration, [this] { return stop_requested(); });
  --sleepers_;
  return !woken;
}

std::size_t StopSignal::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

const std::shared_ptr<StopSignal>& current_stop_signal() { return thread_signal(); }

bool stop_requested() {
  const auto& signal = thread_signal();
  return signal && signal->stop_requested();
}

StopScope::StopScope(std::shared_ptr<StopSignal> signal)
    : previous_(std::exchange(thread_signal(), std::move(signal))) {}

StopScope::~StopScope() { thread_signal() = std::move(previous_); }

}  // namespace tessarch

/*
 * Keeps the current signal of each thread in a thread_local pointer that StopScope swaps in and
 * back out. Child signals are linked to a parent through weak pointers, so a parent's stop reaches
 * them without keeping them alive.
 */
#include "tessarch/core/stop_signal.h"

#include <utility>

namespace tessarch {

namespace {
std::shared_ptr<StopSignal>& thread_signal() {
  thread_local std::shared_ptr<StopSignal> signal;
  return signal;
}
}  // namespace

std::shared_ptr<StopSignal> StopSignal::linked_to(const std::shared_ptr<StopSignal>& parent) {
  auto signal = std::make_shared<StopSignal>();
  if (!parent) return signal;
  // The parent is tested and the child registered under the parent's lock. A stop either finds the
  // child in linked_, or the child sees the stop here and is stopped outside that lock.
  bool parent_stopped;
  {
    std::lock_guard lock(parent->mutex_);
    parent_stopped = parent->stop_requested();
    if (!parent_stopped) parent->linked_.push_back(signal);
  }
  if (parent_stopped) signal->request_stop();
  return signal;
}

void StopSignal::request_stop() {
  std::vector<std::weak_ptr<StopSignal>> linked;
  {
    // Set under the lock so that a sleeper between its test and its wait
    // cannot miss the wake-up, nor a signal being linked the request.
    std::lock_guard lock(mutex_);
    stopped_.store(true, std::memory_order_release);
    // The list is emptied as it is taken, so each linked signal is reached once. A signal linked
    // after this finds the parent stopped in linked_to.
    linked.swap(linked_);
  }
  wake_.notify_all();
  for (const auto& weak : linked) {
    // Called outside this signal's lock, so no two locks are held at once.
    if (auto signal = weak.lock()) signal->request_stop();
  }
}

void StopSignal::throw_if_stopped() const {
  if (stop_requested()) throw OperationStopped();
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  // The predicate runs under the mutex, so a request already set returns at once. woken is true
  // only when the request ended the wait.
  const bool woken = wake_.wait_for(lock, duration, [this] { return stop_requested(); });
  --sleepers_;
  return !woken;
}

std::size_t StopSignal::sleepers() const {
  std::size_t count;
  std::vector<std::weak_ptr<StopSignal>> linked;
  {
    std::lock_guard lock(mutex_);
    count = sleepers_;
    // Copied so the linked signals are asked after this lock is released.
    linked = linked_;
  }
  for (const auto& weak : linked) {
    if (auto signal = weak.lock()) count += signal->sleepers();
  }
  return count;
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

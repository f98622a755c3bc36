#pragma once
// Waiting for another thread to get somewhere: poll what it makes observable
// until it holds, never sleep a guessed time. The bound only keeps a fault
// from hanging the test; it is no measure of speed.

#include <chrono>
#include <thread>

namespace testsupport {

// Whether `condition()` came to hold within `bound`.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport

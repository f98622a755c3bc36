/*
 * Checks StopSignal: a stop request wakes a thread sleeping on the signal, stays set afterwards,
 * and makes throw_if_stopped throw. It also checks that StopScope makes a signal current only for
 * its own thread, with nested scopes restoring the outer signal when they end.
 */
#include "tessarch/core/stop_signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tessarch::StopScope;
using tessarch::StopSignal;

TEST(StopSignal, RequestWakesASleeperAtOnce) {
  auto signal = std::make_shared<StopSignal>();
  // sleep_for returns true when the full time passed with no stop, and false when a stop cut the
  // sleep short.
  EXPECT_TRUE(signal->sleep_for(1ms));
  std::thread stopper([&] {
    // Waits until the main thread is actually inside sleep_for, so the request lands during the
    // sleep rather than before it.
    testsupport::wait_until([&] { return signal->sleepers() == 1; });
    signal->request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(signal->sleep_for(60s));
  stopper.join();
  // A bound far below the 60 s sleep shows the sleeper was woken rather than timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Stays set: a later sleep returns at once.
  EXPECT_FALSE(signal->sleep_for(60s));
  EXPECT_THROW(signal->throw_if_stopped(), tessarch::OperationStopped);
}

TEST(StopSignal, ScopesNestPerThread) {
  auto outer = std::make_shared<StopSignal>();
  auto inner = std::make_shared<StopSignal>();
  EXPECT_EQ(tessarch::current_stop_signal(), nullptr);
  EXPECT_FALSE(tessarch::stop_requested());
  {
    StopScope a(outer);
    {
      StopScope b(inner);
      EXPECT_EQ(tessarch::current_stop_signal(), inner);
      inner->request_stop();
      EXPECT_TRUE(tessarch::stop_requested());
      // A fresh thread has no scope, so it sees no stop even while this thread's signal is
      // stopped.
      std::thread other([] { EXPECT_FALSE(tessarch::stop_requested()); });
      other.join();
    }
    EXPECT_EQ(tessarch::current_stop_signal(), outer);
    // The outer signal was never stopped, so once the inner scope ends, stop_requested is false
    // again.
    EXPECT_FALSE(tessarch::stop_requested());
  }
  EXPECT_EQ(tessarch::current_stop_signal(), nullptr);
}

}  // namespace

#pragma once
// The process's peak resident memory, for tests that bound what one step may
// allocate. Each test runs in a process of its own (one CTest entry per test),
// so the peak before a step is that of the test's own set-up.

#include <cstdint>

namespace testsupport {

// The highest resident set size of the process so far, in bytes (getrusage).
std::int64_t peak_resident_bytes();

}  // namespace testsupport

#pragma once
// The resident memory of the benchmark's own process, from /proc/self.

#include <cstdint>
#include <string>

namespace bench {

inline constexpr double MiB = 1048576.0;

// A "Vm..." line of /proc/self/status (VmRSS, VmHWM, ...), in bytes; -1 when
// absent.
std::int64_t status_bytes(const std::string& field);

// Makes VmHWM start again from the current resident size; false where the
// system does not allow it (VmHWM is then the peak since start).
bool reset_peak();

}  // namespace bench

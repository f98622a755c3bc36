/*
 * Reads this process's memory counters from /proc/self/status, converting the kB figures to bytes,
 * and resets the peak counter through clear_refs.
 */
#include "bench/bench_memory.h"

#include <cstdlib>
#include <fstream>

namespace bench {

std::int64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace bench

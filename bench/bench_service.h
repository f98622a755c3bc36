#pragma once
// The fake service in a child process of a benchmark, so that the memory
// figures are those of the benchmark's own process alone (the account copy
// and the reply buffers of the service would otherwise count too).

#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/support/fake_service.h"

namespace bench {

class ServiceProcess {
 public:
  // Forks before this process starts any thread; the child sets the service
  // up with `set_up` (its account, its faults) and serves until this object
  // is destroyed. With `report_peak`, the child prints its own peak memory
  // when it ends.
  explicit ServiceProcess(const std::function<void(testsupport::FakeService&)>& set_up,
                          bool report_peak = false);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string host, ca_file, token, username;

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
};

}  // namespace bench

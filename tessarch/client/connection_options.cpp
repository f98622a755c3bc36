/*
 * Fills otherwise default connection options from two environment variables, and makes a copy of
 * the options with the time-outs and the low-speed rate raised to a floor.
 */
#include "tessarch/client/connection_options.h"

#include <algorithm>
#include <cstdlib>

namespace tessarch {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // An unset or empty variable counts as absent, so an empty TESSARCH_SERVICE_HOST keeps the
  // default host.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::chrono::milliseconds at_least_1ms(std::chrono::milliseconds t) {
  // For example, 0 ms or -5 ms becomes 1 ms, while 30 s stays 30 s.
  return std::max(t, std::chrono::milliseconds(1));
}

}  // namespace

ConnectionOptions ConnectionOptions::from_environment() {
  ConnectionOptions options;
  options.service_host = env_value("TESSARCH_SERVICE_HOST");
  if (auto pem = env_value("TESSARCH_EXTRA_CA_FILE")) options.extra_ca_file = *pem;
  return options;
}

ConnectionOptions ConnectionOptions::clamped() const {
  ConnectionOptions options = *this;
  options.connect_timeout = at_least_1ms(connect_timeout);
  // A limit of 0 becomes 1 byte a second.
  options.low_speed_limit = std::max<std::size_t>(low_speed_limit, 1);
  options.low_speed_window = at_least_1ms(low_speed_window);
  return options;
}

}  // namespace tessarch

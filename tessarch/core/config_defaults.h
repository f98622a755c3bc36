#pragma once
// The one process-wide settings object. It holds the engine's defaults; the
// application writes its own values over them at start-up, before any other
// thread reads it. Readers take the current value at the point of use.
//
// Thread-safe; values are integers or texts.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>

namespace tessarch {

class Settings {
 public:
  using Value = std::variant<std::int64_t, std::string>;

  void set(const std::string& name, Value value);
  bool contains(const std::string& name) const;
  // Fail with std::out_of_range when the setting is missing, and with
  // std::bad_variant_access when it holds the other kind of value.
  std::int64_t get_int(const std::string& name) const;
  std::string get_str(const std::string& name) const;

  // Back to the engine's defaults (for tests).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
};

// The shared settings object, holding the engine's defaults at first.
Settings& config_defaults();

}  // namespace tessarch

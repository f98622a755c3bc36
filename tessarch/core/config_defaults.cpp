/*
 * Keeps one mutex-guarded map of named integer or text settings, seeded with the engine defaults
 * by reset on the first use of config_defaults. Each accessor holds the lock for its whole lookup,
 * and get_str returns a copy, so a later set does not change a value already read.
 */
#include "tessarch/core/config_defaults.h"

#include <stdexcept>

namespace tessarch {
namespace {
std::map<std::string, Settings::Value> engine_defaults() {
  return {
      {"NETWORK_ERROR_RETRY_COUNT", std::int64_t{50}},
      {"OAUTH_LOCAL_PORT", std::int64_t{10500}},
      {"OAUTH_HOST", std::string("localhost")},
      {"SYNC_CHUNK_MAX_RESULTS", std::int64_t{200}},
      {"SYNC_MAX_DOWNLOAD_WORKERS", std::int64_t{5}},
      {"SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT", std::int64_t{256}},
      {"DATABASE_NAME", std::string("tessarch.db")},
      {"BACKEND", std::string("evernote")},
  };
}
}  // namespace

void Settings::set(const std::string& name, Value value) {
  std::lock_guard lock(mutex_);
  values_[name] = std::move(value);
}

bool Settings::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return values_.count(name) != 0;
}

std::int64_t Settings::get_int(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) throw std::out_of_range("No setting named " + name);
  return std::get<std::int64_t>(it->second);
}

std::string Settings::get_str(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) throw std::out_of_range("No setting named " + name);
  return std::get<std::string>(it->second);
}

void Settings::reset() {
  std::lock_guard lock(mutex_);
  // Replaces the whole map, so every value the application set is dropped, including names the
  // defaults lack.
  values_ = engine_defaults();
}

Settings& config_defaults() {
  // Allocated once and never deleted, so calls made during static destruction still find it.
  static Settings* settings = [] {
    auto* s = new Settings();
    s->reset();
    return s;
  }();
  return *settings;
}

}  // namespace tessarch

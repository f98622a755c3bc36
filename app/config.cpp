/*
 * Fills the engine's shared settings with the application's paths under the home directory, its
 * fixed name, version, backend and time-out, and the log-upload addresses, which environment
 * variables may override. get_str reads a text setting back from that same object.
 */
#include "app/config.h"

#include <QDir>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "tessarch/core/config_defaults.h"

namespace zettlox::config {
namespace {

// An unset variable and one set to empty text both yield the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value && *value) ? std::string(value) : std::string(fallback);
}

}  // namespace

void apply_settings() {
  auto& settings = tessarch::config_defaults();
  const std::filesystem::path home = QDir::homePath().toStdString();
  const std::filesystem::path datadir = home / "zettlox";

  std::string log_server = env_or("ZETTLOX_LOG_SERVER", DEFAULT_LOG_SERVER);
  while (!log_server.empty() && log_server.back() == '/') log_server.pop_back();

  settings.set(DATADIR, datadir.string());
  settings.set(DATABASE_NAME, (datadir / "evernote.db").string());
  settings.set(LOG_FILE, (datadir / ".log").string());
  settings.set(OUTPUT_DIR, (datadir / "output").string());
  settings.set(BACKEND, std::string("china"));
  settings.set(APP_NAME, std::string("Zettlox"));
  settings.set(VERSION, std::string("1.2.4.1"));
  settings.set(HTTP_TIMEOUT, std::int64_t{5});
  settings.set(SEND_LOG_URL, log_server + "/api/log/");
  settings.set(LOG_REFERER, env_or("ZETTLOX_LOG_REFERER", DEFAULT_LOG_REFERER));
}

std::string get_str(const char* name) { return tessarch::config_defaults().get_str(name); }

}  // namespace zettlox::config

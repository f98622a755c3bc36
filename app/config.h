#pragma once
// The application's own settings. `apply_settings` writes them into the
// engine's shared settings object (tessarch::config_defaults()) at start-up,
// before any other application code reads it; every module reads them from
// there at the point of use, under the names below.
//
// GUI thread only (start-up); readers on any thread.

#include <string>

namespace zettlox::config {

// Names of the settings in tessarch::config_defaults().
inline constexpr const char* DATADIR = "DATADIR";              // text: ~/zettlox
inline constexpr const char* DATABASE_NAME = "DATABASE_NAME";  // text: DATADIR/evernote.db
inline constexpr const char* LOG_FILE = "LOG_FILE";            // text: DATADIR/.log
inline constexpr const char* OUTPUT_DIR = "OUTPUT_DIR";        // text: DATADIR/output
inline constexpr const char* BACKEND = "BACKEND";              // text: "china"
inline constexpr const char* APP_NAME = "APP_NAME";            // text: "Zettlox"
inline constexpr const char* VERSION = "VERSION";              // text: "1.2.4.1"
inline constexpr const char* HTTP_TIMEOUT = "HTTP_TIMEOUT";    // integer seconds: 5
// The upload address (the log server's base address + "/api/log/") and the
// page sent as Referer with an upload. No log server is set up for this
// application yet, so both default to an address that cannot resolve;
// ZETTLOX_LOG_SERVER (the base address) and ZETTLOX_LOG_REFERER override them.
inline constexpr const char* SEND_LOG_URL = "SEND_LOG_URL";
inline constexpr const char* LOG_REFERER = "LOG_REFERER";

inline constexpr const char* DEFAULT_LOG_SERVER = "https://logs.invalid";
inline constexpr const char* DEFAULT_LOG_REFERER = "https://logs.invalid/";

// Writes every setting above, in the order listed, from the current home
// directory (HOME) and environment. May be called again (tests change HOME).
void apply_settings();

// Shorthand for reading a text setting of config_defaults().
std::string get_str(const char* name);

}  // namespace zettlox::config

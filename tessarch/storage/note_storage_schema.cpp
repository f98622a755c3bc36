// The schema of the note database, its version check and the upgrade steps
// that bring an older file up to the current version.

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

#include "tessarch/core/config.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_internal.h"
#include "tessarch/storage/note_storage_previous.h"

namespace tessarch {

// clang-format off
const char* const DB_SCHEMA =
    "CREATE TABLE IF NOT EXISTS notebooks( guid TEXT PRIMARY KEY, name TEXT, stack TEXT );\n"
    "CREATE TABLE IF NOT EXISTS notebooks_linked( guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0 );\n"
    "CREATE TABLE IF NOT EXISTS notes( guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, "
    "raw_note BLOB, expected_size INTEGER );\n"
    "CREATE TABLE IF NOT EXISTS config( name TEXT PRIMARY KEY, value TEXT );\n"
    TESSARCH_NOTES_PREVIOUS_TABLE
    "CREATE INDEX IF NOT EXISTS idx_notes ON notes(notebook_guid, is_active);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS idx_notebooks_linked ON notebooks_linked(guid, notebook_guid);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_raw_null ON notes(guid) WHERE raw_note IS NULL;\n";
// clang-format on

namespace detail {
std::function<void(std::string_view step)> db_upgrade_hook;
}  // namespace detail

using namespace storage_detail;  // the module's own helpers

namespace {

// "5", "+5", " 5\n" and "-1" are decimal integers; "5.0", "five", "" are not.
// Values beyond the range of long long saturate.
std::optional<long long> parse_decimal(const std::string& text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  bool negative = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
  if (b == e) return std::nullopt;
  for (std::size_t i = b; i < e; ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data() + b, text.data() + e, magnitude, 10);
  (void)end;
  if (ec == std::errc::result_out_of_range ||
      magnitude > static_cast<unsigned long long>(LLONG_MAX))
    return negative ? LLONG_MIN : LLONG_MAX;
  long long value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

[[noreturn]] void throw_newer_version(long long version) {
  throw ValueError("Database version " + std::to_string(version) +
                   " is newer than this program supports (" +
                   std::to_string(config::CURRENT_DB_VERSION) +
                   "). Use a newer version of the program to open it.");
}

}  // namespace

void SqliteStorage::check_version(VersionZero on_version_zero) {
  check_thread();
  long long version = 0;
  std::string text;
  bool found = true;
  try {
    text = config().get_config_value("DB_VERSION");
  } catch (const KeyError&) {
    found = false;
  }
  if (found) {
    auto parsed = parse_decimal(text);
    if (!parsed) throw ValueError("Database version '" + text + "' is not a decimal integer.");
    version = *parsed;
  }
  if (version == config::CURRENT_DB_VERSION) return;
  // A later schema may store things this program would drop or misread; the
  // upgrade steps would also overwrite its version. Leave such a file alone.
  if (version > config::CURRENT_DB_VERSION) throw_newer_version(version);
  // The reset drops every note: a reader must not do that to a backup.
  if (version == 0 && on_version_zero == VersionZero::refuse) throw DatabaseResyncRequiredError();
  upgrade_db(static_cast<int>(std::max<long long>(version, INT_MIN)));
}

void SqliteStorage::upgrade_db(int db_version) {
  check_thread();
  if (db_version > config::CURRENT_DB_VERSION) throw_newer_version(db_version);
  SQLite::Database& conn = *db;
  auto done = [](std::string_view step) {
    if (detail::db_upgrade_hook) detail::db_upgrade_hook(step);
  };

  // One transaction: a failure or a kill part-way leaves the old version
  // with all of its rows, and the next check starts over.
  WriteScope scope(conn);
  scope.begin();
  if (db_version == 0) {
    conn.exec("DROP TABLE notebooks;");
    done("drop notebooks");
    conn.exec("DROP TABLE notes;");
    previous_copies::drop_table(conn);
    done("drop notes");
    conn.exec(DB_SCHEMA);
    done("schema");
    // The links stay, but their notes are gone with the notes table: every
    // shared notebook is read again from its start.
    conn.exec("update notebooks_linked set usn=0;");
    done("linked usn");
  }
  if (db_version < 3) {
    conn.exec("CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title COLLATE NOCASE);");
    done("idx_notes_title");
  }
  if (db_version < 4) {
    conn.exec(
        "CREATE TABLE IF NOT EXISTS notebooks_linked( guid TEXT PRIMARY KEY, notebook_guid TEXT, "
        "usn INT DEFAULT 0 );");
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_notebooks_linked ON notebooks_linked(guid, "
        "notebook_guid);");
    done("notebooks_linked");
  }
  if (db_version < 5) {
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_notes_raw_null ON notes(guid) WHERE raw_note IS NULL;");
    previous_copies::make_table(conn);
    done("idx_notes_raw_null");
  }
  config().set_config_value("DB_VERSION", std::to_string(config::CURRENT_DB_VERSION));
  done("DB_VERSION");
  if (db_version == 0) {
    config().set_config_value("USN", "0");
    done("USN");
  }
  scope.commit();
  if (db_version == 0) throw DatabaseResyncRequiredError();
}

}  // namespace tessarch

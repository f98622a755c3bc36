// The note database: the connection, the storage over it with its thread
// check and views, and the settings rows. The schema and its upgrade, the
// notebook and note rows, the lazy reads, the previous copies and the write
// groups each have a file of their own beside this one (note_storage_*.cpp).

#include "tessarch/storage/note_storage.h"

#include <SQLiteCpp/Statement.h>

#include <sstream>
#include <system_error>
#include <thread>

#include "tessarch/storage/note_storage_internal.h"

namespace tessarch {

namespace {

// Deleter of connections opened here; it also records the owning thread, so
// the thread travels with the shared connection into every view.
struct OwnedConnection {
  std::thread::id owner;
  void operator()(SQLite::Database* database) const { delete database; }
};

std::string thread_text(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

}  // namespace

// ---- Connection ----------------------------------------------------------------

std::shared_ptr<SQLite::Database> open_connection(const std::filesystem::path& database_path) {
  std::error_code ec;
  if (std::filesystem::status(database_path, ec).type() == std::filesystem::file_type::not_found)
    throw FileNotFoundError("Database file does not exist.");
  return std::shared_ptr<SQLite::Database>(
      new SQLite::Database(database_path.c_str(), SQLite::OPEN_READWRITE,
                           storage_detail::kBusyTimeoutMs),
      OwnedConnection{std::this_thread::get_id()});
}

// ---- SqliteStorage ---------------------------------------------------------------

SqliteStorage::SqliteStorage(const std::filesystem::path& database)
    : db(open_connection(database)) {}

SqliteStorage::SqliteStorage(std::shared_ptr<SQLite::Database> database) : db(std::move(database)) {
  if (!db) throw std::invalid_argument("SqliteStorage needs an open connection");
}

ConfigStorage SqliteStorage::config() const { return ConfigStorage(db); }
NoteStorage SqliteStorage::notes() const { return NoteStorage(db); }
NoteBookStorage SqliteStorage::notebooks() const { return NoteBookStorage(db); }

void SqliteStorage::check_thread() const {
  const auto* owned = std::get_deleter<OwnedConnection>(db);
  if (owned == nullptr) return;
  auto here = std::this_thread::get_id();
  if (owned->owner != here)
    throw ForeignThreadError("The note database connection was opened in thread " +
                             thread_text(owned->owner) + " and cannot be used in thread " +
                             thread_text(here) + ".");
}

// ---- ConfigStorage ---------------------------------------------------------------

void ConfigStorage::set_config_value(const std::string& name, const std::string& config_value) {
  check_thread();
  storage_detail::write_one(*db, "replace into config(name, value) values (?, ?)",
                            [&](SQLite::Statement& stmt) {
                              stmt.bind(1, name);
                              stmt.bind(2, config_value);
                            });
}

std::string ConfigStorage::get_config_value(const std::string& name) {
  check_thread();
  SQLite::Statement stmt(*db, "select value from config where name=?");
  stmt.bind(1, name);
  if (!stmt.executeStep()) throw KeyError("Config ID " + name + " not found in database!");
  return stmt.getColumn("value").getString();
}

}  // namespace tessarch

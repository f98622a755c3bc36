#pragma once
// Pieces shared by the files of the note database module (note_storage*.cpp):
// its logger, the one transaction scope of a writing operation, and the small
// helpers that bind and write rows. Not for use outside tessarch/storage.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <spdlog/logger.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "edam/Types_types.h"
#include "tessarch/core/logging.h"
#include "tessarch/storage/note_storage_previous.h"

namespace tessarch::storage_detail {

// How long a statement waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

inline std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> logger = logging::get("tessarch.note_storage");
  return logger;
}

// The guarded debug lines are not even formatted unless the level is exactly
// DEBUG.
inline bool exactly_debug() { return logger()->level() == spdlog::level::debug; }

// One transaction scope of a writing operation: a deferred BEGIN before the
// first writing statement, COMMIT at the normal end, ROLLBACK when a failure
// (or the scope's owner) leaves the scope before its commit. Opened while the
// connection has a transaction open already, the scope joins that one and
// leaves it to its owner.
class WriteScope {
 public:
  explicit WriteScope(SQLite::Database& db) : db_(db) {}
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope() {
    if (began_ && !sqlite3_get_autocommit(db_.getHandle())) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
        // The original failure is what the caller needs to see.
      }
    }
  }

  void begin() {
    // Joins a transaction the connection already has open.
    if (began_ || !sqlite3_get_autocommit(db_.getHandle())) return;
    db_.exec("BEGIN");
    began_ = true;
  }

  // A failed COMMIT leaves the scope begun, so that its end rolls back.
  void commit() {
    if (!began_) return;
    db_.exec("COMMIT");
    began_ = false;
  }

 private:
  SQLite::Database& db_;
  bool began_ = false;
};

inline void bind_text(SQLite::Statement& stmt, int index, bool isset, const std::string& value) {
  if (isset)
    stmt.bind(index, value);
  else
    stmt.bind(index);
}

// Runs a prepared statement once with `key` bound as its one parameter and
// readies it for the next key.
inline void exec_for(SQLite::Statement& stmt, const std::string& key) {
  stmt.bind(1, key);
  stmt.exec();
  stmt.reset();
}

// Runs one statement once per item of a list inside one transaction; an empty
// list writes nothing.
template <typename Item, typename Bind>
void write_each(SQLite::Database& db, const char* sql, const std::vector<Item>& items, Bind bind) {
  if (items.empty()) return;
  // The scope outlives the statement: a failed statement is finalised
  // before the rollback.
  WriteScope scope(db);
  SQLite::Statement stmt(db, sql);
  for (const Item& item : items) {
    bind(stmt, item);
    scope.begin();
    stmt.exec();
    stmt.reset();
  }
  scope.commit();
}

// Runs one writing statement as one transaction.
template <typename Bind>
void write_one(SQLite::Database& db, const char* sql, Bind bind) {
  WriteScope scope(db);
  SQLite::Statement stmt(db, sql);
  bind(stmt);
  scope.begin();
  stmt.exec();
  scope.commit();
}

// The column of a scheduled row that holds the record size its metadata
// announced (expected_record_size). Databases made before it lack it until
// the first scheduling adds it; a row written without it (by a release that
// does not know the column, or as a stored note) has it null, since every
// writer replaces whole rows.
bool has_expected_sizes(SQLite::Database& db);
// Call inside the writing transaction: adding a column rewrites no row.
void add_expected_sizes(SQLite::Database& db);

// A stored note must fit in one blob: ValueError before anything is written.
void check_storable(const std::string& packed);

// The statements that store a downloaded note inside a writing transaction:
// its row, then the removal of its previous copy, so that the new copy takes
// the previous one's place in the same transaction. Prepared once for a run
// of notes.
class StoredNoteWriter {
 public:
  explicit StoredNoteWriter(SQLite::Database& db);
  // `packed` by pack_note(note), checked by check_storable.
  void write(const evernote::edam::Note& note, const std::string& packed);

 private:
  SQLite::Statement store_;
  previous_copies::Dropper drop_previous_;
};

}  // namespace tessarch::storage_detail

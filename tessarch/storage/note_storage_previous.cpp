// The previous copies of notes scheduled again: the one place that writes,
// reads and checks the table `notes_previous`.

#include "tessarch/storage/note_storage_previous.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tessarch/storage/note_storage_internal.h"

namespace tessarch::storage_detail::previous_copies {

namespace {

// Pieces in which a stored note is copied, so that a large one is never held
// in memory whole.
constexpr int kBlobPiece = 1 << 20;

using BlobHandle = std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)>;

BlobHandle open_blob(SQLite::Database& db, const char* table, std::int64_t row, bool write) {
  sqlite3_blob* blob = nullptr;
  const int rc =
      sqlite3_blob_open(db.getHandle(), "main", table, "raw_note", row, write ? 1 : 0, &blob);
  BlobHandle handle(blob, sqlite3_blob_close);
  if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
  return handle;
}

// Binds a column's value as it is, of whatever type.
void bind_as_is(SQLite::Statement& stmt, int index, const SQLite::Column& value) {
  switch (value.getType()) {
    case SQLITE_INTEGER:
      stmt.bind(index, value.getInt64());
      break;
    case SQLITE_FLOAT:
      stmt.bind(index, value.getDouble());
      break;
    case SQLITE_TEXT:
      stmt.bind(index, value.getString());
      break;
    case SQLITE_BLOB:
      stmt.bind(index, value.getBlob(), value.getBytes());
      break;
    default:
      stmt.bind(index);
  }
}

// The statements of a Keeper are prepared on the table, so it is made first.
SQLite::Database& with_table(SQLite::Database& db) {
  make_table(db);
  return db;
}

}  // namespace

bool kept(SQLite::Database& db) { return db.tableExists("notes_previous"); }

void make_table(SQLite::Database& db) { db.exec(TESSARCH_NOTES_PREVIOUS_TABLE); }

void drop_table(SQLite::Database& db) { db.exec("DROP TABLE IF EXISTS notes_previous;"); }

std::int64_t count_with(SQLite::Database& db, const std::string& notes_sql,
                        const std::string& previous_sql,
                        const std::function<void(SQLite::Statement&)>& bind) {
  SQLite::Statement stmt(
      db, kept(db) ? "select (" + notes_sql + ") + (" + previous_sql + ")" : notes_sql);
  bind(stmt);
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

std::string union_with(SQLite::Database& db, const std::string& notes_sql, const char* glue,
                       const std::string& previous_sql) {
  return kept(db) ? notes_sql + glue + previous_sql : notes_sql;
}

// ---- Keeper ------------------------------------------------------------------------

Keeper::Keeper(SQLite::Database& db)
    : db_(with_table(db)),
      find_(db,
            "select rowid, title, notebook_guid, is_active, length(raw_note) from notes where "
            "guid=?"),
      // Values, not a select: SQLite would build a zeroblob from a select in
      // memory whole.
      copy_row_(db,
                "replace into notes_previous(guid, title, notebook_guid, is_active, raw_note) "
                "values (?, ?, ?, ?, zeroblob(?))") {}

void Keeper::keep(const std::string& guid) {
  find_.bind(1, guid);
  // length() tells a null from a blob without reading the blob. A note that
  // is scheduled already keeps the previous copy it has.
  if (!find_.executeStep() || find_.getColumn(4).isNull()) {
    find_.reset();
    return;
  }
  const std::int64_t row = find_.getColumn(0).getInt64();
  const std::int64_t size = find_.getColumn(4).getInt64();
  copy_row_.bind(1, guid);
  for (int column = 1; column <= 3; ++column)
    bind_as_is(copy_row_, column + 1, find_.getColumn(column));
  copy_row_.bind(5, static_cast<int64_t>(size));
  find_.reset();
  copy_row_.exec();
  copy_row_.reset();
  const std::int64_t copy = db_.getLastInsertRowid();

  BlobHandle from = open_blob(db_, "notes", row, false);
  BlobHandle to = open_blob(db_, "notes_previous", copy, true);
  buffer_.resize(static_cast<std::size_t>(std::min<std::int64_t>(size, kBlobPiece)));
  for (std::int64_t offset = 0; offset < size; offset += kBlobPiece) {
    const int n = static_cast<int>(std::min<std::int64_t>(kBlobPiece, size - offset));
    int rc = sqlite3_blob_read(from.get(), buffer_.data(), n, static_cast<int>(offset));
    if (rc == SQLITE_OK)
      rc = sqlite3_blob_write(to.get(), buffer_.data(), n, static_cast<int>(offset));
    if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
  }
}

// ---- Dropper -----------------------------------------------------------------------

Dropper::Dropper(SQLite::Database& db) {
  if (kept(db)) drop_.emplace(db, "delete from notes_previous where guid=?");
}

void Dropper::drop(const std::string& guid) {
  if (drop_) exec_for(*drop_, guid);
}

// ---- a notebook's copies -------------------------------------------------------------

void keep_notebook(SQLite::Database& db, const std::string& notebook_guid) {
  std::vector<std::string> stored;
  {
    SQLite::Statement list(db,
                           "select guid from notes where notebook_guid=? and raw_note is not null");
    list.bind(1, notebook_guid);
    while (list.executeStep()) stored.push_back(list.getColumn(0).getString());
  }
  Keeper keeper(db);
  for (const std::string& guid : stored) keeper.keep(guid);
}

void drop_notebook(SQLite::Database& db, const std::string& notebook_guid) {
  if (!kept(db)) return;
  SQLite::Statement previous(
      db,
      "delete from notes_previous where guid in (select guid from notes where notebook_guid=?)");
  exec_for(previous, notebook_guid);
}

void drop_stale(SQLite::Database& db) {
  if (!kept(db)) return;
  write_one(db,
            "delete from notes_previous where guid not in (select guid from notes where raw_note "
            "is null)",
            [](SQLite::Statement&) {});
}

// ---- Reader ------------------------------------------------------------------------

SQLite::Statement* Reader::read_waiting(const std::string& guid, bool& stored) {
  if (!waiting_) {
    if (!kept(db_)) return nullptr;
    // The stored copy first, then the previous copy (column 1 tells which).
    waiting_.emplace(db_,
                     "select raw_note, 0 from notes where guid=?1 union all select raw_note, 1 "
                     "from notes_previous where guid=?1");
  }
  waiting_->reset();
  waiting_->bind(1, guid);
  while (waiting_->executeStep()) {
    if (waiting_->getColumn(0).isNull()) continue;
    stored = waiting_->getColumn(1).getInt() == 0;
    return &*waiting_;
  }
  waiting_->reset();
  return nullptr;
}

SQLite::Statement* Reader::read_previous(const std::string& guid) {
  if (!previous_) {
    // A database without the table has no copy to read; one made since the
    // last look is read from now on.
    if (!kept(db_)) return nullptr;
    previous_.emplace(db_, "select raw_note from notes_previous where guid=?");
  }
  previous_->reset();
  previous_->bind(1, guid);
  if (previous_->executeStep() && !previous_->getColumn(0).isNull()) return &*previous_;
  previous_->reset();
  return nullptr;
}

void Reader::reset() {
  if (waiting_) waiting_->reset();
  if (previous_) previous_->reset();
}

}  // namespace tessarch::storage_detail::previous_copies

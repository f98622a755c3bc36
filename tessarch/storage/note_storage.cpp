// The note database: connection, schema, version check and upgrade, and the
// three views over the rows.

#include "tessarch/storage/note_storage.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <sstream>
#include <system_error>
#include <thread>

#include "tessarch/core/config.h"
#include "tessarch/core/log_util.h"
#include "tessarch/core/logging.h"
#include "tessarch/storage/note_storage_codec.h"

namespace tessarch {

using evernote::edam::LinkedNotebook;
using evernote::edam::Note;
using evernote::edam::Notebook;

// The last stored copy of each note that is scheduled again, with the columns
// of its `notes` row as they were. A table of its own, so that `notes` keeps
// the meaning every release gives it.
#define NOTES_PREVIOUS_TABLE                                                       \
  "CREATE TABLE IF NOT EXISTS notes_previous( guid TEXT PRIMARY KEY, title TEXT, " \
  "notebook_guid TEXT, is_active BOOLEAN, raw_note BLOB );\n"

// clang-format off
const char* const DB_SCHEMA =
    "CREATE TABLE IF NOT EXISTS notebooks( guid TEXT PRIMARY KEY, name TEXT, stack TEXT );\n"
    "CREATE TABLE IF NOT EXISTS notebooks_linked( guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0 );\n"
    "CREATE TABLE IF NOT EXISTS notes( guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, "
    "raw_note BLOB, expected_size INTEGER );\n"
    "CREATE TABLE IF NOT EXISTS config( name TEXT PRIMARY KEY, value TEXT );\n"
    NOTES_PREVIOUS_TABLE
    "CREATE INDEX IF NOT EXISTS idx_notes ON notes(notebook_guid, is_active);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS idx_notebooks_linked ON notebooks_linked(guid, notebook_guid);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_raw_null ON notes(guid) WHERE raw_note IS NULL;\n";
// clang-format on

namespace detail {
std::function<void(std::string_view step)> db_upgrade_hook;
}  // namespace detail

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> logger = logging::get("tessarch.note_storage");
  return logger;
}

// The guarded debug lines are not even formatted unless the level is exactly
// DEBUG.
bool exactly_debug() { return logger()->level() == spdlog::level::debug; }

// Deleter of connections opened here; it also records the owning thread, so
// the thread travels with the shared connection into every view.
struct OwnedConnection {
  std::thread::id owner;
  void operator()(SQLite::Database* database) const { delete database; }
};

// One transaction scope of a writing operation: a deferred BEGIN before the
// first writing statement, COMMIT at the normal end, ROLLBACK when a failure
// leaves the scope.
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

  void commit() {
    if (!began_) return;
    db_.exec("COMMIT");
    began_ = false;
  }

 private:
  SQLite::Database& db_;
  bool began_ = false;
};

void bind_text(SQLite::Statement& stmt, int index, bool isset, const std::string& value) {
  if (isset)
    stmt.bind(index, value);
  else
    stmt.bind(index);
}

Notebook notebook_from_row(SQLite::Statement& stmt) {
  Notebook nb;
  // A null column leaves the field unset.
  if (auto c = stmt.getColumn("guid"); !c.isNull()) nb.__set_guid(c.getString());
  if (auto c = stmt.getColumn("name"); !c.isNull()) nb.__set_name(c.getString());
  if (auto c = stmt.getColumn("stack"); !c.isNull()) nb.__set_stack(c.getString());
  return nb;
}

// `release` may free the blob once it is decompressed (see unpack_note).
void note_from_raw(const SQLite::Column& raw, Note& out, const std::function<void()>& release) {
  if (raw.isNull()) throw ValueError("Cannot read stored note: the row holds no stored note");
  unpack_note(raw.getBlob(), static_cast<std::size_t>(raw.getBytes()), out, release);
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

std::string thread_text(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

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

// ---- expected sizes --------------------------------------------------------------

// The column of a scheduled row that holds the record size its metadata
// announced (expected_record_size). Databases made before it lack it until
// the first scheduling adds it; a row written without it (by a release that
// does not know the column, or as a stored note) has it null, since every
// writer replaces whole rows.
bool has_expected_sizes(SQLite::Database& db) {
  SQLite::Statement stmt(db,
                         "select count(*) from pragma_table_info('notes') where "
                         "name='expected_size'");
  stmt.executeStep();
  return stmt.getColumn(0).getInt() != 0;
}

// Call inside the writing transaction: adding a column rewrites no row.
void add_expected_sizes(SQLite::Database& db) {
  if (!has_expected_sizes(db)) db.exec("ALTER TABLE notes ADD COLUMN expected_size INTEGER");
}

// ---- previous copies ----------------------------------------------------------

// Databases of earlier releases have no such table until a writer needs it.
bool has_previous_copies(SQLite::Database& db) { return db.tableExists("notes_previous"); }

// The rows whose previous copy is read: the note is scheduled (no stored
// copy). `p` is notes_previous, `n` the note's notes row. For the counts and
// listings over the whole database (read once per export) the previous copies
// drive the join (CROSS JOIN keeps that order), so that the stored rows are
// not looked at once more.
#define PREVIOUS_COPIES_IN_USE \
  "notes_previous p cross join notes n on n.guid=p.guid where n.raw_note is null"

// The same for the notebook bound as ?1. Here the notebook's scheduled rows
// lead (CROSS JOIN keeps that order): a scheduled row has neither is_active
// nor a stored note, so idx_notes finds exactly them, and each looks up its
// own previous copy. A notebook's count or listing thus costs as much with
// every note of the account waiting as with none, where reading the previous
// copies first would read all of them for every notebook.
#define PREVIOUS_COPIES_IN_NOTEBOOK                                                    \
  "notes n cross join notes_previous p on p.guid=n.guid where n.notebook_guid=?1 and " \
  "n.is_active is null and n.raw_note is null"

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

// Keeps the stored copy of a note that is about to be scheduled again as its
// previous copy. Call inside the writing transaction, before the note's row is
// replaced; the table must exist.
class PreviousCopyKeeper {
 public:
  explicit PreviousCopyKeeper(SQLite::Database& db)
      : db_(db),
        find_(db,
              "select rowid, title, notebook_guid, is_active, length(raw_note) from notes where "
              "guid=?"),
        // Values, not a select: SQLite would build a zeroblob from a select
        // in memory whole.
        copy_row_(db,
                  "replace into notes_previous(guid, title, notebook_guid, is_active, raw_note) "
                  "values (?, ?, ?, ?, zeroblob(?))") {}

  void keep(const std::string& guid) {
    find_.bind(1, guid);
    // length() tells a null from a blob without reading the blob. A note
    // that is scheduled already keeps the previous copy it has.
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

 private:
  SQLite::Database& db_;
  SQLite::Statement find_;
  SQLite::Statement copy_row_;
  std::string buffer_;
};

// Deletes every note row of an expunged notebook, keeping the stored copies
// as previous copies: a note that the same run schedules again (moved out of
// the notebook, or its shared notebook linked anew) goes on being read from
// it. No reader sees a previous copy while no notes row names the note;
// expunge_stale_previous_copies drops those the run did not schedule again.
// Call inside the writing transaction.
void delete_notes_keeping_copies(SQLite::Database& db, const std::string& notebook_guid) {
  db.exec(NOTES_PREVIOUS_TABLE);
  std::vector<std::string> stored;
  {
    SQLite::Statement list(db,
                           "select guid from notes where notebook_guid=? and raw_note is not null");
    list.bind(1, notebook_guid);
    while (list.executeStep()) stored.push_back(list.getColumn(0).getString());
  }
  PreviousCopyKeeper previous(db);
  for (const std::string& guid : stored) previous.keep(guid);
  SQLite::Statement notes(db, "delete from notes where notebook_guid=?");
  notes.bind(1, notebook_guid);
  notes.exec();
}

// Deletes every note row of a notebook and those notes' previous copies.
void delete_notes_of_notebook(SQLite::Database& db, const std::string& notebook_guid) {
  if (has_previous_copies(db)) {
    SQLite::Statement previous(
        db,
        "delete from notes_previous where guid in (select guid from notes where notebook_guid=?)");
    previous.bind(1, notebook_guid);
    previous.exec();
  }
  SQLite::Statement notes(db, "delete from notes where notebook_guid=?");
  notes.bind(1, notebook_guid);
  notes.exec();
}

// One count over the notes and, where the database has them, the previous
// copies in use; `previous_sql` counts those with the same parameters.
std::int64_t count_with_previous(SQLite::Database& db, const std::string& notes_sql,
                                 const std::string& previous_sql,
                                 const std::function<void(SQLite::Statement&)>& bind) {
  const bool previous = has_previous_copies(db);
  SQLite::Statement stmt(
      db, previous ? "select (" + notes_sql + ") + (" + previous_sql + ")" : notes_sql);
  bind(stmt);
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

[[noreturn]] void throw_newer_version(long long version) {
  throw ValueError("Database version " + std::to_string(version) +
                   " is newer than this program supports (" +
                   std::to_string(config::CURRENT_DB_VERSION) +
                   "). Use a newer version of the program to open it.");
}

}  // namespace

namespace {

// A string field the binary protocol writes: type, id, length, bytes.
constexpr std::uint64_t kStringFieldHeader = 1 + 2 + 4;

void add_missing_body(std::uint64_t& size, const evernote::edam::Data& data) {
  if (!data.__isset.body && data.__isset.size && data.size > 0)
    size += kStringFieldHeader + static_cast<std::uint64_t>(data.size);
}

}  // namespace

std::uint64_t expected_record_size(const Note& note) {
  std::uint64_t size = encoded_note_size(note);
  if (!note.__isset.content && note.__isset.contentLength && note.contentLength > 0)
    size += kStringFieldHeader + static_cast<std::uint64_t>(note.contentLength);
  if (note.__isset.resources) {
    for (const auto& resource : note.resources) {
      if (resource.__isset.data) add_missing_body(size, resource.data);
      if (resource.__isset.recognition) add_missing_body(size, resource.recognition);
      if (resource.__isset.alternateData) add_missing_body(size, resource.alternateData);
    }
  }
  return size;
}

// ---- Connection ----------------------------------------------------------------

std::shared_ptr<SQLite::Database> open_connection(const std::filesystem::path& database_path) {
  std::error_code ec;
  if (std::filesystem::status(database_path, ec).type() == std::filesystem::file_type::not_found)
    throw FileNotFoundError("Database file does not exist.");
  return std::shared_ptr<SQLite::Database>(
      new SQLite::Database(database_path.c_str(), SQLite::OPEN_READWRITE, kBusyTimeoutMs),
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
    conn.exec("DROP TABLE IF EXISTS notes_previous;");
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
    conn.exec(NOTES_PREVIOUS_TABLE);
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

// ---- NoteBookStorage ---------------------------------------------------------------

void NoteBookStorage::add_notebooks(const std::vector<Notebook>& notebooks) {
  check_thread();
  if (exactly_debug()) {
    for (const Notebook& nb : notebooks)
      logger()->debug("Adding/updating notebook {}", log_format_notebook(nb));
  }
  write_each(*db, "replace into notebooks(guid, name, stack) values (?, ?, ?)", notebooks,
             [](SQLite::Statement& stmt, const Notebook& nb) {
               bind_text(stmt, 1, nb.__isset.guid, nb.guid);
               bind_text(stmt, 2, nb.__isset.name, nb.name);
               bind_text(stmt, 3, nb.__isset.stack, nb.stack);
             });
}

NotebookSequence NoteBookStorage::iter_notebooks() {
  check_thread();

  class Source : public NotebookSequence::Source {
   public:
    explicit Source(NoteBookStorage view) : view_(std::move(view)) {}
    bool next(Notebook& out) override {
      view_.check_thread();
      if (!stmt_) stmt_.emplace(*view_.db, "select guid, name, stack from notebooks");
      if (!stmt_->executeStep()) return false;
      out = notebook_from_row(*stmt_);
      return true;
    }

   private:
    NoteBookStorage view_;  // declared first: the statement goes before the connection
    std::optional<SQLite::Statement> stmt_;
  };
  return NotebookSequence(std::make_unique<Source>(*this));
}

std::int64_t NoteBookStorage::get_notebook_notes_count(const std::string& notebook_guid) {
  check_thread();
  return count_with_previous(
      *db, "select COUNT(guid) from notes where notebook_guid=?1 and is_active=1",
      "select COUNT(p.guid) from " PREVIOUS_COPIES_IN_NOTEBOOK " and p.is_active=1",
      [&](SQLite::Statement& stmt) { stmt.bind(1, notebook_guid); });
}

std::vector<std::string> NoteBookStorage::get_missing_notebook_guids() {
  check_thread();
  // NOT EXISTS rather than NOT IN: a notebook row without guid would make
  // NOT IN match nothing.
  std::string sql =
      "select notebook_guid from notes where is_active=1 and notebook_guid is not null and not "
      "exists (select 1 from notebooks b where b.guid=notes.notebook_guid)";
  if (has_previous_copies(*db)) {
    sql += " union select n.notebook_guid from " PREVIOUS_COPIES_IN_USE
           " and p.is_active=1 and n.notebook_guid is not null and not exists (select 1 from "
           "notebooks b where b.guid=n.notebook_guid)";
  }
  SQLite::Statement stmt(*db, sql);
  std::vector<std::string> guids;
  while (stmt.executeStep()) guids.push_back(stmt.getColumn(0).getString());
  std::sort(guids.begin(), guids.end());
  guids.erase(std::unique(guids.begin(), guids.end()), guids.end());
  return guids;
}

void NoteBookStorage::expunge_notebooks(const std::vector<std::string>& guids) {
  check_thread();
  if (guids.empty()) return;
  // Notes whose notebook is gone would be counted but never exported, and a
  // scheduled one would be looked for on the service at every run.
  WriteScope scope(*db);
  scope.begin();
  SQLite::Statement stmt(*db, "delete from notebooks where guid=?");
  for (const std::string& guid : guids) {
    delete_notes_keeping_copies(*db, guid);
    stmt.bind(1, guid);
    stmt.exec();
    stmt.reset();
  }
  scope.commit();
}

void NoteBookStorage::add_linked_notebook(const LinkedNotebook& l_notebook,
                                          const Notebook& notebook) {
  check_thread();
  if (exactly_debug()) {
    logger()->debug("Adding/updating linked notebook '{}' [{}] -> [{}]", l_notebook.shareName,
                    l_notebook.guid, notebook.guid);
  }
  write_one(*db, "replace into notebooks_linked(guid, notebook_guid) values (?, ?)",
            [&](SQLite::Statement& stmt) {
              bind_text(stmt, 1, l_notebook.__isset.guid, l_notebook.guid);
              bind_text(stmt, 2, notebook.__isset.guid, notebook.guid);
            });
}

Notebook NoteBookStorage::get_notebook_by_linked_guid(const std::string& l_notebook_guid) {
  check_thread();
  SQLite::Statement stmt(
      *db,
      "select notebooks.guid, notebooks.name, notebooks.stack from notebooks_linked join "
      "notebooks on notebooks.guid=notebooks_linked.notebook_guid where notebooks_linked.guid=?");
  stmt.bind(1, l_notebook_guid);
  if (!stmt.executeStep())
    throw ValueError("No local notebooks found for linked notebook " + l_notebook_guid);
  return notebook_from_row(stmt);
}

std::int64_t NoteBookStorage::get_linked_notebook_usn(const std::string& l_notebook_guid) {
  check_thread();
  SQLite::Statement stmt(*db, "select usn from notebooks_linked where guid=?");
  stmt.bind(1, l_notebook_guid);
  if (!stmt.executeStep()) return 0;
  return stmt.getColumn("usn").getInt64();
}

void NoteBookStorage::set_linked_notebook_usn(const std::string& l_notebook_guid,
                                              std::int64_t usn) {
  check_thread();
  write_one(*db, "update notebooks_linked set usn=? where guid=?", [&](SQLite::Statement& stmt) {
    stmt.bind(1, static_cast<int64_t>(usn));
    stmt.bind(2, l_notebook_guid);
  });
}

void NoteBookStorage::expunge_linked_notebooks(const std::vector<std::string>& guids) {
  check_thread();
  write_each(*db, "delete from notebooks_linked where guid=?", guids,
             [](SQLite::Statement& stmt, const std::string& guid) { stmt.bind(1, guid); });
}

// ---- NoteStorage -----------------------------------------------------------------

void NoteStorage::add_notes_for_sync(const std::vector<Note>& notes) {
  check_thread();
  if (exactly_debug()) {
    for (const Note& note : notes)
      logger()->debug("Scheduling note for sync {}", log_format_note(note));
  }
  if (notes.empty()) return;
  WriteScope scope(*db);
  scope.begin();
  db->exec(NOTES_PREVIOUS_TABLE);
  add_expected_sizes(*db);
  PreviousCopyKeeper previous(*db);
  SQLite::Statement stmt(
      *db, "replace into notes(guid, title, notebook_guid, expected_size) values (?, ?, ?, ?)");
  for (const Note& note : notes) {
    if (note.__isset.guid) previous.keep(note.guid);
    bind_text(stmt, 1, note.__isset.guid, note.guid);
    bind_text(stmt, 2, note.__isset.title, note.title);
    bind_text(stmt, 3, note.__isset.notebookGuid, note.notebookGuid);
    stmt.bind(4, static_cast<int64_t>(std::min<std::uint64_t>(expected_record_size(note),
                                                              std::uint64_t{INT64_MAX})));
    stmt.exec();
    stmt.reset();
  }
  scope.commit();
}

namespace {

void check_storable(const std::string& packed) {
  if (packed.size() > static_cast<std::size_t>(INT_MAX))
    throw ValueError("Stored note too large for the database");
}

// The statements that store a downloaded note inside a writing transaction:
// its row, then (where the database keeps previous copies) the removal of its
// previous copy, so that the new copy takes the previous one's place in the
// same transaction. Prepared once for a run of notes.
class StoredNoteWriter {
 public:
  explicit StoredNoteWriter(SQLite::Database& db)
      : store_(db,
               "replace into notes(guid, title, notebook_guid, is_active, raw_note) values (?, ?, "
               "?, ?, ?)") {
    if (has_previous_copies(db))
      drop_previous_.emplace(db, "delete from notes_previous where guid=?");
  }

  void write(const Note& note, const std::string& packed) {
    bind_text(store_, 1, note.__isset.guid, note.guid);
    bind_text(store_, 2, note.__isset.title, note.title);
    bind_text(store_, 3, note.__isset.notebookGuid, note.notebookGuid);
    if (note.__isset.active)
      store_.bind(4, note.active ? 1 : 0);
    else
      store_.bind(4);
    // `packed` outlives the statement's execution, so SQLite need not copy
    // the blob.
    store_.bindNoCopy(5, packed.data(), static_cast<int>(packed.size()));
    store_.exec();
    store_.reset();
    store_.clearBindings();
    if (drop_previous_) {
      bind_text(*drop_previous_, 1, note.__isset.guid, note.guid);
      drop_previous_->exec();
      drop_previous_->reset();
    }
  }

 private:
  SQLite::Statement store_;
  std::optional<SQLite::Statement> drop_previous_;
};

void write_stored_note(SQLite::Database& db, const Note& note, const std::string& packed) {
  check_storable(packed);
  WriteScope scope(db);
  StoredNoteWriter writer(db);
  scope.begin();
  writer.write(note, packed);
  scope.commit();
}

}  // namespace

void NoteStorage::add_note(const Note& note) {
  check_thread();
  if (exactly_debug()) logger()->debug("Adding/updating note {}", log_format_note(note));
  const std::string packed = pack_note(note);
  write_stored_note(*db, note, packed);
  logger()->debug("Added note [{}]", note.guid);
}

void NoteStorage::add_packed_note(const Note& note, const std::string& packed) {
  check_thread();
  if (exactly_debug()) logger()->debug("Adding/updating note {}", log_format_note(note));
  write_stored_note(*db, note, packed);
  logger()->debug("Added note [{}]", note.guid);
}

// ---- WriteGroup ----------------------------------------------------------------------

WriteGroup::WriteGroup(const SqliteStorage& storage, NoteGroupLimits limits)
    : storage_(storage.db), limits_(limits) {}

WriteGroup::~WriteGroup() {
  try {
    commit();
  } catch (...) {
    // Rolled back by commit: the next run writes the group's rows again.
  }
}

void WriteGroup::open() {
  if (open_) return;
  storage_.check_thread();
  SQLite::Database& db = *storage_.db;
  began_ = sqlite3_get_autocommit(db.getHandle()) != 0;
  if (began_) db.exec("BEGIN");
  open_ = true;
  opened_ = std::chrono::steady_clock::now();
  items_ = 0;
}

bool WriteGroup::count(std::size_t items) {
  items_ += items;
  return items_ >= limits_.notes || std::chrono::steady_clock::now() >= opened_ + limits_.age;
}

void WriteGroup::add(std::size_t items, const std::function<void()>& write) {
  open();
  try {
    write();
  } catch (...) {
    // A write that failed may have left its rows half-written: nothing of
    // the group is kept.
    roll_back();
    throw;
  }
  if (count(items)) commit();
}

void WriteGroup::commit() {
  if (!open_) return;
  storage_.check_thread();
  if (began_) {
    try {
      storage_.db->exec("COMMIT");
    } catch (...) {
      roll_back();
      throw;
    }
  }
  open_ = began_ = false;
  items_ = 0;
}

void WriteGroup::roll_back() {
  if (open_ && began_ && !sqlite3_get_autocommit(storage_.db->getHandle())) {
    try {
      storage_.db->exec("ROLLBACK");
    } catch (...) {
      // The failure that ended the group is what the caller needs to see.
    }
  }
  open_ = began_ = false;
  items_ = 0;
}

std::optional<std::chrono::steady_clock::time_point> WriteGroup::due() const {
  if (!open_) return std::nullopt;
  return opened_ + limits_.age;
}

// ---- PageCacheScope ------------------------------------------------------------------

PageCacheScope::PageCacheScope(const SqliteStorage& storage, std::int64_t kib)
    : storage_(storage.db) {
  storage_.check_thread();
  previous_ = storage_.db->execAndGet("PRAGMA cache_size").getInt64();
  // A negative size is in KiB; a positive one in pages.
  storage_.db->exec("PRAGMA cache_size=" + std::to_string(-kib));
}

PageCacheScope::~PageCacheScope() {
  try {
    storage_.db->exec("PRAGMA cache_size=" + std::to_string(previous_));
  } catch (...) {
    // The cache keeps the larger size until the connection closes.
  }
}

// ---- NoteWriteGroup ----------------------------------------------------------------

struct NoteWriteGroup::Impl {
  Impl(const NoteStorage& storage, NoteGroupLimits group_limits)
      : view(storage), group(storage, group_limits) {}

  // Ends the open group without its notes; they stay scheduled.
  void roll_back() {
    writer.reset();
    group.roll_back();
    guids.clear();
  }

  NoteStorage view;  // declared first: the statements go before the connection
  WriteGroup group;
  std::optional<StoredNoteWriter> writer;
  std::vector<std::string> guids;  // of the notes written into the open group
};

NoteWriteGroup::NoteWriteGroup(const NoteStorage& storage, NoteGroupLimits limits)
    : impl_(std::make_unique<Impl>(storage, limits)) {}

NoteWriteGroup::~NoteWriteGroup() {
  try {
    commit();
  } catch (...) {
    // Rolled back by commit: the group's notes stay scheduled for the next run.
  }
}

void NoteWriteGroup::add_packed_note(const Note& note, const std::string& packed) {
  Impl& g = *impl_;
  g.view.check_thread();
  if (exactly_debug()) logger()->debug("Adding/updating note {}", log_format_note(note));
  check_storable(packed);
  try {
    if (!g.writer) {
      g.group.open();
      g.writer.emplace(*g.view.db);
    }
    g.writer->write(note, packed);
  } catch (...) {
    // A statement that failed may have left its note half-written: nothing
    // of the group is kept.
    g.roll_back();
    throw;
  }
  g.guids.push_back(note.guid);
  if (g.group.count(1)) commit();
}

void NoteWriteGroup::commit() {
  Impl& g = *impl_;
  if (!g.writer) return;
  g.view.check_thread();
  g.writer.reset();
  try {
    g.group.commit();
  } catch (...) {
    g.roll_back();
    throw;
  }
  for (const std::string& guid : g.guids) logger()->debug("Added note [{}]", guid);
  g.guids.clear();
}

std::optional<std::chrono::steady_clock::time_point> NoteWriteGroup::due() const {
  return impl_->group.due();
}

std::size_t NoteWriteGroup::size() const { return impl_->guids.size(); }

namespace {

// (title, guid) of listed notes.
using ListedNotes = std::vector<std::pair<std::string, std::string>>;

void append_listed(SQLite::Statement& stmt, ListedNotes& rows) {
  while (stmt.executeStep())
    rows.emplace_back(stmt.getColumn("title").getString(), stmt.getColumn("guid").getString());
}

// The notebook's active notes, previous copies included, sorted by title
// (stable, code-point order).
ListedNotes list_active_notes(SQLite::Database& db, const std::string& notebook_guid) {
  ListedNotes rows;
  {
    SQLite::Statement stmt(db,
                           "select guid, title from notes where notebook_guid=? and is_active=1");
    stmt.bind(1, notebook_guid);
    append_listed(stmt, rows);
  }
  if (has_previous_copies(db)) {
    SQLite::Statement stmt(
        db, "select p.guid as guid, p.title as title from " PREVIOUS_COPIES_IN_NOTEBOOK
            " and p.is_active=1");
    stmt.bind(1, notebook_guid);
    append_listed(stmt, rows);
  }
  // std::string compares as unsigned bytes: UTF-8 code-point order. A title
  // that is null sorts as empty text.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

// The notes in the trash, previous copies included, by title under NOCASE.
ListedNotes list_trashed_notes(SQLite::Database& db) {
  std::string sql = "select guid, title from notes where is_active=0";
  if (has_previous_copies(db))
    sql += " union all select p.guid, p.title from " PREVIOUS_COPIES_IN_USE " and p.is_active=0";
  SQLite::Statement stmt(db, sql + " order by title COLLATE NOCASE");
  ListedNotes rows;
  append_listed(stmt, rows);
  return rows;
}

// Decodes one stored note into `out`. A blob that does not decode goes to the
// handler when there is one (false: skip the note), else fails. `reset`
// resets the row's statement, which frees the blob before the record is read.
bool decode_stored(const SQLite::Column& raw, const std::string& guid, const std::string& title,
                   const UnreadableNoteHandler& on_unreadable, Note& out,
                   SQLite::Statement& reset) {
  try {
    // A fresh record, so that one that failed half-way leaves nothing behind;
    // swapped in, since an assignment would copy the whole note.
    Note note;
    note_from_raw(raw, note, [&reset] { reset.reset(); });
    using std::swap;
    swap(out, note);
    return true;
  } catch (const ValueError& e) {
    if (!on_unreadable) throw;
    on_unreadable(guid, title, e);
    return false;
  }
}

// Hands out listed notes one at a time, each from its stored copy or else
// from its previous copy. Only the statement of the note being held is open.
class ListedNoteSource : public NoteSequence::Source {
 public:
  using Lister = std::function<ListedNotes(SQLite::Database&)>;

  ListedNoteSource(NoteStorage view, Lister list, UnreadableNoteHandler on_unreadable,
                   PreviousCopyHandler on_previous)
      : view_(std::move(view)),
        list_(std::move(list)),
        on_unreadable_(std::move(on_unreadable)),
        on_previous_(std::move(on_previous)) {}

  bool next(Note& out) override {
    view_.check_thread();
    for (;;) {
      // The previous note's scope ends when the next one is asked for.
      if (read_) read_->reset();
      if (!listed_) {
        rows_ = list_(*view_.db);
        listed_ = true;
      }
      if (pos_ == rows_.size()) {
        read_.reset();
        return false;
      }
      const auto& [title, guid] = rows_[pos_++];
      // One statement reads the stored copy and, after it, the previous copy
      // (column 1 tells which): a note waiting for its update costs one read,
      // as a stored note does.
      if (!read_) {
        read_.emplace(*view_.db, has_previous_copies(*view_.db)
                                     ? "select raw_note, 0 from notes where guid=?1 union all "
                                       "select raw_note, 1 from notes_previous where guid=?1"
                                     : "select raw_note, 0 from notes where guid=?1");
      }
      read_->bind(1, guid);
      bool found = false;
      while (!found && read_->executeStep()) found = !read_->getColumn(0).isNull();
      if (!found) throw KeyError("Note [" + guid + "] is no longer stored in the database");
      // A scheduled note: its previous copy stands in until the new one is
      // stored.
      const bool stored = read_->getColumn(1).getInt() == 0;
      if (decode_stored(read_->getColumn(0), guid, title, on_unreadable_, out, *read_)) {
        if (!stored && on_previous_) on_previous_(out);
        return true;
      }
    }
  }

 private:
  NoteStorage view_;  // declared first: the statements go before the connection
  Lister list_;
  UnreadableNoteHandler on_unreadable_;
  PreviousCopyHandler on_previous_;
  bool listed_ = false;
  ListedNotes rows_;
  std::size_t pos_ = 0;
  std::optional<SQLite::Statement> read_;
};

}  // namespace

std::vector<std::string> NoteStorage::_get_notes_by_notebook(const std::string& notebook_guid) {
  check_thread();
  std::vector<std::string> guids;
  for (auto& row : list_active_notes(*db, notebook_guid)) guids.push_back(std::move(row.second));
  return guids;
}

NoteSequence NoteStorage::iter_notes(const std::string& notebook_guid,
                                     UnreadableNoteHandler on_unreadable,
                                     PreviousCopyHandler on_previous) {
  check_thread();
  return NoteSequence(std::make_unique<ListedNoteSource>(
      *this,
      [notebook_guid](SQLite::Database& conn) { return list_active_notes(conn, notebook_guid); },
      std::move(on_unreadable), std::move(on_previous)));
}

NoteSequence NoteStorage::iter_notes_trash(UnreadableNoteHandler on_unreadable,
                                           PreviousCopyHandler on_previous) {
  check_thread();
  return NoteSequence(std::make_unique<ListedNoteSource>(
      *this, list_trashed_notes, std::move(on_unreadable), std::move(on_previous)));
}

std::vector<NoteForSync> NoteStorage::get_notes_for_sync() {
  check_thread();
  SQLite::Statement stmt(
      *db, std::string("select notes.guid, title, notebooks_linked.guid as l_notebook, ") +
               (has_expected_sizes(*db) ? "expected_size" : "null") +
               " as expected_size from notes left join notebooks_linked using (notebook_guid) "
               "where raw_note is NULL");
  std::vector<NoteForSync> result;
  while (stmt.executeStep()) {
    NoteForSync item{stmt.getColumn("guid").getString(), stmt.getColumn("title").getString(),
                     std::nullopt, std::nullopt};
    const SQLite::Column link = stmt.getColumn("l_notebook");
    if (!link.isNull()) item.linked_notebook_guid = link.getString();
    // A size that is not a count of bytes is no announcement.
    const SQLite::Column size = stmt.getColumn("expected_size");
    if (size.getType() == SQLITE_INTEGER && size.getInt64() >= 0)
      item.expected_size = static_cast<std::uint64_t>(size.getInt64());
    result.push_back(std::move(item));
  }
  return result;
}

void NoteStorage::expunge_notes(const std::vector<std::string>& guids) {
  check_thread();
  if (guids.empty()) return;
  WriteScope scope(*db);
  scope.begin();
  SQLite::Statement notes(*db, "delete from notes where guid=?");
  std::optional<SQLite::Statement> previous;
  if (has_previous_copies(*db)) previous.emplace(*db, "delete from notes_previous where guid=?");
  for (const std::string& guid : guids) {
    for (SQLite::Statement* stmt : {&notes, previous ? &*previous : nullptr}) {
      if (stmt == nullptr) continue;
      stmt->bind(1, guid);
      stmt->exec();
      stmt->reset();
    }
  }
  scope.commit();
}

void NoteStorage::expunge_notes_by_notebook(const std::string& notebook_guid) {
  check_thread();
  WriteScope scope(*db);
  scope.begin();
  delete_notes_of_notebook(*db, notebook_guid);
  scope.commit();
}

void NoteStorage::expunge_stale_previous_copies() {
  check_thread();
  if (!has_previous_copies(*db)) return;
  write_one(*db,
            "delete from notes_previous where guid not in (select guid from notes where raw_note "
            "is null)",
            [](SQLite::Statement&) {});
}

std::int64_t NoteStorage::get_notes_count(bool is_active) {
  check_thread();
  return count_with_previous(*db, "select COUNT(guid) from notes where is_active=?1",
                             "select COUNT(p.guid) from " PREVIOUS_COPIES_IN_USE
                             " and p.is_active=?1",
                             [&](SQLite::Statement& stmt) { stmt.bind(1, is_active ? 1 : 0); });
}

// ---- ConfigStorage ---------------------------------------------------------------

void ConfigStorage::set_config_value(const std::string& name, const std::string& config_value) {
  check_thread();
  write_one(*db, "replace into config(name, value) values (?, ?)", [&](SQLite::Statement& stmt) {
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

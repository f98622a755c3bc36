// The note database: connection, schema, version check and upgrade, and the
// three views over the rows.

#include "tessarch/storage/note_storage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <sstream>
#include <system_error>
#include <thread>

#include <SQLiteCpp/Statement.h>

#include "tessarch/core/config.h"
#include "tessarch/core/log_util.h"
#include "tessarch/core/logging.h"

namespace tessarch {

using evernote::edam::LinkedNotebook;
using evernote::edam::Note;
using evernote::edam::Notebook;

const char* const DB_SCHEMA =
    "CREATE TABLE IF NOT EXISTS notebooks( guid TEXT PRIMARY KEY, name TEXT, stack TEXT );\n"
    "CREATE TABLE IF NOT EXISTS notebooks_linked( guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0 );\n"
    "CREATE TABLE IF NOT EXISTS notes( guid TEXT PRIMARY KEY, title TEXT, notebook_guid TEXT, is_active BOOLEAN, "
    "raw_note BLOB );\n"
    "CREATE TABLE IF NOT EXISTS config( name TEXT PRIMARY KEY, value TEXT );\n"
    "CREATE INDEX IF NOT EXISTS idx_notes ON notes(notebook_guid, is_active);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title COLLATE NOCASE);\n"
    "CREATE INDEX IF NOT EXISTS idx_notebooks_linked ON notebooks_linked(guid, notebook_guid);\n"
    "CREATE INDEX IF NOT EXISTS idx_notes_raw_null ON notes(guid) WHERE raw_note IS NULL;\n";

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

// Runs statement text (one or more statements) as one transaction.
void exec_in_transaction(SQLite::Database& db, const char* sql) {
  WriteScope scope(db);
  scope.begin();
  db.exec(sql);
  scope.commit();
}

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
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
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
  if (ec == std::errc::result_out_of_range || magnitude > static_cast<unsigned long long>(LLONG_MAX))
    return negative ? LLONG_MIN : LLONG_MAX;
  long long value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

[[noreturn]] void throw_newer_version(long long version) {
  throw ValueError("Database version " + std::to_string(version) +
                   " is newer than this program supports (" + std::to_string(config::CURRENT_DB_VERSION) +
                   "). Use a newer version of the program to open it.");
}

}  // namespace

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

SqliteStorage::SqliteStorage(const std::filesystem::path& database) : db(open_connection(database)) {}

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
    throw ForeignThreadError("The note database connection was opened in thread " + thread_text(owned->owner) +
                             " and cannot be used in thread " + thread_text(here) + ".");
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

  if (db_version == 0) {
    WriteScope scope(conn);
    scope.begin();
    conn.exec("DROP TABLE notebooks;");
    conn.exec("DROP TABLE notes;");
    conn.exec(DB_SCHEMA);
    scope.commit();
  }
  if (db_version < 3) {
    exec_in_transaction(conn, "CREATE INDEX IF NOT EXISTS idx_notes_title ON notes(title COLLATE NOCASE);");
  }
  if (db_version < 4) {
    WriteScope scope(conn);
    scope.begin();
    conn.exec("CREATE TABLE IF NOT EXISTS notebooks_linked( guid TEXT PRIMARY KEY, notebook_guid TEXT, usn INT DEFAULT 0 );");
    conn.exec("CREATE INDEX IF NOT EXISTS idx_notebooks_linked ON notebooks_linked(guid, notebook_guid);");
    scope.commit();
  }
  if (db_version < 5) {
    exec_in_transaction(conn, "CREATE INDEX IF NOT EXISTS idx_notes_raw_null ON notes(guid) WHERE raw_note IS NULL;");
  }
  config().set_config_value("DB_VERSION", std::to_string(config::CURRENT_DB_VERSION));
  if (db_version == 0) {
    config().set_config_value("USN", "0");
    throw DatabaseResyncRequiredError();
  }
}

// ---- NoteBookStorage ---------------------------------------------------------------

void NoteBookStorage::add_notebooks(const std::vector<Notebook>& notebooks) {
  check_thread();
  if (exactly_debug()) {
    for (const Notebook& nb : notebooks) logger()->debug("Adding/updating notebook {}", log_format_notebook(nb));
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
  SQLite::Statement stmt(*db, "select COUNT(guid) from notes where notebook_guid=? and is_active=1");
  stmt.bind(1, notebook_guid);
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

void NoteBookStorage::expunge_notebooks(const std::vector<std::string>& guids) {
  check_thread();
  write_each(*db, "delete from notebooks where guid=?", guids,
             [](SQLite::Statement& stmt, const std::string& guid) { stmt.bind(1, guid); });
}

void NoteBookStorage::add_linked_notebook(const LinkedNotebook& l_notebook, const Notebook& notebook) {
  check_thread();
  if (exactly_debug()) {
    logger()->debug("Adding/updating linked notebook '{}' [{}] -> [{}]", l_notebook.shareName, l_notebook.guid,
                 notebook.guid);
  }
  write_one(*db, "replace into notebooks_linked(guid, notebook_guid) values (?, ?)", [&](SQLite::Statement& stmt) {
    bind_text(stmt, 1, l_notebook.__isset.guid, l_notebook.guid);
    bind_text(stmt, 2, notebook.__isset.guid, notebook.guid);
  });
}

Notebook NoteBookStorage::get_notebook_by_linked_guid(const std::string& l_notebook_guid) {
  check_thread();
  SQLite::Statement stmt(*db,
                         "select notebooks.guid, notebooks.name, notebooks.stack from notebooks_linked join "
                         "notebooks on notebooks.guid=notebooks_linked.notebook_guid where notebooks_linked.guid=?");
  stmt.bind(1, l_notebook_guid);
  if (!stmt.executeStep()) throw ValueError("No local notebooks found for linked notebook " + l_notebook_guid);
  return notebook_from_row(stmt);
}

std::int64_t NoteBookStorage::get_linked_notebook_usn(const std::string& l_notebook_guid) {
  check_thread();
  SQLite::Statement stmt(*db, "select usn from notebooks_linked where guid=?");
  stmt.bind(1, l_notebook_guid);
  if (!stmt.executeStep()) return 0;
  return stmt.getColumn("usn").getInt64();
}

void NoteBookStorage::set_linked_notebook_usn(const std::string& l_notebook_guid, std::int64_t usn) {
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
    for (const Note& note : notes) logger()->debug("Scheduling note for sync {}", log_format_note(note));
  }
  write_each(*db, "replace into notes(guid, title, notebook_guid) values (?, ?, ?)", notes,
             [](SQLite::Statement& stmt, const Note& note) {
               bind_text(stmt, 1, note.__isset.guid, note.guid);
               bind_text(stmt, 2, note.__isset.title, note.title);
               bind_text(stmt, 3, note.__isset.notebookGuid, note.notebookGuid);
             });
}

namespace {

void write_stored_note(SQLite::Database& db, const Note& note, const std::string& packed) {
  if (packed.size() > static_cast<std::size_t>(INT_MAX)) throw ValueError("Stored note too large for the database");
  write_one(db, "replace into notes(guid, title, notebook_guid, is_active, raw_note) values (?, ?, ?, ?, ?)",
            [&](SQLite::Statement& stmt) {
              bind_text(stmt, 1, note.__isset.guid, note.guid);
              bind_text(stmt, 2, note.__isset.title, note.title);
              bind_text(stmt, 3, note.__isset.notebookGuid, note.notebookGuid);
              if (note.__isset.active)
                stmt.bind(4, note.active ? 1 : 0);
              else
                stmt.bind(4);
              // `packed` outlives the statement, so SQLite need not copy the blob.
              stmt.bindNoCopy(5, packed.data(), static_cast<int>(packed.size()));
            });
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

namespace {

// (title, guid) of the notebook's active notes, sorted by title (stable,
// code-point order).
std::vector<std::pair<std::string, std::string>> list_active_notes(
    SQLite::Database& db, const std::string& notebook_guid) {
  SQLite::Statement stmt(db, "select guid, title from notes where notebook_guid=? and is_active=1");
  stmt.bind(1, notebook_guid);
  std::vector<std::pair<std::string, std::string>> rows;
  while (stmt.executeStep()) rows.emplace_back(stmt.getColumn("title").getString(), stmt.getColumn("guid").getString());
  // std::string compares as unsigned bytes: UTF-8 code-point order. A title
  // that is null sorts as empty text.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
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

}  // namespace

std::vector<std::string> NoteStorage::_get_notes_by_notebook(const std::string& notebook_guid) {
  check_thread();
  std::vector<std::string> guids;
  for (auto& row : list_active_notes(*db, notebook_guid)) guids.push_back(std::move(row.second));
  return guids;
}

NoteSequence NoteStorage::iter_notes(const std::string& notebook_guid,
                                     UnreadableNoteHandler on_unreadable) {
  check_thread();

  class Source : public NoteSequence::Source {
   public:
    Source(NoteStorage view, std::string notebook_guid, UnreadableNoteHandler on_unreadable)
        : view_(std::move(view)),
          notebook_guid_(std::move(notebook_guid)),
          on_unreadable_(std::move(on_unreadable)) {}

    bool next(Note& out) override {
      view_.check_thread();
      for (;;) {
        // The previous note's scope ends when the next one is asked for.
        if (stmt_) stmt_->reset();
        if (!listed_) {
          rows_ = list_active_notes(*view_.db, notebook_guid_);
          listed_ = true;
        }
        if (pos_ == rows_.size()) {
          stmt_.reset();
          return false;
        }
        const auto& [title, guid] = rows_[pos_++];
        if (!stmt_) stmt_.emplace(*view_.db, "select raw_note from notes where guid=?");
        stmt_->bind(1, guid);
        if (!stmt_->executeStep() || stmt_->getColumn("raw_note").isNull())
          throw KeyError("Note [" + guid + "] is no longer stored in the database");
        if (decode_stored(stmt_->getColumn("raw_note"), guid, title, on_unreadable_, out, *stmt_))
          return true;
      }
    }

   private:
    NoteStorage view_;
    std::string notebook_guid_;
    UnreadableNoteHandler on_unreadable_;
    bool listed_ = false;
    std::vector<std::pair<std::string, std::string>> rows_;  // (title, guid)
    std::size_t pos_ = 0;
    std::optional<SQLite::Statement> stmt_;
  };
  return NoteSequence(std::make_unique<Source>(*this, notebook_guid, std::move(on_unreadable)));
}

NoteSequence NoteStorage::iter_notes_trash(UnreadableNoteHandler on_unreadable) {
  check_thread();

  class Source : public NoteSequence::Source {
   public:
    Source(NoteStorage view, UnreadableNoteHandler on_unreadable)
        : view_(std::move(view)), on_unreadable_(std::move(on_unreadable)) {}
    bool next(Note& out) override {
      view_.check_thread();
      if (!stmt_) {
        stmt_.emplace(*view_.db,
                      "select guid, title from notes where is_active=0 order by title "
                      "COLLATE NOCASE");
        // Each blob is read by a statement of its own, which can let it go
        // while the list goes on.
        raw_.emplace(*view_.db, "select raw_note from notes where guid=?");
      }
      while (stmt_->executeStep()) {
        const std::string guid = stmt_->getColumn(0).getString();
        const std::string title = stmt_->getColumn(1).getString();
        raw_->reset();
        raw_->bind(1, guid);
        if (raw_->executeStep() &&
            decode_stored(raw_->getColumn(0), guid, title, on_unreadable_, out, *raw_))
          return true;
      }
      return false;
    }

   private:
    NoteStorage view_;
    UnreadableNoteHandler on_unreadable_;
    std::optional<SQLite::Statement> stmt_;
    std::optional<SQLite::Statement> raw_;
  };
  return NoteSequence(std::make_unique<Source>(*this, std::move(on_unreadable)));
}

std::vector<NoteForSync> NoteStorage::get_notes_for_sync() {
  check_thread();
  SQLite::Statement stmt(*db,
                         "select notes.guid, title, notebooks_linked.guid as l_notebook from notes left join "
                         "notebooks_linked using (notebook_guid) where raw_note is NULL");
  std::vector<NoteForSync> result;
  while (stmt.executeStep()) {
    NoteForSync item{stmt.getColumn("guid").getString(), stmt.getColumn("title").getString(), std::nullopt};
    const SQLite::Column link = stmt.getColumn("l_notebook");
    if (!link.isNull()) item.linked_notebook_guid = link.getString();
    result.push_back(std::move(item));
  }
  return result;
}

void NoteStorage::expunge_notes(const std::vector<std::string>& guids) {
  check_thread();
  write_each(*db, "delete from notes where guid=?", guids,
             [](SQLite::Statement& stmt, const std::string& guid) { stmt.bind(1, guid); });
}

void NoteStorage::expunge_notes_by_notebook(const std::string& notebook_guid) {
  check_thread();
  write_one(*db, "delete from notes where notebook_guid=?",
            [&](SQLite::Statement& stmt) { stmt.bind(1, notebook_guid); });
}

std::int64_t NoteStorage::get_notes_count(bool is_active) {
  check_thread();
  SQLite::Statement stmt(*db, "select COUNT(guid) from notes where is_active=?");
  stmt.bind(1, is_active ? 1 : 0);
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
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

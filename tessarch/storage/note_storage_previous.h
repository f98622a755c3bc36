#pragma once
// The previous copies of notes that are scheduled again (see "Previous
// copies" in note_storage.h), in one place: the table and whether a database
// has it, which copies are in use, and every write and read of them. No
// other file of the module names the table; they ask here. Not for use
// outside tessarch/storage.
//
// Every call is made on the connection's thread; the writing ones inside the
// caller's writing transaction.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The last stored copy of each note that is scheduled again, with the columns
// of its `notes` row as they were. A table of its own, so that `notes` keeps
// the meaning every release gives it. (A macro: the schema script is one
// literal.)
#define TESSARCH_NOTES_PREVIOUS_TABLE                                              \
  "CREATE TABLE IF NOT EXISTS notes_previous( guid TEXT PRIMARY KEY, title TEXT, " \
  "notebook_guid TEXT, is_active BOOLEAN, raw_note BLOB );\n"

// The rows whose previous copy is read: the note is scheduled (no stored
// copy). `p` is notes_previous, `n` the note's notes row. For the counts and
// listings over the whole database (read once per export) the previous copies
// drive the join (CROSS JOIN keeps that order), so that the stored rows are
// not looked at once more.
#define TESSARCH_PREVIOUS_COPIES_IN_USE \
  "notes_previous p cross join notes n on n.guid=p.guid where n.raw_note is null"

// The same for the notebook bound as ?1. Here the notebook's scheduled rows
// lead (CROSS JOIN keeps that order): a scheduled row has neither is_active
// nor a stored note, so idx_notes finds exactly them, and each looks up its
// own previous copy. A notebook's count or listing thus costs as much with
// every note of the account waiting as with none, where reading the previous
// copies first would read all of them for every notebook.
#define TESSARCH_PREVIOUS_COPIES_IN_NOTEBOOK                                           \
  "notes n cross join notes_previous p on p.guid=n.guid where n.notebook_guid=?1 and " \
  "n.is_active is null and n.raw_note is null"

namespace tessarch::storage_detail {

namespace previous_copies {

// Databases of earlier releases have no table of previous copies until a
// writer needs it; every reader asks this first and reads such a database
// as it is.
bool kept(SQLite::Database& db);
// Makes the table where it is missing.
void make_table(SQLite::Database& db);
// Drops the table with every copy in it (a schema rebuild).
void drop_table(SQLite::Database& db);

// A count over the notes (`notes_sql`) plus, where the database keeps
// previous copies, those in use that `previous_sql` counts with the same
// parameters: one statement, so both are read at one moment.
std::int64_t count_with(SQLite::Database& db, const std::string& notes_sql,
                        const std::string& previous_sql,
                        const std::function<void(SQLite::Statement&)>& bind);
// `notes_sql` alone, or it and, where the database keeps previous copies,
// `previous_sql` joined by `glue` (" union all ", " union ").
std::string union_with(SQLite::Database& db, const std::string& notes_sql, const char* glue,
                       const std::string& previous_sql);

// Keeps the stored copy of a note that is about to be scheduled again as its
// previous copy. Makes the table where it is missing; use it before the
// note's row is replaced. The copy is made in pieces, so a large note is
// never held in memory whole.
class Keeper {
 public:
  explicit Keeper(SQLite::Database& db);
  // A note that is scheduled already keeps the previous copy it has; a guid
  // without a row has none to keep.
  void keep(const std::string& guid);

 private:
  SQLite::Database& db_;
  SQLite::Statement find_;
  SQLite::Statement copy_row_;
  std::string buffer_;
};

// Drops the previous copy of each note given, as its new copy is stored or
// the note is expunged; nothing where the database keeps none.
class Dropper {
 public:
  explicit Dropper(SQLite::Database& db);
  void drop(const std::string& guid);

 private:
  std::optional<SQLite::Statement> drop_;
};

// Keeps the stored copies of the notebook's notes as their previous copies,
// before its note rows are deleted: a note that the same run schedules again
// goes on being read from it. Makes the table where it is missing.
void keep_notebook(SQLite::Database& db, const std::string& notebook_guid);
// Drops the previous copies of the notebook's notes, before its note rows
// are deleted.
void drop_notebook(SQLite::Database& db, const std::string& notebook_guid);
// Drops the copies that no scheduled note needs, as a writing operation of
// its own.
void drop_stale(SQLite::Database& db);

// Reads the copy that stands in for a listed note without a stored copy.
class Reader {
 public:
  explicit Reader(SQLite::Database& db) : db_(db) {}
  // A note listed by its previous copy: the statement on its stored copy if
  // it has one by now (`stored` true), else on its previous copy (column 0,
  // not null); nullptr when it has neither. One read either way.
  SQLite::Statement* read_waiting(const std::string& guid, bool& stored);
  // A note listed by its stored copy that has none any more (scheduled
  // again since the listing): the statement on its previous copy, or
  // nullptr when it has none (or the database keeps none).
  SQLite::Statement* read_previous(const std::string& guid);
  // Ends the open read. Resetting the statement handed out does as well.
  void reset();

 private:
  SQLite::Database& db_;
  // Prepared at their first use.
  std::optional<SQLite::Statement> waiting_;
  std::optional<SQLite::Statement> previous_;
};

}  // namespace previous_copies

}  // namespace tessarch::storage_detail

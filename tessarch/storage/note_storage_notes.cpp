// The note rows (NoteStorage): scheduling, storing, listing the notes to
// download, counting and deleting. The lazy reads are in
// note_storage_reads.cpp.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "tessarch/core/log_util.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tessarch/storage/note_storage_internal.h"
#include "tessarch/storage/note_storage_previous.h"

namespace tessarch {

using evernote::edam::Note;
using namespace storage_detail;  // the module's own helpers

namespace storage_detail {

// The limit is INT_MAX because the blob's length is later bound as an int, so a larger pack is
// refused before any transaction begins.
void check_storable(const std::string& packed) {
  if (packed.size() > static_cast<std::size_t>(INT_MAX))
    throw ValueError("Stored note too large for the database");
}

StoredNoteWriter::StoredNoteWriter(SQLite::Database& db)
    : store_(db,
             "replace into notes(guid, title, notebook_guid, is_active, raw_note) values (?, ?, "
             "?, ?, ?)"),
      drop_previous_(db) {}

// Each field that is not set binds null. Since the statement replaces the whole row, columns it
// does not list, such as expected_size, do not keep their old values.
void StoredNoteWriter::write(const Note& note, const std::string& packed) {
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
  // This drops the no-copy blob binding, so the statement keeps no pointer into `packed` after
  // this call returns.
  store_.clearBindings();
  // A row without a guid has no previous copy.
  if (note.__isset.guid) drop_previous_.drop(note.guid);
}

}  // namespace storage_detail

// Scheduling replaces each row without raw_note, so get_notes_for_sync lists it. The Keeper must
// copy a note's stored blob before that replace discards it.
void NoteStorage::add_notes_for_sync(const std::vector<Note>& notes) {
  check_thread();
  if (exactly_debug()) {
    for (const Note& note : notes)
      logger()->debug("Scheduling note for sync {}", log_format_note(note));
  }
  if (notes.empty()) return;
  WriteScope scope(*db);
  scope.begin();
  previous_copies::Keeper previous(*db);
  // The column is added before the statement that names it is prepared, and inside the
  // transaction, so a failure rolls it back too.
  storage_detail::add_expected_sizes(*db);
  SQLite::Statement stmt(
      *db, "replace into notes(guid, title, notebook_guid, expected_size) values (?, ?, ?, ?)");
  for (const Note& note : notes) {
    if (note.__isset.guid) previous.keep(note.guid);
    bind_text(stmt, 1, note.__isset.guid, note.guid);
    bind_text(stmt, 2, note.__isset.title, note.title);
    bind_text(stmt, 3, note.__isset.notebookGuid, note.notebookGuid);
    // Sizes above INT64_MAX are clamped so the signed cast stays non-negative. For example, 2^63
    // is stored as INT64_MAX.
    stmt.bind(4, static_cast<int64_t>(std::min<std::uint64_t>(expected_record_size(note),
                                                              std::uint64_t{INT64_MAX})));
    stmt.exec();
    stmt.reset();
  }
  scope.commit();
}

void NoteStorage::add_note(const Note& note) {
  check_thread();
  if (exactly_debug()) logger()->debug("Adding/updating note {}", log_format_note(note));
  const std::string packed = pack_note(note);
  check_storable(packed);
  {
    // The scope is declared before the writer, so the writer's statements are finalised before a
    // failure's rollback.
    WriteScope scope(*db);
    StoredNoteWriter writer(*db);
    scope.begin();
    writer.write(note, packed);
    scope.commit();
  }
  // This is logged only after the block, which means only once the commit has succeeded.
  logger()->debug("Added note [{}]", note.guid);
}

std::vector<NoteForSync> NoteStorage::get_notes_for_sync() {
  check_thread();
  // A database without the expected_size column selects null in its place. The left join yields
  // the linked notebook's guid only when the note's notebook is linked.
  SQLite::Statement stmt(
      *db, std::string("select notes.guid, title, notebooks_linked.guid as l_notebook, ") +
               (storage_detail::has_expected_sizes(*db) ? "expected_size" : "null") +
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
    // A negative or non-integer value leaves expected_size unset.
    if (size.getType() == SQLITE_INTEGER && size.getInt64() >= 0)
      item.expected_size = static_cast<std::uint64_t>(size.getInt64());
    result.push_back(std::move(item));
  }
  return result;
}

void NoteStorage::expunge_notes(const std::vector<std::string>& guids) {
  check_thread();
  // An empty list returns before any transaction is begun.
  if (guids.empty()) return;
  WriteScope scope(*db);
  scope.begin();
  SQLite::Statement notes(*db, "delete from notes where guid=?");
  previous_copies::Dropper previous(*db);
  for (const std::string& guid : guids) {
    exec_for(notes, guid);
    previous.drop(guid);
  }
  scope.commit();
}

void NoteStorage::expunge_notes_by_notebook(const std::string& notebook_guid) {
  check_thread();
  WriteScope scope(*db);
  scope.begin();
  // The previous copies go first, because they are found through the notes rows that the next
  // statement deletes.
  previous_copies::drop_notebook(*db, notebook_guid);
  SQLite::Statement notes(*db, "delete from notes where notebook_guid=?");
  exec_for(notes, notebook_guid);
  scope.commit();
}

void NoteStorage::expunge_stale_previous_copies() {
  check_thread();
  // This runs as its own transaction, not inside the caller's.
  previous_copies::drop_stale(*db);
}

std::int64_t NoteStorage::get_notes_count(bool is_active) {
  check_thread();
  // The count is the notes rows with that is_active plus the previous copies of scheduled rows.
  // For example, 3 active stored notes plus 2 scheduled notes that have active previous copies
  // gives 5.
  return previous_copies::count_with(
      *db, "select COUNT(guid) from notes where is_active=?1",
      "select COUNT(p.guid) from " TESSARCH_PREVIOUS_COPIES_IN_USE " and p.is_active=?1",
      [&](SQLite::Statement& stmt) { stmt.bind(1, is_active ? 1 : 0); });
}

}  // namespace tessarch

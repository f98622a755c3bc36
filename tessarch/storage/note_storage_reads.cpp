// The lazy reads of stored notes (iter_notes, iter_notes_trash) and the
// listing they read by.

#include <algorithm>
#include <optional>
#include <utility>

#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tessarch/storage/note_storage_internal.h"
#include "tessarch/storage/note_storage_previous.h"

namespace tessarch {

using evernote::edam::Note;
using namespace storage_detail;  // the module's own helpers

namespace {

// A listed note, and whether the listing found it by its previous copy (it
// waits for its new copy).
struct ListedNote {
  std::string title;
  std::string guid;
  bool waiting = false;
};
using ListedNotes = std::vector<ListedNote>;

// `waiting` for the whole statement, or else from its column "waiting".
void append_listed(SQLite::Statement& stmt, ListedNotes& rows,
                   std::optional<bool> waiting = std::nullopt) {
  while (stmt.executeStep())
    rows.push_back({stmt.getColumn("title").getString(), stmt.getColumn("guid").getString(),
                    waiting ? *waiting : stmt.getColumn("waiting").getInt() != 0});
}

// The notebook's active notes, previous copies included, sorted by title
// (stable, code-point order).
ListedNotes list_active_notes(SQLite::Database& db, const std::string& notebook_guid) {
  ListedNotes rows;
  {
    SQLite::Statement stmt(db,
                           "select guid, title from notes where notebook_guid=? and is_active=1");
    stmt.bind(1, notebook_guid);
    append_listed(stmt, rows, false);
  }
  if (previous_copies::kept(db)) {
    SQLite::Statement stmt(
        db, "select p.guid as guid, p.title as title from " TESSARCH_PREVIOUS_COPIES_IN_NOTEBOOK
            " and p.is_active=1");
    stmt.bind(1, notebook_guid);
    append_listed(stmt, rows, true);
  }
  // std::string compares as unsigned bytes: UTF-8 code-point order. A title
  // that is null sorts as empty text.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.title < b.title; });
  return rows;
}

// The notes in the trash, previous copies included, by title under NOCASE.
ListedNotes list_trashed_notes(SQLite::Database& db) {
  SQLite::Statement stmt(
      db,
      previous_copies::union_with(
          db, "select guid, title, 0 as waiting from notes where is_active=0", " union all ",
          "select p.guid, p.title, 1 from " TESSARCH_PREVIOUS_COPIES_IN_USE " and p.is_active=0") +
          " order by title COLLATE NOCASE");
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
    unpack_note(raw.getBlob(), static_cast<std::size_t>(raw.getBytes()), note,
                [&reset] { reset.reset(); });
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
        on_previous_(std::move(on_previous)),
        previous_(*view_.db) {}

  bool next(Note& out) override {
    view_.check_thread();
    for (;;) {
      // The previous note's scope ends when the next one is asked for.
      end_read();
      if (!listed_) {
        rows_ = list_(*view_.db);
        listed_ = true;
      }
      if (pos_ == rows_.size()) {
        read_.reset();
        return false;
      }
      const ListedNote& row = rows_[pos_++];
      // A note listed by its stored copy is read from its row alone. A
      // waiting note, or one scheduled again since the listing, is read from
      // its stored copy if it has one by now, else from its previous copy,
      // which stands in until the new one is stored.
      bool stored = false;
      SQLite::Statement* found = nullptr;
      if (row.waiting) {
        found = previous_.read_waiting(row.guid, stored);
      } else {
        found = read_stored(row.guid);
        stored = found != nullptr;
        if (!stored) found = previous_.read_previous(row.guid);
      }
      if (found == nullptr)
        throw KeyError("Note [" + row.guid + "] is no longer stored in the database");
      if (decode_stored(found->getColumn(0), row.guid, row.title, on_unreadable_, out, *found)) {
        if (!stored && on_previous_) on_previous_(out);
        return true;
      }
    }
  }

 private:
  // The row's statement on the note's stored copy, or nullptr when the row
  // is gone or holds none.
  SQLite::Statement* read_stored(const std::string& guid) {
    if (!read_) read_.emplace(*view_.db, "select raw_note from notes where guid=?");
    read_->bind(1, guid);
    if (read_->executeStep() && !read_->getColumn(0).isNull()) return &*read_;
    read_->reset();
    return nullptr;
  }

  void end_read() {
    if (read_) read_->reset();
    previous_.reset();
  }

  NoteStorage view_;  // declared first: the statements go before the connection
  Lister list_;
  UnreadableNoteHandler on_unreadable_;
  PreviousCopyHandler on_previous_;
  bool listed_ = false;
  ListedNotes rows_;
  std::size_t pos_ = 0;
  std::optional<SQLite::Statement> read_;
  previous_copies::Reader previous_;
};

}  // namespace

std::vector<std::string> NoteStorage::_get_notes_by_notebook(const std::string& notebook_guid) {
  check_thread();
  std::vector<std::string> guids;
  for (auto& row : list_active_notes(*db, notebook_guid)) guids.push_back(std::move(row.guid));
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

}  // namespace tessarch

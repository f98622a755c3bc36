// The notebook rows and the linked-notebook rows (NoteBookStorage).

#include <algorithm>
#include <optional>

#include "tessarch/core/log_util.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_internal.h"
#include "tessarch/storage/note_storage_previous.h"

namespace tessarch {

using evernote::edam::LinkedNotebook;
using evernote::edam::Notebook;
using namespace storage_detail;  // the module's own helpers

namespace {

Notebook notebook_from_row(SQLite::Statement& stmt) {
  Notebook nb;
  // A null column leaves the field unset.
  if (auto c = stmt.getColumn("guid"); !c.isNull()) nb.__set_guid(c.getString());
  if (auto c = stmt.getColumn("name"); !c.isNull()) nb.__set_name(c.getString());
  if (auto c = stmt.getColumn("stack"); !c.isNull()) nb.__set_stack(c.getString());
  return nb;
}

}  // namespace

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
  return previous_copies::count_with(
      *db, "select COUNT(guid) from notes where notebook_guid=?1 and is_active=1",
      "select COUNT(p.guid) from " TESSARCH_PREVIOUS_COPIES_IN_NOTEBOOK " and p.is_active=1",
      [&](SQLite::Statement& stmt) { stmt.bind(1, notebook_guid); });
}

std::vector<std::string> NoteBookStorage::get_missing_notebook_guids() {
  check_thread();
  // NOT EXISTS rather than NOT IN: a notebook row without guid would make
  // NOT IN match nothing.
  SQLite::Statement stmt(
      *db, previous_copies::union_with(
               *db,
               "select notebook_guid from notes where is_active=1 and notebook_guid is not null "
               "and not exists (select 1 from notebooks b where b.guid=notes.notebook_guid)",
               " union ",
               "select n.notebook_guid from " TESSARCH_PREVIOUS_COPIES_IN_USE
               " and p.is_active=1 and n.notebook_guid is not null and not exists (select 1 from "
               "notebooks b where b.guid=n.notebook_guid)"));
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
  SQLite::Statement notebook(*db, "delete from notebooks where guid=?");
  SQLite::Statement notes(*db, "delete from notes where notebook_guid=?");
  for (const std::string& guid : guids) {
    // The notes' stored copies stay as their previous copies: a note that the
    // same run schedules again (moved out of the notebook, or its shared
    // notebook linked anew) goes on being read from it. No reader sees a
    // previous copy while no notes row names the note.
    previous_copies::keep_notebook(*db, guid);
    exec_for(notes, guid);
    exec_for(notebook, guid);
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

}  // namespace tessarch

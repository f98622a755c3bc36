#pragma once
// ENEX export of a note database: one file per notebook (notebook mode) or
// one file per note (single-note mode), for the active notes of every
// notebook and, on request, for the notes in the trash.
//
// Layout below the target directory (every name made safe by SafePath; the
// stack directory only for a notebook with a non-empty stack):
//   notebook mode:    [stack/]notebook.enex          Trash.enex
//   single-note mode: [stack/]notebook/title.enex    Trash/title.enex
// In notebook mode the names are numbered over every notebook of the
// database (NotebookFiles), so each notebook gets the same file in every
// export, whichever notebooks it writes; names that differ only in case are
// numbered as equal names are.
//
// Threads: all work runs on the caller's thread over the storage's
// connection. Two exports into one target directory must not run at once.
//
// Files: each file is written under a temporary name in its own directory and
// renamed over its path only once it is complete, so a file is never seen
// half-written and a failure never spoils a good file of an earlier run.
//
// Notes waiting for their new copy: a note whose newer version is scheduled
// but not downloaded yet is exported from the copy stored before; one INFO
// line per notebook file gives the number of such notes.
//
// Damaged notes: a stored note that cannot be decoded is left out, with an
// ERROR line naming its title and guid, and the export goes on with the next
// one. export_notebooks then ends with ExportIncompleteError giving their
// number; a caller of _export_notes asks raise_on_left_out_notes at its end.
//
// Notes without notebook row: active notes whose notebook has no row in
// `notebooks` are exported as a notebook of their own, named after the
// notebook guid they carry (made safe as any name), without stack; an INFO
// line names each such notebook.
//
// Unwritable notebooks: a notebook whose file cannot be placed (its name
// cannot be made safe, a directory on the way cannot be made) is left out
// alone: an ERROR line names it and the reason, `on_notebook_failed` is told,
// and the export goes on with the next notebook; export_notebooks then ends
// with ExportIncompleteError. Nothing of that notebook is written.
//
// Failures: any other failure while a file is written (a note that cannot be
// formatted, a write error, a database error) ends the export there and
// passes on unchanged; the files written before stay complete, the failing
// file's temporary is removed, and nothing later is written. Failures of
// directory creation pass on unchanged.
//
// Debris: the temporaries (".zettlox-{16 hex digits}.tmp") that a killed
// export left in a directory are removed when the next export first writes
// into that directory.
//
// Stop: a stop request of the calling thread's current StopSignal ends the
// export before the next note with OperationStopped, in the same way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "edam/Types_types.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/export/note_exporter_files.h"
#include "tessarch/export/note_exporter_util.h"
#include "tessarch/storage/note_storage.h"

namespace tessarch {

// The database holds no note to export (neither active nor trashed).
// Carries no message.
class NothingToExportError : public std::exception, public TracedFailure {
 public:
  const char* what() const noexcept override { return ""; }
};

// The export wrote every note it could read but left out `left_out` notes
// that could not be read and `failed_notebooks` notebooks whose file could not
// be placed (each named in the log). Never a success.
class ExportIncompleteError : public ProgramTerminatedError {
 public:
  explicit ExportIncompleteError(std::int64_t left_out, std::int64_t failed_notebooks = 0);
  std::int64_t left_out;
  std::int64_t failed_notebooks;
};

// One file the export wrote: its path and what it was when written, so that
// a later export can tell whether it is still the file it wrote.
struct ExportedFile {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The constructor's parameters; every one is meant to be given by name:
//   NoteExporter exporter({.storage = storage, .target_dir = dir,
//                          .single_notes = false, .export_trash = true,
//                          .no_export_date = false, .overwrite = false});
struct NoteExporterOptions {
  SqliteStorage storage;
  std::filesystem::path target_dir;  // need not exist yet
  bool single_notes = false;
  bool export_trash = false;
  bool no_export_date = false;
  bool overwrite = false;
};

class NoteExporter {
 public:
  // Touches neither the database nor the file system.
  explicit NoteExporter(const NoteExporterOptions& options);

  // The whole export. NothingToExportError, before anything is made on disk,
  // when the database holds no active and no trashed note. Shows a progress
  // display over the notebooks, so it needs a current RunContext.
  void export_notebooks();

  // The active notes of one notebook (guid, name and stack set, as
  // iter_notebooks yields them). Needs no run context and shows no progress.
  // In notebook mode a notebook without active notes still gets its file.
  void _export_notes(const evernote::edam::Notebook& notebook);

  // ExportIncompleteError when notes or notebooks have been left out so far.
  void raise_on_left_out_notes() const;

  void _export_active();
  void _export_trash();
  // `parent_dir`: the directory names between the target directory and the
  // file(s).
  void _output_single_notes(const std::vector<std::string>& parent_dir, NoteSequence notes_source);
  // One file at `place` (NotebookFiles) for all the notes.
  void _output_notebook(const NotebookFiles::Place& place, NoteSequence notes_source);

  SqliteStorage storage;
  SafePath safe_paths;
  bool single_notes;
  bool export_trash;
  bool no_export_date;
  // Notes left out because they could not be read.
  std::int64_t left_out_notes = 0;
  // Notebooks left out because their file could not be placed.
  std::int64_t failed_notebooks = 0;
  // Told of each such notebook and the reason, after its ERROR line.
  std::function<void(const evernote::edam::Notebook&, const std::exception&)> on_notebook_failed;
  // Every file written so far, in order.
  std::vector<ExportedFile> written_files;

 private:
  UnreadableNoteHandler left_out_handler();
  // Every notebook of the database, then one for each notebook guid that
  // active notes name without a notebook row (named after that guid).
  std::vector<evernote::edam::Notebook> all_notebooks(bool log_missing = false);
  // The file names of notebook mode, made at first need from every notebook
  // of the database (or from `notebooks`, that list).
  NotebookFiles& notebook_files(const std::vector<evernote::edam::Notebook>* notebooks = nullptr);

  std::optional<NotebookFiles> notebook_files_;
};

// "<?xml ...?>" and the document type line, each ending with "\n".
extern const char* const ENEX_HEAD;
// Closes the root element; no line end follows it.
extern const char* const ENEX_TAIL;

// Writes one ENEX file: the head, the root start tag (with the current UTC
// time as `export-date` unless `no_export_date`), one `note` element per note
// and the closing tag. The notes of a sequence are read while the file is
// written. Returns what was written.
ExportedFile _write_export_file(const std::filesystem::path& file_path,
                                const evernote::edam::Note& note_source, bool no_export_date);
ExportedFile _write_export_file(const std::filesystem::path& file_path, NoteSequence& note_source,
                                bool no_export_date);

}  // namespace tessarch

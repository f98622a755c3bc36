#pragma once
// ENEX export of a note database: one file per notebook (notebook mode) or
// one file per note (single-note mode), for the active notes of every
// notebook and, on request, for the notes in the trash.
//
// Layout below the target directory (every name made safe by SafePath; the
// stack directory only for a notebook with a non-empty stack):
//   notebook mode:    [stack/]notebook.enex          Trash.enex
//   single-note mode: [stack/]notebook/title.enex    Trash/title.enex
//
// Threads: all work runs on the caller's thread over the storage's
// connection. Two exports into one target directory must not run at once.
//
// Files: each file is written under a temporary name in its own directory and
// renamed over its path only once it is complete, so a file is never seen
// half-written and a failure never spoils a good file of an earlier run.
//
// Failures: a failure while a file is written (a note that cannot be read or
// formatted, a write error) ends the export there and passes on unchanged;
// the files written before stay complete, the failing file's temporary is
// removed, and nothing later is written. Failures of name making and
// directory creation pass on unchanged.
//
// Stop: a stop request of the calling thread's current StopSignal ends the
// export before the next note with OperationStopped, in the same way.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "edam/Types_types.h"
#include "tessarch/note_exporter_util.h"
#include "tessarch/note_storage.h"

namespace tessarch {

// The database holds no note to export (neither active nor trashed).
// Carries no message.
class NothingToExportError : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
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

  void _export_active();
  void _export_trash();
  // `parent_dir`: the directory names between the target directory and the
  // file(s).
  void _output_single_notes(const std::vector<std::string>& parent_dir, NoteSequence notes_source);
  void _output_notebook(const std::vector<std::string>& parent_dir,
                        const std::string& notebook_name, NoteSequence notes_source);

  SqliteStorage storage;
  SafePath safe_paths;
  bool single_notes;
  bool export_trash;
  bool no_export_date;
};

// "<?xml ...?>" and the document type line, each ending with "\n".
extern const char* const ENEX_HEAD;
// Closes the root element; no line end follows it.
extern const char* const ENEX_TAIL;

// Writes one ENEX file: the head, the root start tag (with the current UTC
// time as `export-date` unless `no_export_date`), one `note` element per note
// and the closing tag. The notes of a sequence are read while the file is
// written.
void _write_export_file(const std::filesystem::path& file_path,
                        const evernote::edam::Note& note_source, bool no_export_date);
void _write_export_file(const std::filesystem::path& file_path, NoteSequence& note_source,
                        bool no_export_date);

}  // namespace tessarch

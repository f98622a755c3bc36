#include "tessarch/export/note_exporter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>
#include <utility>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/errors.h"
#include "tessarch/core/locked_temporary.h"
#include "tessarch/core/log_util.h"
#include "tessarch/core/logging.h"
#include "tessarch/core/progress_bar.h"
#include "tessarch/core/stop_signal.h"
#include "tessarch/export/note_formatter.h"

namespace fs = std::filesystem;
namespace edam = evernote::edam;

namespace tessarch {

const char* const ENEX_HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\">\n";
const char* const ENEX_TAIL = "</en-export>";

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = logging::get("tessarch.note_exporter");
  return log;
}

bool is_exactly_debug() { return logger()->level() == spdlog::level::debug; }

// A file written under a temporary name beside its path and renamed over the
// path by `commit`; destroyed without a commit, it removes the temporary.
// Writes go through one buffer; large pieces bypass it.
class StagedFile {
 public:
  explicit StagedFile(fs::path target) : target_(std::move(target)) {
    const fs::path dir = target_.parent_path();
    for (int attempt = 0;; ++attempt) {
      temp_ = dir / make_export_temporary_name();
      // 0666 before the umask, as for any file the user creates.
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd_ < 0) {
        if (errno != EEXIST || attempt >= 100) fail("Cannot create file");
        continue;
      }
      // Held while the file is written: a later export's clean-up leaves a
      // locked temporary alone. A clean-up that got in first has removed (or
      // is removing) it: then take another name.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && still_named(fd_, temp_)) break;
      ::close(std::exchange(fd_, -1));
      if (attempt >= 100) fail("Cannot create file");
    }
    buffer_.reserve(kBufferSize);
  }

  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ignored;
      fs::remove(temp_, ignored);
    }
  }

  void write(std::string_view text) {
    if (buffer_.size() + text.size() > kBufferSize) flush();
    if (text.size() >= kBufferSize) {
      write_all(text);
    } else {
      buffer_.append(text);
    }
  }

  ExportedFile commit() {
    flush();
    // What the file is once written: renaming keeps its size and time.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("Cannot write file");
    const int fd = std::exchange(fd_, -1);
    // Closing ends the lock a moment before the rename; only an export into
    // the same directory at the same time (which callers never start) could
    // take the file for debris in between.
    if (::close(fd) != 0) fail("Cannot write file");
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) throw fs::filesystem_error("Cannot replace file", temp_, target_, ec);
    committed_ = true;
    return {target_, static_cast<std::uintmax_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;

  [[noreturn]] void fail(const char* what) const {
    throw fs::filesystem_error(what, target_, std::error_code(errno, std::generic_category()));
  }

  void flush() {
    write_all(buffer_);
    buffer_.clear();
  }

  void write_all(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Cannot write file");
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  fs::path target_;
  fs::path temp_;
  int fd_ = -1;
  std::string buffer_;
  bool committed_ = false;
};

std::string export_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// `next` yields the notes of the file one at a time, nullptr at the end.
ExportedFile write_export_file(const fs::path& file_path,
                               const std::function<const edam::Note*()>& next,
                               bool no_export_date) {
  StagedFile file(file_path);
  logger()->debug("Writing file {}", file_path.string());
  file.write(ENEX_HEAD);
  if (no_export_date) {
    file.write("<en-export application=\"Evernote\" version=\"10.10.5\">");
  } else {
    file.write("<en-export export-date=\"" + export_date_now() +
               "\" application=\"Evernote\" version=\"10.10.5\">");
  }
  NoteFormatter formatter;
  // The text goes to the file as it is made: a large note's base64 text is
  // never held whole.
  const std::function<void(std::string_view)> write = [&file](std::string_view text) {
    file.write(text);
  };
  while (const edam::Note* note = next()) {
    // A stop request drops this file's temporary; the file as it was stays.
    if (stop_requested()) throw OperationStopped();
    if (is_exactly_debug()) logger()->debug("Exporting note {}", log_format_note(*note));
    formatter.format_note(*note, write);
  }
  file.write(ENEX_TAIL);
  return file.commit();
}

std::vector<std::string> with(std::vector<std::string> names, std::string last) {
  names.push_back(std::move(last));
  return names;
}

}  // namespace

ExportedFile _write_export_file(const fs::path& file_path, const edam::Note& note_source,
                                bool no_export_date) {
  bool given = false;
  return write_export_file(
      file_path,
      [&]() -> const edam::Note* { return std::exchange(given, true) ? nullptr : &note_source; },
      no_export_date);
}

ExportedFile _write_export_file(const fs::path& file_path, NoteSequence& note_source,
                                bool no_export_date) {
  std::optional<NoteSequence::iterator> it;
  return write_export_file(
      file_path,
      [&]() -> const edam::Note* {
        if (!it) {
          it = note_source.begin();
        } else {
          ++*it;
        }
        if (*it == note_source.end()) return nullptr;
        return &**it;
      },
      no_export_date);
}

namespace {

std::string incomplete_text(std::int64_t notes, std::int64_t notebooks) {
  std::string text;
  if (notes > 0) {
    text = notes == 1 ? "1 note could not be read and was left out of the export."
                      : std::to_string(notes) +
                            " notes could not be read and were left out of the export.";
  }
  if (notebooks > 0) {
    if (!text.empty()) text += " ";
    text += notebooks == 1 ? "1 notebook could not be written and was left out of the export."
                           : std::to_string(notebooks) +
                                 " notebooks could not be written and were left out of the export.";
  }
  return text + (notes + notebooks == 1 ? " The log names it." : " The log names them.");
}

// The file of a notebook cannot be placed: its name or a directory on the way.
class UnplacedNotebook : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path of a file, or UnplacedNotebook for why there is none.
template <typename Resolve>
fs::path placed(Resolve resolve) {
  try {
    return resolve();
  } catch (const ValueError& e) {
    throw UnplacedNotebook(e.what());
  } catch (const fs::filesystem_error& e) {
    throw UnplacedNotebook(e.what());
  }
}

}  // namespace

ExportIncompleteError::ExportIncompleteError(std::int64_t count, std::int64_t notebooks)
    : ProgramTerminatedError(incomplete_text(count, notebooks)),
      left_out(count),
      failed_notebooks(notebooks) {}

NoteExporter::NoteExporter(const NoteExporterOptions& options)
    : storage(options.storage),
      safe_paths(options.target_dir, options.overwrite),
      single_notes(options.single_notes),
      export_trash(options.export_trash),
      no_export_date(options.no_export_date) {}

void NoteExporter::export_notebooks() {
  const std::int64_t count_notes = storage.notes().get_notes_count();
  const std::int64_t count_trash = storage.notes().get_notes_count(false);

  if (is_exactly_debug()) {
    logger()->debug("Notes to export: {}", count_notes);
    logger()->debug("Trashed notes: {}", count_trash);
    logger()->debug(single_notes ? "Export mode: single notes" : "Export mode: notebooks");
  }

  if (count_notes == 0 && count_trash == 0) throw NothingToExportError();

  if (count_notes > 0) {
    logger()->info("Exporting notebooks...");
    _export_active();
  }
  if (count_trash > 0 && export_trash) {
    logger()->info("Exporting trash...");
    _export_trash();
  }
  raise_on_left_out_notes();
}

void NoteExporter::raise_on_left_out_notes() const {
  if (left_out_notes > 0 || failed_notebooks > 0) {
    throw ExportIncompleteError(left_out_notes, failed_notebooks);
  }
}

UnreadableNoteHandler NoteExporter::left_out_handler() {
  return [this](const std::string& guid, const std::string& title, const std::exception& failure) {
    logger()->error("Note '{}' [{}] left out of the export: {}", title, guid, failure.what());
    ++left_out_notes;
  };
}

std::vector<edam::Notebook> NoteExporter::all_notebooks(bool log_missing) {
  std::vector<edam::Notebook> notebooks;
  for (auto& notebook : storage.notebooks().iter_notebooks())
    notebooks.push_back(std::move(notebook));
  // Notes whose notebook never arrived (or whose row a restored database
  // lost) would be counted but never written: they get a notebook of their
  // own, named after the guid they carry.
  for (auto& guid : storage.notebooks().get_missing_notebook_guids()) {
    if (log_missing) {
      logger()->info("Notebook [{}] has no row in the database: its notes are exported as {}", guid,
                     guid);
    }
    edam::Notebook notebook;
    notebook.__set_guid(guid);
    notebook.__set_name(std::move(guid));
    notebooks.push_back(std::move(notebook));
  }
  return notebooks;
}

void NoteExporter::_export_active() {
  const std::vector<edam::Notebook> notebooks = all_notebooks(true);
  if (!single_notes) notebook_files(&notebooks);

  ProgressBar progress(static_cast<std::int64_t>(notebooks.size()), get_progress_output());
  for (const auto& notebook : notebooks) {
    if (is_exactly_debug()) logger()->debug("Exporting notebook {}", log_format_notebook(notebook));
    if (storage.notebooks().get_notebook_notes_count(notebook.guid) == 0) {
      logger()->debug("Notebook is empty, skip");
    } else {
      _export_notes(notebook);
    }
    progress.update(1);
  }
  progress.close();
}

namespace {

// Counts the notes a sequence hands out from their previous copy, and says
// so once the notebook is written.
class PreviousCopies {
 public:
  explicit PreviousCopies(std::string notebook_name) : notebook_name_(std::move(notebook_name)) {}
  PreviousCopyHandler handler() {
    return [this](const edam::Note&) { ++count_; };
  }
  void report() const {
    if (count_ == 0) return;
    logger()->info(
        "Notebook '{}': {} note(s) exported from their previous copy, their update is not "
        "downloaded yet",
        notebook_name_, count_);
  }

 private:
  std::string notebook_name_;
  std::int64_t count_ = 0;
};

}  // namespace

void NoteExporter::_export_notes(const edam::Notebook& notebook) {
  std::vector<std::string> parent_dir;
  if (notebook.__isset.stack && !notebook.stack.empty()) parent_dir.push_back(notebook.stack);

  PreviousCopies previous(notebook.name);
  try {
    if (single_notes) {
      parent_dir.push_back(notebook.name);
      _output_single_notes(parent_dir, storage.notes().iter_notes(notebook.guid, left_out_handler(),
                                                                  previous.handler()));
    } else {
      NotebookFiles::Place place;
      placed([&] {
        place = notebook_files().place(notebook);
        return fs::path();
      });
      _output_notebook(
          place, storage.notes().iter_notes(notebook.guid, left_out_handler(), previous.handler()));
    }
  } catch (const UnplacedNotebook& e) {
    // A name the file system refuses stops this notebook alone.
    logger()->error("Notebook '{}' [{}] left out of the export: {}", notebook.name, notebook.guid,
                    e.what());
    ++failed_notebooks;
    if (on_notebook_failed) on_notebook_failed(notebook, e);
    return;
  }
  previous.report();
}

void NoteExporter::_export_trash() {
  PreviousCopies previous("Trash");
  try {
    if (single_notes) {
      _output_single_notes(
          {"Trash"}, storage.notes().iter_notes_trash(left_out_handler(), previous.handler()));
    } else {
      const NotebookFiles::Place place = notebook_files().trash();
      _output_notebook(place,
                       storage.notes().iter_notes_trash(left_out_handler(), previous.handler()));
    }
  } catch (const UnplacedNotebook& e) {
    logger()->error("The trash left out of the export: {}", e.what());
    ++failed_notebooks;
    return;
  }
  previous.report();
}

NotebookFiles& NoteExporter::notebook_files(const std::vector<edam::Notebook>* notebooks) {
  if (!notebook_files_) {
    if (notebooks) {
      notebook_files_.emplace(*notebooks);
    } else {
      notebook_files_.emplace(all_notebooks());
    }
  }
  return *notebook_files_;
}

void NoteExporter::_output_single_notes(const std::vector<std::string>& parent_dir,
                                        NoteSequence notes_source) {
  for (const auto& note : notes_source) {
    const fs::path path =
        placed([&] { return safe_paths.get_file(with(parent_dir, note.title + ".enex")); });
    written_files.push_back(_write_export_file(path, note, no_export_date));
  }
}

void NoteExporter::_output_notebook(const NotebookFiles::Place& place, NoteSequence notes_source) {
  const fs::path path = placed([&] { return safe_paths.get_file(place.names, place.number); });
  written_files.push_back(_write_export_file(path, notes_source, no_export_date));
}

}  // namespace tessarch

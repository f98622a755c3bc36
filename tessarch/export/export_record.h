#pragma once
// The record of what exports of this program wrote into an export directory,
// so that an export of everything can remove the files an earlier export
// wrote and it did not write again (a notebook renamed, emptied or expunged),
// and nothing else.
//
// The record is the file RECORD_FILE_NAME in the export directory: a first
// line "zettlox export record 1", then one line per file ("F size mtime_ns
// path") and per directory that an export created ("D path"), each path
// relative to the export directory with its bytes below "!", "%" and DEL
// written as "%XX". It is replaced atomically (written under a temporary name
// and renamed over it).
//
// Trust: the record may be missing, damaged, old or planted; it never leads
// to touching a file that is not an export's own. A path is used only when it
// is relative, has no "." or ".." part, stays below the export directory
// without passing a link (every directory on the way is opened without
// following links), and, for a file, names an ".enex" file; a file is removed
// only when it is a regular file whose size and modification time are still
// those recorded when it was written (a file the user replaced or changed is
// left as it is and forgotten); a directory only when it is empty. A line
// that breaks a rule is passed over with a WARNING, a record that cannot be
// read counts as empty.
//
// Each removal is logged at INFO with its path (logger
// "tessarch.export_record"). Used on the export's thread, one export at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tessarch/export/note_exporter.h"

namespace tessarch {

inline constexpr const char* RECORD_FILE_NAME = ".zettlox-export-record";

class ExportRecord {
 public:
  // Reads the record of `export_dir` (which need not exist).
  explicit ExportRecord(std::filesystem::path export_dir);

  // After an export of everything that succeeded: removes each recorded file
  // that `written` does not hold again (nor a path that differs from one of
  // them only in case), then each recorded directory that no file of
  // `written` lies in and that is now empty, deepest first; records
  // `written`, `created_dirs` and what could not be removed. A removal that
  // fails is logged at ERROR and tried again next time; once the record is
  // written, ProgramTerminatedError counts such failures.
  void replace_with(const std::vector<ExportedFile>& written,
                    const std::vector<std::filesystem::path>& created_dirs);
  // After any other export (a selection, or one that failed or stopped):
  // removes nothing and adds what it wrote to the record.
  void add(const std::vector<ExportedFile>& written,
           const std::vector<std::filesystem::path>& created_dirs);

  // The entries read, relative to the export directory (for tests).
  struct File {
    std::string path;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  std::vector<File> files;
  std::vector<std::string> directories;

 private:
  std::string relative(const std::filesystem::path& path) const;
  void write() const;

  std::filesystem::path dir_;
};

}  // namespace tessarch

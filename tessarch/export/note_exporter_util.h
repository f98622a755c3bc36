#pragma once
// Safe paths of export files below a base directory, made from names taken
// from the user's notes (stack names, notebook names, note titles): the
// characters file systems refuse become "_", "." and ".." become "_" and
// "__", every name is kept within MAX_FILE_NAME_LEN bytes of UTF-8 without
// splitting a character, and a taken file name is numbered "name (i).ext"
// unless overwriting. A name held by an entry of another kind (a file where a
// directory is wanted, a directory or a link where a file is wanted) is
// numbered the same way, also when overwriting; a link is never followed. The
// result always lies inside the base directory.
//
// Names that differ only in case are one name (fold_case), as on the file
// systems that ignore case (USB sticks, macOS, Windows): directories of such
// names are one directory, and files of such names in one run are numbered.
//
// Used on one thread. Directories are created on the way; files are not. The
// first time a file is asked for in a directory, the temporaries that killed
// exports left there are removed (remove_export_debris).
// Failures: ValueError (tessarch/core/errors.h) for a name that cannot be made safe
// (an extension longer than the limit); file-system failures pass on as
// std::filesystem::filesystem_error.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarch {

inline constexpr std::size_t MAX_FILE_NAME_LEN = 255;

class SafePath {
 public:
  // No file-system work.
  explicit SafePath(std::filesystem::path base_dir, bool overwrite = false);

  // The safe path of a file, given the raw directory names from the base
  // directory down and the file name last (at least one name). Creates the
  // base directory and every directory on the way; not the file.
  //
  // While overwriting, a file name of an earlier run is used unchanged, but a
  // path this object has already handed out for a file is numbered as if not
  // overwriting, so that two files of one run never share a path.
  //
  // A `number` above 0 makes the file's name numbered from the start: "stem
  // (number).ext" is tried first, then the numbers after it.
  std::filesystem::path get_file(const std::vector<std::string>& names, unsigned number = 0);
  std::filesystem::path get_file(std::initializer_list<std::string> names) {
    return get_file(std::vector<std::string>(names));
  }

  std::filesystem::path main_base_dir;
  bool overwrite;
  // Raw directory names (as given, before any change) -> the directory made.
  std::map<std::vector<std::string>, std::filesystem::path> safe_paths;
  // The directories below the base directory that this object created, in
  // order of creation (the base directory itself is never listed).
  std::vector<std::filesystem::path> created_dirs;

 private:
  std::filesystem::path _get(const std::vector<std::string>& paths, bool is_dir, bool overwrite,
                             unsigned number = 0);

  // (parent directory, folded name) of the files handed out.
  std::set<std::pair<std::filesystem::path, std::string>> files_of_run_;
  // (parent directory, folded name) -> the directory made for it.
  std::map<std::pair<std::filesystem::path, std::string>, std::filesystem::path> dirs_by_folded_;
  std::set<std::filesystem::path> cleaned_dirs_;
};

// The key under which names that differ only in case are one name: the name
// in capitals, then by Unicode's full case folding and in NFC (libunistring),
// so that letters of every script with case fold together, as do the letters
// that share a capital (dotless i with i, long s with s, final sigma with
// sigma, ...), "ß" with "ss", and precomposed with decomposed accents. Bytes
// that are no well-formed UTF-8 stay as they are, and the text between them
// is folded piece by piece.
std::string fold_case(std::string_view name);

// Stem and extension: the extension runs from the last "." on, when that "."
// is neither the first nor the last character; otherwise there is none.
std::pair<std::string, std::string> split_name(std::string_view name);

// The raw name with its characters replaced, "." and ".." made "_" and "__",
// and trimmed; not yet numbered.
std::string safe_name(std::string_view raw_name);
// The safe path of one raw file name inside `target_dir` (see SafePath).
std::filesystem::path _get_safe_path(const std::filesystem::path& target_dir,
                                     std::string_view new_name, bool overwrite = false);
// Creates the directory and every missing one above it unless it is one.
void _ensure_path(const std::filesystem::path& output_path);
// The null character and the nine characters < > : " / \ | ? * each become
// "_".
std::string _replace_bad_characters(std::string_view string);
// Stem and extension within `max_len` bytes, the stem cut at its end.
// ValueError "File name is too long but cannot be safely trimmed:
// {file_name}" when the extension alone does not fit.
std::string _trim_name(std::string_view file_name, std::string_view file_ext,
                       std::size_t max_len = MAX_FILE_NAME_LEN);
// Whole characters dropped from the end until the UTF-8 text fits; a room of
// 0 or less gives the empty text.
std::string _trim_string(std::string_view string, std::ptrdiff_t max_len);
// "stem (number).ext" of a safe name, its stem cut so that the name stays
// within 255 bytes; the name itself for number 0.
std::string numbered_name(std::string_view file_name, unsigned number);
// The first name that `is_taken` refuses not: the name itself, then
// numbered_name 1, 2, ...; with `first` above 0, numbered_name `first`,
// `first` + 1, ...
std::string number_free_name(std::string_view file_name,
                             const std::function<bool(const std::string&)>& is_taken,
                             unsigned first = 0);

// A fresh name ".zettlox-{16 hex digits}.tmp" for a file being written.
std::string make_export_temporary_name();
// Whether a name has exactly that form.
bool is_export_temporary_name(std::string_view name);
// Removes every regular file of that form in the directory that no writer
// holds locked (a writer locks its file for as long as it writes). Nothing
// else is touched; a directory that cannot be read is left alone.
void remove_export_debris(const std::filesystem::path& dir);

}  // namespace tessarch

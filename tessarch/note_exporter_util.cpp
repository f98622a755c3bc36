/*
 * Turns arbitrary names into paths below a base directory. Each name has nine path-hostile
 * characters replaced by underscores, is trimmed to a byte limit on a UTF-8 character boundary
 * and, unless overwriting, gets a " (n)" number so it names no entry on disk. SafePath resolves a
 * name list level by level: it creates and caches each directory, so equal directory names share
 * one folder. It also records every file path it hands out, so that with overwriting a second file
 * of one run is numbered instead of replacing the first.
 */
#include "tessarch/note_exporter_util.h"

#include <stdexcept>
#include <system_error>

#include "tessarch/errors.h"

namespace fs = std::filesystem;

namespace tessarch {

namespace {

// An entry of any kind, a dangling symbolic link included.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as taken. A missing
  // entry, or a path component that is a file, reads as absent; any other error is thrown.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("cannot inspect path", path, ec);
  }
  return fs::exists(st);
}

// A name with a null character would be cut short by every system call and
// could then name something else (even ".." ).
void reject_null(std::string_view name) {
  if (name.find('\0') == std::string_view::npos) return;
  std::string shown;
  // The message shows each null as "\0" so the part after it, which system calls would drop, stays
  // visible.
  for (char c : name) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  throw ValueError("Name contains a null character: " + shown);
}

}  // namespace

SafePath::SafePath(fs::path base_dir, bool overwrite_)
    : main_base_dir(std::move(base_dir)), overwrite(overwrite_) {}

fs::path SafePath::get_file(const std::vector<std::string>& names) {
  if (names.empty()) throw std::invalid_argument("get_file needs at least one name");
  // Only the file name follows the overwrite setting; directory levels are always resolved with
  // overwrite true, so they reuse what exists.
  return _get(names, false, overwrite);
}

// Recurses over name prefixes. For example, get_file({"Stack", "Book.enex"}) first resolves
// {"Stack"} as a directory: base is ensured, base/Stack is created and cached. It then returns
// base/Stack/Book.enex. File paths are never cached, so each file call can get a fresh number.
fs::path SafePath::_get(const std::vector<std::string>& paths, bool is_dir, bool overwrite_) {
  if (is_dir) {
    if (auto found = safe_paths.find(paths); found != safe_paths.end()) return found->second;
  }

  fs::path parent;
  if (paths.size() > 1) {
    // Directories are reused, never numbered: names that come out the same
    // share one directory.
    parent = _get(std::vector<std::string>(paths.begin(), paths.end() - 1), true, true);
  } else {
    parent = main_base_dir;
    // Only the top level creates the base with all missing parents; deeper levels need just one
    // create_directory because their parent already exists.
    _ensure_path(parent);
  }

  fs::path path = _get_safe_path(parent, paths.back(), overwrite_);

  if (is_dir) {
    if (!fs::is_directory(path)) fs::create_directory(path);
    safe_paths.emplace(paths, path);
    return path;
  }

  if (overwrite_ && files_of_run_.contains(path)) {
    // Replacing a file of an earlier run is what overwriting is for, but this
    // one was written by this very run: keep both.
    const fs::path dir = path.parent_path();
    const std::string name = number_free_name(path.filename().string(), [&](const std::string& n) {
      return files_of_run_.contains(dir / n);
    });
    // For example, two notes titled "Plan" in overwrite mode give dir/Plan.enex and then dir/Plan
    // (1).enex.
    path = dir / name;
  }
  files_of_run_.insert(path);
  return path;
}

// Splits at the last dot, so "a.b.enex" gives ("a.b", ".enex"). A leading or trailing dot, as in
// ".hidden" or "x.", means no extension.
std::pair<std::string, std::string> split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) {
    return {std::string(name), std::string()};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

fs::path _get_safe_path(const fs::path& target_dir, std::string_view new_name, bool overwrite) {
  reject_null(new_name);
  std::string name = _replace_bad_characters(new_name);
  // Runs after replacement, so "." becomes "_" and ".." becomes "__", never a reference to the
  // current or parent directory.
  if (name == "." || name == "..") name.assign(name.size(), '_');
  const auto [stem, ext] = split_name(name);
  std::string safe = _trim_name(stem, ext);
  // The number is added after trimming; number_free_name trims the stem again so the numbered name
  // still fits.
  if (!overwrite) safe = _get_non_existant_name(safe, target_dir);
  return target_dir / safe;
}

void _ensure_path(const fs::path& output_path) {
  if (!fs::is_directory(output_path)) fs::create_directories(output_path);
}

std::string _replace_bad_characters(std::string_view string) {
  std::string out(string);
  for (char& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// Lengths are bytes, and the extension is kept whole. For example, with a limit of 10 and ".enex",
// the stem is cut to 5 bytes. It throws when the extension alone leaves no room.
std::string _trim_name(std::string_view file_name, std::string_view file_ext, std::size_t max_len) {
  if (file_name.size() + file_ext.size() <= max_len) {
    return std::string(file_name) + std::string(file_ext);
  }
  // Signed arithmetic, so an extension longer than the limit gives a negative room instead of
  // wrapping around.
  const auto room = static_cast<std::ptrdiff_t>(max_len) - static_cast<std::ptrdiff_t>(file_ext.size());
  std::string trimmed = _trim_string(file_name, room);
  if (trimmed.size() + file_ext.size() > max_len) {
    throw ValueError("File name is too long but cannot be safely trimmed: " +
                                std::string(file_name));
  }
  return trimmed + std::string(file_ext);
}

std::string _trim_string(std::string_view string, std::ptrdiff_t max_len) {
  if (max_len <= 0) return {};
  auto cut = static_cast<std::size_t>(max_len);
  if (string.size() <= cut) return std::string(string);
  // Step back to the first byte of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(string[cut]) & 0xc0) == 0x80) --cut;
  return std::string(string.substr(0, cut));
}

std::string number_free_name(std::string_view file_name,
                             const std::function<bool(const std::string&)>& is_taken) {
  std::string name(file_name);
  if (!is_taken(name)) return name;
  const auto [stem, ext] = split_name(file_name);
  // Counts up from 1 without bound and returns the first name the predicate rejects.
  for (unsigned long i = 1;; ++i) {
    const std::string number = " (" + std::to_string(i) + ")";
    name = stem + number + ext;
    if (name.size() > MAX_FILE_NAME_LEN) {
      const auto room = static_cast<std::ptrdiff_t>(MAX_FILE_NAME_LEN) -
                        static_cast<std::ptrdiff_t>(number.size() + ext.size());
      name = _trim_string(stem, room) + number + ext;
    }
    if (!is_taken(name)) return name;
  }
}

std::string _get_non_existant_name(std::string_view file_name, const fs::path& target_dir) {
  return number_free_name(file_name,
                          [&](const std::string& n) { return entry_exists(target_dir / n); });
}

}  // namespace tessarch

#include "tessarch/export/note_exporter_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

#include "tessarch/core/errors.h"
#include "tessarch/core/locked_temporary.h"

namespace fs = std::filesystem;

namespace tessarch {

namespace {

// The entry itself (a link is not followed); not_found when there is none.
fs::file_status entry_status(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    throw fs::filesystem_error("cannot inspect path", path, ec);
  }
  return st;
}

// A file may take a name that is free or, when overwriting, one that holds a
// regular file; a directory, a link or anything else there is never replaced.
bool taken_for_file(const fs::path& path, bool overwrite) {
  const fs::file_status st = entry_status(path);
  if (!fs::exists(st)) return false;
  return !overwrite || !fs::is_regular_file(st);
}

// A directory may take a name that is free or that holds a directory (never
// one reached through a link, which could lead out of the base directory).
bool taken_for_directory(const fs::path& path) {
  const fs::file_status st = entry_status(path);
  return fs::exists(st) && !fs::is_directory(st);
}

constexpr std::string_view kTempPrefix = ".zettlox-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempHexDigits = 16;

}  // namespace

SafePath::SafePath(fs::path base_dir, bool overwrite_)
    : main_base_dir(std::move(base_dir)), overwrite(overwrite_) {}

fs::path SafePath::get_file(const std::vector<std::string>& names, unsigned number) {
  if (names.empty()) throw std::invalid_argument("get_file needs at least one name");
  return _get(names, false, overwrite, number);
}

fs::path SafePath::_get(const std::vector<std::string>& paths, bool is_dir, bool overwrite_,
                        unsigned number) {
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
    _ensure_path(parent);
  }

  const std::string name = safe_name(paths.back());

  if (is_dir) {
    // Names that differ only in case share the directory of the first.
    const auto folded = std::pair(parent, fold_case(name));
    if (auto found = dirs_by_folded_.find(folded); found != dirs_by_folded_.end()) {
      safe_paths.emplace(paths, found->second);
      return found->second;
    }
    // Only something that is not a directory (a file of the same name, a
    // link) makes a directory name taken; it is then numbered like a file.
    const fs::path path = parent / number_free_name(name, [&](const std::string& n) {
                            return taken_for_directory(parent / n);
                          });
    if (!fs::exists(entry_status(path)) && fs::create_directory(path)) created_dirs.push_back(path);
    safe_paths.emplace(paths, path);
    dirs_by_folded_.emplace(folded, path);
    return path;
  }

  // A directory this run writes a file into is first cleared of what killed
  // runs left there.
  if (cleaned_dirs_.insert(parent).second) remove_export_debris(parent);

  // While overwriting, a file name of an earlier run is used unchanged, but a
  // file that this very run wrote keeps its place: both stay, also when their
  // names differ only in case.
  const std::string file = number_free_name(
      name,
      [&](const std::string& n) {
        return files_of_run_.contains({parent, fold_case(n)}) ||
               taken_for_file(parent / n, overwrite_);
      },
      number);
  files_of_run_.emplace(parent, fold_case(file));
  return parent / file;
}

std::pair<std::string, std::string> split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) {
    return {std::string(name), std::string()};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string safe_name(std::string_view raw_name) {
  const std::string name = _replace_bad_characters(raw_name);
  auto [stem, ext] = split_name(name);
  // A stem of dots alone ("." or ".." as a name, or such a name with ".enex"
  // after it) would name the directory itself, its parent or a hidden entry.
  if (!stem.empty() && stem.find_first_not_of('.') == std::string::npos) {
    stem.assign(stem.size(), '_');
  }
  return _trim_name(stem, ext);
}

fs::path _get_safe_path(const fs::path& target_dir, std::string_view new_name, bool overwrite) {
  return target_dir / number_free_name(safe_name(new_name), [&](const std::string& n) {
           return taken_for_file(target_dir / n, overwrite);
         });
}

void _ensure_path(const fs::path& output_path) {
  if (!fs::is_directory(output_path)) fs::create_directories(output_path);
}

std::string _replace_bad_characters(std::string_view string) {
  std::string out;
  out.reserve(string.size());
  for (std::size_t i = 0; i < string.size(); ++i) {
    const auto c = static_cast<unsigned char>(string[i]);
    // Control characters (C0, DEL, and C1 in its UTF-8 form) make names that
    // shells and file managers show garbled or split.
    const bool c1 = c == 0xC2 && i + 1 < string.size() &&
                    static_cast<unsigned char>(string[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(string[i + 1]) <= 0x9F;
    if (c1) ++i;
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
        out.push_back('_');
        break;
      default:
        out.push_back(c < 0x20 || c == 0x7F || c1 ? '_' : static_cast<char>(c));
        break;
    }
  }
  return out;
}

std::string _trim_name(std::string_view file_name, std::string_view file_ext, std::size_t max_len) {
  if (file_name.size() + file_ext.size() <= max_len) {
    return std::string(file_name) + std::string(file_ext);
  }
  const auto room =
      static_cast<std::ptrdiff_t>(max_len) - static_cast<std::ptrdiff_t>(file_ext.size());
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

std::string numbered_name(std::string_view file_name, unsigned number) {
  if (number == 0) return std::string(file_name);
  const auto [stem, ext] = split_name(file_name);
  const std::string suffix = " (" + std::to_string(number) + ")";
  std::string name = stem + suffix + ext;
  if (name.size() > MAX_FILE_NAME_LEN) {
    // Each number starts again from the whole stem.
    const auto room = static_cast<std::ptrdiff_t>(MAX_FILE_NAME_LEN) -
                      static_cast<std::ptrdiff_t>(suffix.size() + ext.size());
    name = _trim_string(stem, room) + suffix + ext;
  }
  return name;
}

std::string number_free_name(std::string_view file_name,
                             const std::function<bool(const std::string&)>& is_taken,
                             unsigned first) {
  for (unsigned i = first;; ++i) {
    std::string name = numbered_name(file_name, i);
    if (!is_taken(name)) return name;
  }
}

std::string make_export_temporary_name() {
  std::random_device random;
  char name[40];
  std::snprintf(name, sizeof name, "%s%08x%08x%s", kTempPrefix.data(), random(), random(),
                kTempSuffix.data());
  return name;
}

bool is_export_temporary_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempHexDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  for (char c : name.substr(kTempPrefix.size(), kTempHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void remove_export_debris(const fs::path& dir) {
  // A file still being written is locked by its writer.
  remove_unlocked_temporaries(dir, is_export_temporary_name, /*own_only=*/false);
}

}  // namespace tessarch

/*
 * Keeps a text file in the export directory that lists the .enex files and the directories an
 * export wrote, so that the next export can remove what it no longer writes. The constructor reads
 * the record, passing over invalid lines and duplicates. add merges one run's results and rewrites
 * the record. replace_with removes recorded files that this run did not write and that are
 * unchanged since, then removes empty recorded directories, and rewrites the record. Paths are
 * stored relative to the directory, percent-escaped, and each one passes parts_of before it is
 * used.
 */
#include "tessarch/export/export_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/logging.h"
#include "tessarch/export/note_exporter_util.h"

namespace fs = std::filesystem;

namespace tessarch {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  // Made on the first call and shared afterwards.
  static const auto log = logging::get("tessarch.export_record");
  return log;
}

// The first line of the record; if it differs, the whole record is ignored.
constexpr std::string_view kHeader = "zettlox export record 1";
// A record larger than this is not one of ours.
constexpr std::size_t kMaxRecordSize = 64u << 20;
// Deeper than any layout of the export (stack / notebook / note).
constexpr std::size_t kMaxDepth = 8;

// Owns one descriptor and closes it when destroyed or assigned over; -1 means none and tests
// false. A move leaves the source at -1, so only one owner closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

std::string escape(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Blanks and line ends must be escaped because the record splits fields on ' ' and lines on
    // '\n'; '%' is escaped so that unescape reads it back. For example, "a b" becomes "a%20b".
    if (c <= ' ' || c == '%' || c == 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the '%', so "a%2" fails. Only the uppercase hex digits that
    // escape writes are accepted.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 1; k <= 2; ++k) {
      const char h = text[i + k];
      value <<= 4;
      if (h >= '0' && h <= '9') {
        value |= static_cast<unsigned>(h - '0');
      } else if (h >= 'A' && h <= 'F') {
        value |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// The parts of a path below the export directory, or none when it could
// leave it (absolute, "." or "..", empty parts, a null character).
std::optional<std::vector<std::string>> parts_of(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    std::string part(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Paths with more than kMaxDepth parts are rejected too.
  if (parts.size() > kMaxDepth) return std::nullopt;
  return parts;
}

// The name must be longer than the suffix alone.
bool is_enex(std::string_view path) { return path.size() > 5 && path.ends_with(".enex"); }

std::optional<std::uint64_t> number_of(std::string_view text) {
  // At most 19 digits keeps the value below 10^19, which fits in 64 unsigned bits, so the sum
  // cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The directory holding the last part, opened below `base` without following
// a link on the way; invalid when some part is no directory of its own.
Fd open_parent(int base, const std::vector<std::string>& parts) {
  // Works on a duplicate, so closing the result leaves base open. O_NOFOLLOW makes openat fail on
  // a link, which leaves dir invalid and ends the loop. For a path of one part the duplicate
  // itself is returned.
  Fd dir(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    dir =
        Fd(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

bool inside(const std::string& dir, const std::string& path) {
  // A '/' must follow the prefix: "a" holds "a/x.enex" but not "ab/x.enex".
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

}  // namespace

ExportRecord::ExportRecord(fs::path export_dir) : dir_(std::move(export_dir)) {
  const fs::path path = dir_ / RECORD_FILE_NAME;
  // O_NOFOLLOW: a link in the record's place is not read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A missing record is the normal first run and is silent; the lists then stay empty.
    if (errno != ENOENT && errno != ENOTDIR) {
      logger()->warn("Cannot read the export record {}: {}; nothing is removed this time",
                     path.string(), std::strerror(errno));
    }
    return;
  }
  struct stat st {};
  // The size cap keeps a huge file from being read into memory.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxRecordSize) {
    logger()->warn("The export record {} is no record; nothing is removed this time",
                   path.string());
    return;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // If the file ends before its stat size, the text is cut to what was read.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);

  std::size_t pos = 0;
  const auto next_line = [&]() -> std::optional<std::string_view> {
    if (pos >= text.size()) return std::nullopt;
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {  // cut short: the line is not whole
      pos = text.size();
      return std::nullopt;
    }
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    return line;
  };
  // The header line must match exactly.
  if (next_line() != kHeader) {
    logger()->warn(
        "The export record {} is damaged or of another version; nothing is removed "
        "this time",
        path.string());
    return;
  }
  std::set<std::string> seen_files;
  std::set<std::string> seen_dirs;
  while (auto line = next_line()) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Split on each single blank. Two blanks in a row give an empty field, which number_of and
    // parts_of reject.
    for (;;) {
      const std::size_t blank = line->find(' ', start);
      fields.push_back(
          line->substr(start, blank == std::string_view::npos ? blank : blank - start));
      if (blank == std::string_view::npos) break;
      start = blank + 1;
    }
    bool ok = false;
    // A file line reads "F size mtime path", and both numbers must be plain digits.
    if (fields.size() == 4 && fields[0] == "F") {
      const auto size = number_of(fields[1]);
      const auto mtime = number_of(fields[2]);
      const auto file = unescape(fields[3]);
      if (size && mtime && file && parts_of(*file) && is_enex(*file)) {
        ok = true;
        // A repeated path keeps its first entry, yet the line still counts as valid.
        if (seen_files.insert(*file).second) {
          files.push_back({*file, *size, static_cast<std::int64_t>(*mtime)});
        }
      }
    } else if (fields.size() == 2 && fields[0] == "D") {
      const auto dir = unescape(fields[1]);
      if (dir && parts_of(*dir)) {
        ok = true;
        if (seen_dirs.insert(*dir).second) directories.push_back(*dir);
      }
    }
    if (!ok) {
      logger()->warn("Passing over a line of the export record {} that is not valid: {}",
                     path.string(), escape(*line));
    }
  }
}

std::string ExportRecord::relative(const fs::path& path) const {
  // A path outside dir_ gives ".." parts, or an empty path, and dir_ itself gives "."; parts_of
  // rejects all of these, so the caller gets an empty string and skips the path.
  const fs::path rel = path.lexically_relative(dir_);
  const std::string text = rel.generic_string();
  if (!parts_of(text)) return {};
  return text;
}

void ExportRecord::add(const std::vector<ExportedFile>& written,
                       const std::vector<fs::path>& created_dirs) {
  // Nothing new, so the record is not rewritten.
  if (written.empty() && created_dirs.empty()) return;
  for (const auto& file : written) {
    const std::string rel = relative(file.path);
    if (rel.empty() || !is_enex(rel)) continue;
    auto found =
        std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == rel; });
    // A new path gets an entry; an existing one only takes the new size and mtime.
    if (found == files.end()) found = files.insert(files.end(), File{rel});
    found->size = file.size;
    found->mtime_ns = file.mtime_ns;
  }
  for (const auto& dir : created_dirs) {
    const std::string rel = relative(dir);
    if (!rel.empty() && std::find(directories.begin(), directories.end(), rel) == directories.end())
      directories.push_back(rel);
  }
  write();
}

void ExportRecord::replace_with(const std::vector<ExportedFile>& written,
                                const std::vector<fs::path>& created_dirs) {
  std::vector<File> kept;
  std::set<std::string> written_paths;
  std::map<std::string, std::string> written_folded;  // folded -> as written
  std::vector<File> now;
  for (const auto& file : written) {
    const std::string rel = relative(file.path);
    // Written paths are deduplicated. written_folded maps each case-folded path to its path as
    // written, for the same-file check below.
    if (rel.empty() || !is_enex(rel) || !written_paths.insert(rel).second) continue;
    written_folded.emplace(fold_case(rel), rel);
    now.push_back({rel, file.size, file.mtime_ns});
  }

  std::int64_t failures = 0;
  // The old recorded directories plus the newly created ones, without duplicates.
  std::vector<std::string> dirs = directories;
  for (const auto& dir : created_dirs) {
    const std::string rel = relative(dir);
    if (!rel.empty() && std::find(dirs.begin(), dirs.end(), rel) == dirs.end()) dirs.push_back(rel);
  }

  // If the directory cannot be opened, no file is removed. Old entries not written this run are
  // then left out of the new record.
  Fd base(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& file : files) {
    if (written_paths.contains(file.path)) continue;
    if (!base) break;
    // Recorded paths passed parts_of when they were read or added, so the optional holds a value.
    const auto parts = *parts_of(file.path);
    const Fd parent = open_parent(base.get(), parts);
    if (!parent) continue;  // gone, or a link or file on the way: not ours to follow
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so a link fails S_ISREG below and is kept. A path
    // that has vanished drops out of the record.
    if (::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A path written again in another case is the written file itself where
    // the file system ignores case.
    if (auto same = written_folded.find(fold_case(file.path)); same != written_folded.end()) {
      struct stat now_st {};
      // The same inode and device as the written path means one file under two spellings, so it is
      // not removed.
      if (::lstat((dir_ / same->second).c_str(), &now_st) == 0 && now_st.st_ino == st.st_ino &&
          now_st.st_dev == st.st_dev)
        continue;
    }
    // Nanoseconds, as the record stores them: 2 s and 5 ns give 2000000005.
    const std::int64_t mtime =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A change of type, size or mtime leaves the file in place, and it drops out of the record.
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) != file.size ||
        mtime != file.mtime_ns) {
      logger()->info("Keeping {}: it changed after an export wrote it",
                     (dir_ / file.path).string());
      continue;
    }
    // A file that could not be removed stays recorded, so a later run tries again. It also counts
    // toward the error thrown at the end.
    if (::unlinkat(parent.get(), parts.back().c_str(), 0) != 0) {
      logger()->error("Cannot remove {}, which an earlier export wrote: {}",
                      (dir_ / file.path).string(), std::strerror(errno));
      ++failures;
      kept.push_back(file);
      continue;
    }
    logger()->info("Removed {}: an earlier export wrote it, this one did not",
                   (dir_ / file.path).string());
  }

  // Deepest first, so that a directory emptied by removing the one inside it
  // goes too.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    // More slashes sort first: "a/b" comes before "a".
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  std::vector<std::string> kept_dirs;
  for (const auto& dir : dirs) {
    // A directory that holds a file written this run stays recorded and is not touched.
    const bool used =
        std::any_of(now.begin(), now.end(), [&](const File& f) { return inside(dir, f.path); });
    if (used) {
      kept_dirs.push_back(dir);
      continue;
    }
    if (!base) continue;
    const auto parts = *parts_of(dir);
    const Fd parent = open_parent(base.get(), parts);
    if (!parent) continue;
    // AT_REMOVEDIR removes only an empty directory.
    if (::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR) == 0) {
      logger()->info("Removed the empty directory {}, which an earlier export made",
                     (dir_ / dir).string());
    } else if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY || errno == EACCES ||
               errno == EPERM) {
      kept_dirs.push_back(dir);  // holds something else: it stays, and stays ours
    }
  }

  // The record now lists this run's files plus those that could not be removed.
  files = std::move(now);
  files.insert(files.end(), kept.begin(), kept.end());
  directories = std::move(kept_dirs);
  if (base || !files.empty()) write();
  if (failures > 0) {
    // Thrown only after the record has been written, so the record already shows what was removed.
    throw ProgramTerminatedError(
        failures == 1 ? "1 file of an earlier export could not be removed. The log names it."
                      : std::to_string(failures) +
                            " files of an earlier export could not be removed. The log names "
                            "them.");
  }
}

void ExportRecord::write() const {
  // One header line, then "F size mtime path" for each file and "D path" for each directory.
  std::string text(kHeader);
  text += '\n';
  for (const auto& file : files) {
    text += "F " + std::to_string(file.size) + " " + std::to_string(file.mtime_ns) + " " +
            escape(file.path) + "\n";
  }
  for (const auto& dir : directories) text += "D " + escape(dir) + "\n";

  const fs::path target = dir_ / RECORD_FILE_NAME;
  fs::path temp;
  Fd fd;
  // A fresh temporary name on each attempt. O_EXCL fails with EEXIST on a name that is taken, and
  // the loop tries again up to 101 times.
  for (int attempt = 0; !fd; ++attempt) {
    temp = dir_ / make_export_temporary_name();
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd && (errno != EEXIST || attempt >= 100)) {
      throw fs::filesystem_error("Cannot write the export record", temp,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  const auto fail = [&](const char* what) {
    // errno is read first because fs::remove may change it. The temporary is removed so that no
    // partial file is left behind.
    const std::error_code ec(errno, std::generic_category());
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw fs::filesystem_error(what, target, ec);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take less than it was given; the loop goes on with the rest and retries on EINTR.
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Cannot write the export record");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data reaches the disk before the rename, so the record is either the whole old text or the
  // whole new one.
  if (::fsync(fd.get()) != 0) fail("Cannot write the export record");
  fd = Fd();
  // rename replaces the target in a single step.
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("Cannot replace the export record");
}

}  // namespace tessarch

// Creating a new note database atomically: the file is built whole under a
// temporary name beside its final path and only then given that name, so a
// crash, a full disk or a failing statement never leaves a half-made database
// where the program looks for one.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "tessarch/core/locked_temporary.h"
#include "tessarch/core/stop_signal.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_internal.h"

namespace fs = std::filesystem;

namespace tessarch {

namespace detail {
std::function<void(std::string_view step)> db_creation_hook;
}  // namespace detail

namespace {

constexpr std::size_t kRandomChars = 12;
constexpr std::string_view kTempSuffix = ".tmp";

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void step(std::string_view name) {
  if (detail::db_creation_hook) detail::db_creation_hook(name);
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ".{name}.{12 letters or digits}.tmp": the temporaries of this module only.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  const std::size_t prefix = 1 + name.size() + 1;
  if (entry.size() != prefix + kRandomChars + kTempSuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[prefix - 1] != '.')
    return false;
  if (!entry.ends_with(kTempSuffix)) return false;
  for (char c : entry.substr(prefix, kRandomChars))
    if (!is_alnum(c)) return false;
  return true;
}

std::string random_part() {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kAlphabet) - 2);
  std::string out;
  for (std::size_t i = 0; i < kRandomChars; ++i) out += kAlphabet[pick(random)];
  return out;
}

// The temporary: created here, exclusively and owner-only, never through a
// link, and locked for the creation's lifetime.
class Temporary {
 public:
  Temporary(const fs::path& dir, const std::string& name) {
    for (int attempt = 0;; ++attempt) {
      path_ = dir / ("." + name + "." + random_part() + std::string(kTempSuffix));
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) {
        if (errno == EEXIST && attempt < 100) continue;
        fail("Cannot create database file", path_, errno);
      }
      if (::flock(fd_, LOCK_EX) != 0) fail("Cannot lock database file", path_, errno);
      // Another creation may have taken the file for stale between the open
      // and the lock, and removed it: then start again under a new name.
      if (still_named(fd_, path_)) break;
      ::close(std::exchange(fd_, -1));
      if (attempt >= 100) fail("Cannot create database file", path_, EEXIST);
    }
    // The umask may have taken away the owner's own bits.
    if (::fchmod(fd_, 0600) != 0) {
      const int error = errno;
      discard();
      fail("Cannot set database file mode", path_, error);
    }
  }

  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() { discard(); }

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  // The file now has its final name; the lock ends with the descriptor.
  void published() {
    published_ = true;
    ::close(std::exchange(fd_, -1));
  }

 private:
  void discard() {
    if (!published_ && !path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  fs::path path_;
  int fd_ = -1;
  bool published_ = false;
};

// Schema and settings rows as one transaction. The temporary needs no
// rollback journal of its own: if the creation dies, the file is thrown away.
void build(const fs::path& path, const SettingsRows& settings) {
  SQLite::Database db(path.c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW,
                      storage_detail::kBusyTimeoutMs);
  db.exec("PRAGMA journal_mode=MEMORY");
  db.exec("BEGIN");
  db.exec(DB_SCHEMA);
  step("schema");
  SQLite::Statement insert(db, "replace into config(name, value) values (?, ?)");
  for (const auto& [name, value] : settings) {
    insert.bind(1, name);
    insert.bind(2, value);
    insert.exec();
    insert.reset();
  }
  step("settings");
  db.exec("COMMIT");
}

// Gives the temporary the final name. Without `replace` nothing at the path is
// ever replaced, even something that appeared during the creation.
void publish(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("Cannot replace database file", to, errno);
    return;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw FileExistsError();
  if (errno != EINVAL && errno != ENOSYS) fail("Cannot create database file", to, errno);
  // A file system without the no-replace rename: a hard link fails just as
  // surely when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) throw FileExistsError();
    fail("Cannot create database file", to, errno);
  }
  ::unlink(from.c_str());
}

void sync_directory(const fs::path& dir) {
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open database directory", target, errno);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error != EINVAL) fail("Cannot sync database directory", target, error);
}

}  // namespace

void initialize_db(const fs::path& database_path, const SettingsRows& settings, bool replace) {
  std::error_code ec;
  if (!replace && fs::symlink_status(database_path, ec).type() != fs::file_type::not_found)
    throw FileExistsError();
  const fs::path dir = database_path.parent_path();
  const std::string name = database_path.filename().string();

  // A creation holds its temporary locked for as long as it runs, so an
  // unlocked one belongs to a creation that died.
  remove_unlocked_temporaries(
      dir, [&](std::string_view entry) { return is_temporary_of(entry, name); },
      /*own_only=*/true);
  Temporary temp(dir, name);
  step("file");
  build(temp.path(), settings);
  step("written");
  if (::fsync(temp.fd()) != 0) fail("Cannot sync database file", temp.path(), errno);
  step("publish");
  // A creation whose run was stopped (a sign-in window being closed) leaves
  // nothing behind, not even a finished database.
  if (stop_requested()) throw OperationStopped();
  publish(temp.path(), database_path, replace);
  temp.published();
  sync_directory(dir);
}

}  // namespace tessarch

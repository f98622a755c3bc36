/*
 * Unlinks temporaries that no writer holds locked. It tells whether a path still names an open
 * file by comparing the device and inode that fstat and lstat report.
 */
#include "tessarch/core/locked_temporary.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace fs = std::filesystem;

namespace tessarch {

bool still_named(int fd, const fs::path& path) {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev;
}

void remove_unlocked_temporaries(const fs::path& dir,
                                 const std::function<bool(std::string_view name)>& is_temporary,
                                 bool own_only) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_temporary(path.filename().string())) continue;
    // O_NOFOLLOW refuses links, and O_NONBLOCK keeps a FIFO from stalling the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A non-blocking flock succeeds only when no writer holds the file. The unlink happens while
    // this lock is held, and close releases it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!own_only || st.st_uid == ::geteuid()) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

}  // namespace tessarch

#pragma once
// A SQLite VFS over the default one that counts the syncs of files to the
// disk and can make each of them take longer, as on a slower disk (a spinning
// disk's sync takes about 10 ms). While it lives it is the default VFS, so
// every connection opened meanwhile in this process goes through it; the
// connections must be closed before it is destroyed.
//
// The count is that of the system calls (fsync, fdatasync) the default VFS
// makes: one per sync of a file, and one more at the first sync of a new
// journal, which syncs its directory too. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

struct sqlite3_vfs;

namespace testsupport {

class SlowSyncVfs {
 public:
  // `delay`: added to every sync call (also to the directory's).
  explicit SlowSyncVfs(std::chrono::microseconds delay = std::chrono::microseconds{0});
  ~SlowSyncVfs();
  SlowSyncVfs(const SlowSyncVfs&) = delete;
  SlowSyncVfs& operator=(const SlowSyncVfs&) = delete;

  // Sync calls made since the VFS was installed.
  std::uint64_t syncs() const { return syncs_.load(); }
  void set_delay(std::chrono::microseconds delay) { delay_us_ = delay.count(); }

 private:
  struct Shim;
  friend struct Shim;
  void synced(bool with_directory);

  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::int64_t> delay_us_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs* vfs_ = nullptr;
};

}  // namespace testsupport

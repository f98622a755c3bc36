// The shim's files wrap the default VFS's files: each shim file is followed
// in the same allocation by the real one, and every method but the sync is
// handed on unchanged.

#include "tests/support/slow_sync_vfs.h"

#include <sqlite3.h>

#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The shim's static callbacks receive no pointer to their SlowSyncVfs, so they reach it through
// this global. The constructor refuses to run while it is set.
SlowSyncVfs* installed = nullptr;  // one shim at a time

// base must come first, because SQLite hands the shim a sqlite3_file* that is cast back to
// ShimFile*.
struct ShimFile {
  sqlite3_file base;
  // Points just past this struct, into the same allocation, where the default VFS keeps its own
  // file.
  sqlite3_file* real;
  // A journal made by this open: the default VFS syncs its directory too at
  // its first sync.
  bool syncs_directory;
};
// The real file starts at file + 1. A size that is a multiple of 8 keeps that address 8-byte
// aligned whenever the allocation itself is.
static_assert(sizeof(ShimFile) % 8 == 0, "the real file follows, aligned");

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }
const sqlite3_io_methods& methods(sqlite3_file* file) { return *real(file)->pMethods; }

}  // namespace

struct SlowSyncVfs::Shim {
  static int close(sqlite3_file* f) { return methods(f).xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return methods(f).xRead(real(f), p, n, o);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    return methods(f).xWrite(real(f), p, n, o);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return methods(f).xTruncate(real(f), size);
  }
  // The flag is read and cleared before counting. A new journal synced twice therefore counts 2,
  // then 1: three in all, matching the default VFS's extra directory fsync on the first sync only.
  static int sync(sqlite3_file* f, int flags) {
    auto* file = reinterpret_cast<ShimFile*>(f);
    const bool directory = file->syncs_directory;
    file->syncs_directory = false;
    // The count and the sleep happen before the real sync, so the real sync's result is returned
    // unchanged.
    installed->synced(directory);
    return methods(f).xSync(real(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return methods(f).xFileSize(real(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return methods(f).xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return methods(f).xUnlock(real(f), level); }
  static int check_reserved(sqlite3_file* f, int* out) {
    return methods(f).xCheckReservedLock(real(f), out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return methods(f).xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return methods(f).xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return methods(f).xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return methods(f).xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return methods(f).xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { methods(f).xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) {
    return methods(f).xShmUnmap(real(f), remove);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    // Real methods below version 3 have no xFetch. Reporting a null page with SQLITE_OK makes
    // SQLite fall back to xRead.
    if (methods(f).iVersion < 3) {
      *out = nullptr;
      return SQLITE_OK;
    }
    return methods(f).xFetch(real(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    if (methods(f).iVersion < 3) return SQLITE_OK;
    return methods(f).xUnfetch(real(f), offset, p);
  }

  // The shim declares version 3 so that SQLite may call fetch and unfetch, which degrade as shown
  // above. The positional order must match the fields of sqlite3_io_methods.
  static constexpr sqlite3_io_methods io = {
      3,        close,       read,           write,        truncate,    sync,   file_size,
      lock,     unlock,      check_reserved, file_control, sector_size, device, shm_map,
      shm_lock, shm_barrier, shm_unmap,      fetch,        unfetch};

  // Every VFS-level callback ignores the sqlite3_vfs* it is given and forwards to the default VFS
  // saved by the installed shim.
  static sqlite3_vfs* base() { return installed->base_; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<ShimFile*>(f);
    // SQLite allocated szOsFile bytes for f, which the constructor sized as sizeof(ShimFile) plus
    // the default VFS's file size, so the real file fits right after the shim.
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->syncs_directory =
        (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0;
    const int rc = base()->xOpen(base(), name, file->real, flags, out_flags);
    // SQLite calls xClose only when pMethods is set. Copying whether the real open set it keeps a
    // failed open from being closed through the shim.
    file->base.pMethods = file->real->pMethods != nullptr ? &io : nullptr;
    return rc;
  }
  static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
    return base()->xDelete(base(), name, sync_dir);
  }
  static int access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return base()->xAccess(base(), name, flags, out);
  }
  static int full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return base()->xFullPathname(base(), name, n, out);
  }
  static void* dl_open(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }
  static void dl_error(sqlite3_vfs*, int n, char* out) { base()->xDlError(base(), n, out); }
  static void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return base()->xDlSym(base(), handle, symbol);
  }
  static void dl_close(sqlite3_vfs*, void* handle) { base()->xDlClose(base(), handle); }
  static int randomness(sqlite3_vfs*, int n, char* out) {
    return base()->xRandomness(base(), n, out);
  }
  static int sleep(sqlite3_vfs*, int micros) { return base()->xSleep(base(), micros); }
  static int current_time(sqlite3_vfs*, double* out) { return base()->xCurrentTime(base(), out); }
  static int last_error(sqlite3_vfs*, int n, char* out) {
    return base()->xGetLastError(base(), n, out);
  }
  static int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return base()->xCurrentTimeInt64(base(), out);
  }
};

// The delay is stored as a count of microseconds in an atomic, so set_delay can change it while
// other threads sync.
SlowSyncVfs::SlowSyncVfs(std::chrono::microseconds delay) : delay_us_(delay.count()) {
  if (installed != nullptr) throw std::logic_error("a SlowSyncVfs is installed already");
  // Initializes SQLite first, so that sqlite3_vfs_find can see the built-in default VFS.
  sqlite3_initialize();
  base_ = sqlite3_vfs_find(nullptr);
  if (base_ == nullptr) throw std::runtime_error("SQLite has no default VFS");
  vfs_ = new sqlite3_vfs{};
  // Version 2 covers the fields up to xCurrentTimeInt64. The version 3 system-call hooks stay
  // null.
  vfs_->iVersion = 2;
  vfs_->szOsFile = static_cast<int>(sizeof(ShimFile)) + base_->szOsFile;
  vfs_->mxPathname = base_->mxPathname;
  vfs_->zName = "zettlox-slow-sync";
  vfs_->xOpen = Shim::open;
  vfs_->xDelete = Shim::remove;
  vfs_->xAccess = Shim::access;
  vfs_->xFullPathname = Shim::full_pathname;
  vfs_->xDlOpen = Shim::dl_open;
  vfs_->xDlError = Shim::dl_error;
  vfs_->xDlSym = Shim::dl_sym;
  vfs_->xDlClose = Shim::dl_close;
  vfs_->xRandomness = Shim::randomness;
  vfs_->xSleep = Shim::sleep;
  vfs_->xCurrentTime = Shim::current_time;
  vfs_->xGetLastError = Shim::last_error;
  vfs_->xCurrentTimeInt64 = Shim::current_time_int64;
  // Set before registering, because once the shim is the default, any open may call back into it.
  installed = this;
  // Registering with makeDflt = 1 makes the shim the default VFS. On failure the global and the
  // allocation are undone, so another shim can be installed later.
  if (sqlite3_vfs_register(vfs_, 1) != SQLITE_OK) {
    installed = nullptr;
    delete vfs_;
    throw std::runtime_error("cannot register the slow-sync VFS");
  }
}

SlowSyncVfs::~SlowSyncVfs() {
  sqlite3_vfs_unregister(vfs_);
  // The default VFS is the default again.
  sqlite3_vfs_register(base_, 1);
  installed = nullptr;
  delete vfs_;
}

void SlowSyncVfs::synced(bool with_directory) {
  // A directory sync is a second system call, so it counts twice and sleeps twice: with a 10000 µs
  // delay, a new journal's first sync adds 2 and sleeps 20 ms.
  const int calls = with_directory ? 2 : 1;
  syncs_ += calls;
  // The delay is loaded once, so a concurrent set_delay cannot change it in the middle of one
  // sync.
  if (const std::int64_t delay = delay_us_.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(delay * calls));
}

}  // namespace testsupport

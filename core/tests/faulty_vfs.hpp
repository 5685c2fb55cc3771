// A fault-injecting SQLite VFS for tests: a shim over the default "unix" VFS
// that fails the n-th write to any file (xWrite, xTruncate, xSync, xDelete
// all count) and, once tripped, every write after it, as a machine that lost
// its disk at that moment would. Registered as the default VFS, so the
// library's own connections go through it without knowing.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace vorn::core::testing {

class FaultyVfs {
 public:
  // Installs the shim as the default VFS (once per process).
  static void install() {
    // Function-local static initialisation runs the lambda only on the first call, so later calls
    // neither copy the real VFS again nor register a second time. The second argument to
    // sqlite3_vfs_register makes the shim the default.
    static bool done = [] {
      real_ = sqlite3_vfs_find("unix");
      // Copying the whole "unix" struct keeps every entry point not replaced below, such as path,
      // access, randomness and time, going straight to the real VFS.
      vfs_ = *real_;
      vfs_.zName = "faulty";
      // Every open file needs room for the shim's header and then the real VFS's own file object,
      // which File::real() finds just past the header.
      vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
      vfs_.pAppData = nullptr;
      vfs_.xOpen = &open;
      vfs_.xDelete = &remove;
      sqlite3_vfs_register(&vfs_, 1);
      return true;
    }();
    (void)done;
  }
  // Fail the n-th write from now on (0 = the very next one); -1 for never.
  static void fail_from(long n) {
    // The count and the trip are cleared before the new threshold is set. For example,
    // fail_from(2) lets two writes through, then fails the third and every write after it.
    writes_ = 0;
    tripped_ = false;
    fail_at_ = n;
  }
  static bool tripped() { return tripped_; }
  static long writes() { return writes_; }

 private:
  // base must be the first and only field, so the sqlite3_file pointer SQLite passes can be cast
  // to File, and the real file object starts at this + 1.
  struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  // Every call counts, failed or not. The count is read before it is incremented, so with fail_at_
  // at 0 the very next call fails. Once set, tripped_ stays true until fail_from clears it,
  // whatever the count.
  static bool fail_now() {
    const long n = writes_++;
    if (fail_at_ >= 0 && n >= fail_at_) tripped_ = true;
    return tripped_;
  }

  static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = self(file);
    // Zeroing leaves both method pointers null. If the real open fails and leaves its file without
    // methods, the shim's file stays without methods as well, and SQLite does not call into the
    // shim for it.
    std::memset(f, 0, sizeof(File));
    const int rc = real_->xOpen(real_, name, f->real(), flags, out_flags);
    if (f->real()->pMethods == nullptr) return rc;
    // Built once, on the first successful open, and shared by every file opened after it.
    static const sqlite3_io_methods methods = make_methods();
    real_methods_ = f->real()->pMethods;
    f->base.pMethods = &methods;
    return rc;
  }

  // A delete counts as a write, and once the shim has tripped it fails without touching the disk.
  static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
    if (fail_now()) return SQLITE_IOERR_DELETE;
    return real_->xDelete(real_, name, sync_dir);
  }

  static sqlite3_io_methods make_methods() {
    sqlite3_io_methods m{};
    // Version 3 makes SQLite use the shared-memory and fetch entries below. Each entry forwards to
    // the real file's own method table.
    m.iVersion = 3;
    // Close, read, size, lock, file-control, sector, shared-memory and fetch calls pass through
    // uncounted, so a tripped shim still lets SQLite read and close its files.
    m.xClose = [](sqlite3_file* f) {
      const int rc = self(f)->real()->pMethods->xClose(self(f)->real());
      return rc;
    };
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
      return self(f)->real()->pMethods->xRead(self(f)->real(), p, n, off);
    };
    m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
      // Writes fail as a full disk, while truncate and sync fail with their own I/O error codes.
      if (fail_now()) return SQLITE_FULL;
      return self(f)->real()->pMethods->xWrite(self(f)->real(), p, n, off);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      if (fail_now()) return SQLITE_IOERR_TRUNCATE;
      return self(f)->real()->pMethods->xTruncate(self(f)->real(), size);
    };
    m.xSync = [](sqlite3_file* f, int flags) {
      if (fail_now()) return SQLITE_IOERR_FSYNC;
      return self(f)->real()->pMethods->xSync(self(f)->real(), flags);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return self(f)->real()->pMethods->xFileSize(self(f)->real(), size);
    };
    m.xLock = [](sqlite3_file* f, int l) { return self(f)->real()->pMethods->xLock(self(f)->real(), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return self(f)->real()->pMethods->xUnlock(self(f)->real(), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return self(f)->real()->pMethods->xCheckReservedLock(self(f)->real(), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return self(f)->real()->pMethods->xFileControl(self(f)->real(), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return self(f)->real()->pMethods->xSectorSize(self(f)->real()); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return self(f)->real()->pMethods->xDeviceCharacteristics(self(f)->real());
    };
    m.xShmMap = [](sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
      return self(f)->real()->pMethods->xShmMap(self(f)->real(), pg, sz, extend, p);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return self(f)->real()->pMethods->xShmLock(self(f)->real(), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { self(f)->real()->pMethods->xShmBarrier(self(f)->real()); };
    m.xShmUnmap = [](sqlite3_file* f, int del) {
      return self(f)->real()->pMethods->xShmUnmap(self(f)->real(), del);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
      return self(f)->real()->pMethods->xFetch(self(f)->real(), off, n, p);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
      return self(f)->real()->pMethods->xUnfetch(self(f)->real(), off, p);
    };
    return m;
  }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline const sqlite3_io_methods* real_methods_ = nullptr;
  // Atomics let connections on any thread count and check without a data race. The three are still
  // updated one at a time, not as a single step.
  static inline std::atomic<long> fail_at_{-1};
  static inline std::atomic<long> writes_{0};
  static inline std::atomic<bool> tripped_{false};
};

}  // namespace vorn::core::testing

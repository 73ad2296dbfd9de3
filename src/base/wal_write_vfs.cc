/*
 * Registers a SQLite VFS as the default that wraps the previous default and, for write-ahead-log
 * files only, gathers contiguous writes in memory and issues them as a few large writes. x_open
 * places the base VFS's file object right after File in the space SQLite allocates, and picks a
 * method table that matches the base file's version. x_write appends to the buffer and flushes it
 * in several cases: once a commit frame's page is buffered, when a write is not contiguous, or
 * when 4 MiB would be exceeded. Calls that read, sync, truncate, unlock, size, fetch or pass a
 * file control flush first. Other files, the other methods and the VFS-level calls pass straight
 * to the base VFS.
 */
#include "base/wal_write_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace korvane {

namespace {

// x_write tells a frame header from a page write by size alone, and a log header by size and
// offset 0.
constexpr size_t kFrameHeaderSize = 24;
constexpr int kLogHeaderSize = 32;
// Cap on buffered bytes per file; a write that would pass it flushes first.
constexpr size_t kMaxBuffered = 4u << 20;
// The Unix VFS writes at most 128 KiB - 1 bytes per call (it masks larger sizes).
constexpr size_t kMaxWrite = 124u << 10;

// Set once by install(); every forwarding call goes through it.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods[3];  // by the base file's method version (1 to 3)

// Our file object: SQLite allocates szOsFile bytes; the base VFS's file follows ours.
struct File {
  // Must stay first: SQLite and these callbacks cast between sqlite3_file* and File*.
  sqlite3_file base;
  // Points just past this struct, into the extra bytes install() reserves for the base VFS's file.
  sqlite3_file* real;
  bool is_wal;
  std::string* pending;  // bytes to be written at `pending_offset` (WAL files only)
  // The buffer always covers one contiguous range of the file starting here.
  sqlite3_int64 pending_offset;
  bool commit_page_next;         // the last write was a commit frame's header
  sqlite3_int64 expect_page_at;  // where the page of the last frame header goes, else -1
  bool write_through;            // buffering is off until the log restarts
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Writes in chunks of at most kMaxWrite bytes at consecutive offsets and stops at the first error;
// 300 KiB goes out as 124, 124 and 52 KiB. The buffer is cleared whatever the result.
int flush(File* f) {
  if (f->pending == nullptr || f->pending->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->pending->size() && rc == SQLITE_OK; done += kMaxWrite) {
    const size_t n = std::min(kMaxWrite, f->pending->size() - done);
    rc = f->real->pMethods->xWrite(f->real, f->pending->data() + done, static_cast<int>(n),
                                   f->pending_offset + static_cast<sqlite3_int64>(done));
  }
  f->pending->clear();
  return rc;
}

// Bytes 4..7 of a frame header: the database size after a commit, 0 for other frames.
bool is_commit_header(const void* data) {
  // Bytes 4 to 7 are only tested for zero, never read as a number.
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int x_close(sqlite3_file* file) {
  File* f = reinterpret_cast<File*>(file);
  // Buffered bytes go out before the base file closes; a flush error takes precedence over the
  // close result.
  int rc = flush(f);
  const int rc_close = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  delete f->pending;
  f->pending = nullptr;
  return rc != SQLITE_OK ? rc : rc_close;
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  File* f = reinterpret_cast<File*>(file);
  // Flushing first lets a read see frames still held only in the buffer.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = reinterpret_cast<File*>(file);
  if (!f->is_wal) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  const bool frame_header = static_cast<size_t>(amount) == kFrameHeaderSize;
  const bool log_header = amount == kLogHeaderSize && offset == 0;
  // A commit frame's page is the first write after its header that is neither another header nor
  // the log header.
  const bool commit_page = f->commit_page_next && !frame_header && !log_header;
  f->commit_page_next = false;
  if (log_header) f->write_through = false;  // a restarted log is written in order again
  if (!frame_header && !log_header && offset != f->expect_page_at) {
    // A page rewritten in place within a transaction: SQLite then rewrites frame headers
    // alone, which cannot be told from a commit header. Write through until the log restarts.
    f->write_through = true;
  }
  // After a frame header its page is expected right behind it. Any other write resets this to -1,
  // so a page write that does not directly follow its header switches on write-through.
  f->expect_page_at = frame_header ? offset + static_cast<sqlite3_int64>(kFrameHeaderSize) : -1;
  if (f->write_through) {
    // Buffered bytes go out first, so writes reach the file in the order SQLite made them.
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }

  std::string& buf = *f->pending;
  // A write extends the buffer only when it starts where the buffer ends.
  const bool contiguous =
      !buf.empty() && offset == f->pending_offset + static_cast<sqlite3_int64>(buf.size());
  if (!buf.empty() && (!contiguous || buf.size() + static_cast<size_t>(amount) > kMaxBuffered)) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  // An empty buffer takes the offset of its first write.
  if (buf.empty()) f->pending_offset = offset;
  try {
    buf.append(static_cast<const char*>(data), static_cast<size_t>(amount));
  } catch (const std::bad_alloc&) {
    // Out of memory: after the buffered bytes, this write goes directly to the base file instead
    // of failing.
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  // The commit frame is complete: write everything now, before SQLite publishes it.
  if (commit_page) return flush(f);
  // Set after the header is buffered, so the next page write triggers the flush.
  if (frame_header && is_commit_header(data)) f->commit_page_next = true;
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = reinterpret_cast<File*>(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  File* f = reinterpret_cast<File*>(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = reinterpret_cast<File*>(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

// Locking, shared memory and the sector and device queries do not touch the log's bytes, so they
// forward without flushing.
int x_lock(sqlite3_file* file, int level) {
  return real_of(file)->pMethods->xLock(real_of(file), level);
}
int x_unlock(sqlite3_file* file, int level) {
  File* f = reinterpret_cast<File*>(file);
  // Buffered bytes are written while the lock is still held.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xUnlock(f->real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  File* f = reinterpret_cast<File*>(file);
  // A file control reaches the base file directly, so that file is brought up to date first.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file* file) {
  return real_of(file)->pMethods->xSectorSize(real_of(file));
}
int x_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = reinterpret_cast<File*>(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  // A mapped region must include buffered writes, so they go out before the fetch.
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, p);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = reinterpret_cast<File*>(file);
  // pMethods stays null until the base open succeeds; SQLite then has nothing to close after a
  // failed open.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(File));
  f->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->pending = nullptr;
  f->pending_offset = 0;
  f->commit_page_next = false;
  f->expect_page_at = -1;
  f->write_through = false;
  // Cleared so that a base open that never sets its methods is detected below.
  f->real->pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (f->real->pMethods == nullptr) return rc;  // nothing to close
  if (f->is_wal) {
    f->pending = new (std::nothrow) std::string();
    if (f->pending == nullptr) f->is_wal = false;  // no buffer: write through
  }
  // Offer no more than the base file has (shared memory and memory mapping come with 2 and 3).
  const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);
  // Example: a version-1 base file gets g_methods[0], whose iVersion of 1 keeps SQLite from
  // calling the shared-memory and fetch entries.
  f->base.pMethods = &g_methods[version - 1];
  return rc;
}

// The remaining VFS calls go to the base VFS unchanged.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_base->xDelete(g_base, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* msg) { g_base->xDlError(g_base, n, msg); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return g_base->xDlSym(g_base, h, sym);
}
void x_dl_close(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) {
  // A base VFS without xGetLastError reports 0.
  return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_base->xCurrentTimeInt64(g_base, out);
}
int x_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return g_base->xSetSystemCall(g_base, name, p);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs*, const char* name) {
  return g_base->xGetSystemCall(g_base, name);
}
const char* x_next_system_call(sqlite3_vfs*, const char* name) {
  return g_base->xNextSystemCall(g_base, name);
}

bool install() {
  g_base = sqlite3_vfs_find(nullptr);
  // A version-3 base is required because the wrapper forwards the version-3 system-call entries
  // without checking them.
  if (g_base == nullptr || g_base->iVersion < 3) return false;
  // One table is built once and copied three times; the copies differ only in iVersion.
  sqlite3_io_methods methods{};
  methods.iVersion = 3;
  methods.xClose = x_close;
  methods.xRead = x_read;
  methods.xWrite = x_write;
  methods.xTruncate = x_truncate;
  methods.xSync = x_sync;
  methods.xFileSize = x_file_size;
  methods.xLock = x_lock;
  methods.xUnlock = x_unlock;
  methods.xCheckReservedLock = x_check_reserved_lock;
  methods.xFileControl = x_file_control;
  methods.xSectorSize = x_sector_size;
  methods.xDeviceCharacteristics = x_device_characteristics;
  methods.xShmMap = x_shm_map;
  methods.xShmLock = x_shm_lock;
  methods.xShmBarrier = x_shm_barrier;
  methods.xShmUnmap = x_shm_unmap;
  methods.xFetch = x_fetch;
  methods.xUnfetch = x_unfetch;

  for (int v = 1; v <= 3; ++v) {
    g_methods[v - 1] = methods;
    g_methods[v - 1].iVersion = v;
  }

  g_vfs = sqlite3_vfs{};
  g_vfs.iVersion = 3;
  // SQLite allocates this many bytes per open file: our File followed by the base VFS's own file
  // object.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.mxPathname = g_base->mxPathname;
  g_vfs.zName = "korvane-wal-gather";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  g_vfs.xSetSystemCall = x_set_system_call;
  g_vfs.xGetSystemCall = x_get_system_call;
  g_vfs.xNextSystemCall = x_next_system_call;
  // The second argument makes this the default VFS, so connections that name no VFS use it.
  return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

}  // namespace

bool install_wal_write_vfs() {
  static std::once_flag once;
  static bool installed = false;
  // Concurrent first calls install once; every later call returns that first result, including a
  // failure.
  std::call_once(once, [] { installed = install(); });
  return installed;
}

}  // namespace korvane

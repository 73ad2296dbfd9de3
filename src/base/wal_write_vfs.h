// A SQLite VFS layered over the platform's default one that gathers the pages a commit
// appends to a write-ahead log into one write. SQLite writes each log frame as two calls
// (a 24-byte header, then the page), so a commit touching 25 pages costs 50 system calls;
// through this layer it costs one. Everything else (database files, journals, shared
// memory, locks, syncs) passes straight through.
//
// Commit semantics are unchanged: the gathered frames are written when the commit frame's
// page arrives, inside SQLite's own write call and before SQLite publishes the commit in
// the log index, so no reader in any process can see a frame that is not yet written, and
// a failed write fails the commit as before. Buffered frames are also written before any
// read, sync, size query, truncation or close of the log, and whenever a write is not
// contiguous or the buffer passes 4 MiB; a large commit is written in 124 KiB pieces.
#pragma once

namespace korvane {

// Registers the layer as the process's default VFS (once; later calls do nothing).
// Thread-safe. Returns false when SQLite has no default VFS to wrap.
bool install_wal_write_vfs();

}  // namespace korvane

// The single-instance lock of the daemon: ~/.korvane/daemon.pid holds the running daemon's
// process id. The lock is taken atomically: the file is opened (created exclusively when
// missing) and held under flock() for the life of the daemon, so two daemons started at the
// same instant never both run; the pid inside keeps the plain decimal format other tools
// read. Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/process_identity.h"

namespace korvane::daemon {

// Whether a process with this id exists (the registry's liveness probe: the null signal,
// so the probed process is never disturbed; a refusal for lack of permission still counts
// as alive).
using korvane::is_process_alive;

// The decimal id in a lock file's text (surrounding white space ignored), or -1 when the
// text is not a decimal integer.
long parse_pid_text(const std::string& text);

class PidLock {
 public:
  explicit PidLock(std::filesystem::path pid_file) : file_(std::move(pid_file)) {}
  ~PidLock();
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;

  // acquire_pid_lock(). On success writes this process's id into the file, logs
  // "Acquired PID lock: ..." and returns nullopt; a stale lock (unreadable, not a number,
  // a dead process, or no holder) is taken over with a warning. When another live daemon
  // holds the lock, returns the message "Another KORVANE daemon is already running
  // (pid=N). ..." and leaves the file untouched. Throws IoError when the file cannot be
  // opened or written.
  std::optional<std::string> acquire();

  // release_pid_lock(): deletes the file when it names this process (logs "Released PID
  // lock"); a file naming another process is left alone. Never throws; failures are logged.
  void release();

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  int fd_ = -1;
};

}  // namespace korvane::daemon

#include "daemon/pid_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace korvane::daemon {

namespace {

std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
    if (out.size() > 4096) break;  // a pid never needs more; do not slurp a planted file
  }
  return out;
}

std::string held_message(long pid, const std::filesystem::path& file) {
  return "Another KORVANE daemon is already running (pid=" + std::to_string(pid) +
         "). Stop it first or delete " + file.string() + " if the process is gone.";
}

}  // namespace

long parse_pid_text(const std::string& text) {
  std::string s = py_strip(text);
  if (s.empty()) return -1;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  long value = 0;
  auto [ptr, ec] = std::from_chars(b, e, value);
  if (ec != std::errc() || ptr != e) return -1;
  return value;
}

PidLock::~PidLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> PidLock::acquire() {
  const std::string path = file_.string();
  // A few rounds cover a lock file deleted or replaced between our open and our flock.
  for (int round = 0; round < 20; ++round) {
    bool existed = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      existed = true;
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) throw IoError("cannot open " + path + ": " + std::strerror(errno));

    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if (e != EWOULDBLOCK) {
        ::close(fd);
        throw IoError("cannot lock " + path + ": " + std::strerror(e));
      }
      // The holder may not have written its id yet; give it a moment.
      long other = -1;
      for (int i = 0; i < 20 && other <= 0; ++i) {
        other = parse_pid_text(read_fd(fd));
        if (other <= 0) ::usleep(5000);
      }
      ::close(fd);
      return held_message(other, file_);
    }

    struct stat by_fd {
    }, by_path{};
    if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0 ||
        by_fd.st_ino != by_path.st_ino || by_fd.st_dev != by_path.st_dev) {
      ::close(fd);  // we locked a file that is no longer the lock file
      continue;
    }

    long old_pid = existed ? parse_pid_text(read_fd(fd)) : -1;
    // Nobody holds the flock, yet a live process is named: keep refusing, since a daemon
    // that does not take the flock may own it. Our own id can only be a stale leftover.
    if (old_pid > 0 && old_pid != static_cast<long>(::getpid()) && is_process_alive(old_pid)) {
      ::close(fd);
      return held_message(old_pid, file_);
    }
    if (existed) {
      named_logger<"korvane_daemon.lifecycle">()->warn(
          "Removing stale PID lock from {} (old pid={})", path, old_pid);
    }
    std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      int e = errno;
      ::close(fd);
      throw IoError("cannot write " + path + ": " + std::strerror(e));
    }
    fd_ = fd;
    named_logger<"korvane_daemon.lifecycle">()->info("Acquired PID lock: {} (pid={})", path, pid);
    return std::nullopt;
  }
  throw IoError("cannot take the PID lock " + path + ": the file keeps changing");
}

void PidLock::release() {
  try {
    std::error_code ec;
    if (std::filesystem::exists(file_, ec)) {
      auto content = read_file(file_);
      if (!content) throw IoError("cannot read " + file_.string());
      if (py_strip(*content) == std::to_string(::getpid())) {
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
          throw IoError(std::string("cannot delete: ") + std::strerror(errno));
        }
        named_logger<"korvane_daemon.lifecycle">()->info("Released PID lock");
      }
    }
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.lifecycle">()->warn("Failed to release PID lock: {}", e.what());
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace korvane::daemon

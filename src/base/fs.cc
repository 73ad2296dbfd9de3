#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/ids.h"

namespace korvane {

namespace fs = std::filesystem;

void ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  ensure_private_dir(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw IoError("cannot create directory " + dir.string() + ": " + std::strerror(errno));
  }
  if (!fs::is_directory(dir, ec)) {
    throw IoError("cannot create directory " + dir.string() + ": not a directory");
  }
}

namespace {

// Writes `content` to a new temp file beside `path` (created with `mode`), synced; returns
// the temp file's name.
fs::path write_temp(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path tmp = path;
  tmp += ".tmp-" + random_hex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    throw IoError("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw IoError("cannot write " + path.string() + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return tmp;
}

void write_atomic(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path tmp = write_temp(path, content, mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw IoError("cannot write " + path.string() + ": " + std::strerror(e));
  }
}

}  // namespace

bool create_file_exclusive(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path tmp = write_temp(path, content, mode);
  // link() fails with EEXIST instead of replacing: unlike rename, it never overwrites.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP) {
    throw IoError("cannot create " + path.string() + ": " + std::strerror(e));
  }
  // A file system without hard links: create the name itself exclusively.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw IoError("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  bool ok = true;
  for (size_t off = 0; ok && off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n >= 0;
    if (ok) off += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) throw IoError("cannot write " + path.string());
  return true;
}

void write_secret_file(const fs::path& path, std::string_view content) {
  write_atomic(path, content, 0600);
}

void write_file_atomic(const fs::path& path, std::string_view content) {
  write_atomic(path, content, 0644);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void set_secure_permissions(const fs::path& path) { ::chmod(path.c_str(), 0600); }

}  // namespace korvane

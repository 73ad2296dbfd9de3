/*
 * Does file work with private permissions. Directories are made 0700 from the top down, and files
 * are written to a synced temp file beside the target, then renamed or hard-linked into place;
 * write_temp serves both, rename replacing the target and link refusing to. The engine home comes
 * from HOME or the password database, and secure_home checks its owner and mode before tightening
 * everything below it.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/errors.h"
#include "base/ids.h"

namespace korvane {

namespace fs = std::filesystem;

void ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // Parents are made first, and the recursion stops at the first ancestor that already is a
  // directory.
  ensure_private_dir(dir.parent_path());
  // EEXIST covers a directory made by another thread or process between the check and mkdir; the
  // check below still rejects a non-directory of that name.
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
  // random_hex(6) adds 12 hex characters, keeping concurrent writers of one path apart; O_EXCL
  // refuses a clash instead of reusing another writer's file.
  tmp += ".tmp-" + random_hex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    throw IoError("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      // A write interrupted by a signal is retried; a short write advances off and loops for the
      // rest.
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
  // rename swaps the name in one step, so readers see the old or the new file; on failure the temp
  // file goes and path is untouched.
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
  // Only these codes mean the file system cannot make hard links; any other failure is final.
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

fs::path korvane_home_from(const char* home_env, const char* account_home) {
  // An empty string counts as unset, so an empty HOME falls through to the account home.
  if (home_env && *home_env) return fs::path(home_env) / ".korvane";
  if (account_home && *account_home) return fs::path(account_home) / ".korvane";
  throw ConfigError(
      "no home directory: HOME is unset or empty and the account has none in the password "
      "database");
}

fs::path korvane_home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home && *home) return korvane_home_from(home, nullptr);
  return korvane_home_from_account();
}

fs::path korvane_home_from_account() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // found stays null when there is no entry, and korvane_home_from then throws ConfigError.
  return korvane_home_from(nullptr, found ? found->pw_dir : nullptr);
}

void secure_home(const fs::path& home) {
  struct stat st {};
  // Only a missing home is created; any other stat error, such as a denied permission, is refused.
  if (::stat(home.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw IoError("cannot use " + home.string() + ": " + std::strerror(errno));
    }
    ensure_private_dir(home);
    if (::stat(home.c_str(), &st) != 0) {
      throw IoError("cannot use " + home.string() + ": " + std::strerror(errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) throw IoError("cannot use " + home.string() + ": not a directory");
  if (st.st_uid != ::geteuid()) {
    throw IoError("refusing " + home.string() + ": it belongs to another user (uid " +
                  std::to_string(st.st_uid) + ")");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw IoError("refusing " + home.string() +
                  ": it is writable by group or others; make it private (chmod 700) or remove it");
  }
  // lstat keeps links from being followed; entries of another owner are skipped, and chmod runs
  // only when the bits differ, e.g. 0644 becomes 0600.
  auto tighten = [](const fs::path& p, mode_t mode) {
    struct stat s {};
    if (::lstat(p.c_str(), &s) != 0 || S_ISLNK(s.st_mode) || s.st_uid != ::geteuid()) return;
    if ((s.st_mode & 07777) != mode) ::chmod(p.c_str(), mode);
  };
  tighten(home, 0700);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // symlink_status reports a link as a link, so neither a link nor its target is tightened.
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) tighten(it->path(), 0700);
    if (type == fs::file_type::regular) tighten(it->path(), 0600);
  }
}

void set_secure_permissions(const fs::path& path) { ::chmod(path.c_str(), 0600); }

}  // namespace korvane

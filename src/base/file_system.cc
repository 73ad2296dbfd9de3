/*
 * Implements FileSystem over std::filesystem and the helpers of base/fs.h. Most methods pass a
 * std::error_code instead of letting std::filesystem throw, then hand any error to fail, so
 * callers see one IoError naming the operation, the path and the system's message. Writes and
 * directory creation go through fs.h for its atomic replace and 0700 defaults, and the class keeps
 * no state.
 */
#include "base/file_system.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw IoError(what + " " + path.string() + ": " + ec.message());
}

}  // namespace

std::optional<std::string> RealFileSystem::read_file(const fs::path& path) {
  std::error_code ec;
  // An error while checking, such as a denied directory, throws; only a plain absence returns
  // nothing.
  if (!fs::exists(path, ec)) {
    if (ec) fail("cannot read", path, ec);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot read " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw IoError("cannot read " + path.string());
  return std::move(buf).str();
}

void RealFileSystem::write_file(const fs::path& path, std::string_view content, bool secret) {
  if (secret) {
    write_secret_file(path, content);
  } else {
    write_file_atomic(path, content);
  }
}

void RealFileSystem::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) fail("cannot rename to " + to.string() + " from", from, ec);
}

void RealFileSystem::copy_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) fail("cannot copy to " + to.string() + " from", from, ec);
}

bool RealFileSystem::remove(const fs::path& path) {
  std::error_code ec;
  bool removed = fs::remove(path, ec);
  if (ec) fail("cannot remove", path, ec);
  return removed;
}

uint64_t RealFileSystem::remove_all(const fs::path& path) {
  std::error_code ec;
  auto n = fs::remove_all(path, ec);
  if (ec) fail("cannot remove", path, ec);
  return static_cast<uint64_t>(n);
}

void RealFileSystem::create_directories(const fs::path& dir) { ensure_private_dir(dir); }

bool RealFileSystem::exists(const fs::path& path) {
  std::error_code ec;
  // Any error while checking counts as not existing, so this method never throws.
  return fs::exists(path, ec);
}

std::vector<fs::path> RealFileSystem::list_directory(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // The loop stops at the first error, whether from opening or from advancing, and the check below
  // turns it into an IoError.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  if (ec) fail("cannot list", dir, ec);
  // directory_iterator yields entries in no set order; sorting gives the name order the interface
  // promises.
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t RealFileSystem::file_size(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  if (ec) fail("cannot read the size of", path, ec);
  return static_cast<uint64_t>(n);
}

}  // namespace korvane

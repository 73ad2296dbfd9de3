#include "foundation/project_identity.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/ids.h"
#include "base/text.h"

namespace korvane {

namespace {

// The parts of `p` from `start` on, split at `sep`: empty and "." parts dropped, ".."
// resolved lexically and never above the first part.
std::vector<std::string> resolved_parts(const std::string& p, size_t start, char sep) {
  std::vector<std::string> parts;
  size_t i = start;
  while (i <= p.size()) {
    size_t j = p.find(sep, i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  return parts;
}

std::string normalize_posix(std::string_view path, std::string_view cwd) {
  std::string p(path);
  // posixpath.join: a working directory that already ends in "/" (the root) gets no second
  // one, so "app" under "/" is "/app", never the distinct "//app".
  if (p.empty() || p[0] != '/') {
    p = std::string(cwd) + (!cwd.empty() && cwd.back() == '/' ? "" : "/") + p;
  }
  // posixpath.normpath: keep one leading slash (two when exactly two), drop "." and empty
  // parts, resolve ".." lexically, never above the root.
  size_t leading = 0;
  while (leading < p.size() && p[leading] == '/') ++leading;
  std::string prefix = leading == 2 ? "//" : "/";
  return prefix + py_join(resolved_parts(p, leading, '/'), "/");
}

std::string normalize_windows(std::string_view path, std::string_view cwd) {
  auto to_back = [](std::string s) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    return s;
  };
  std::string p = to_back(std::string(path));
  std::string base = to_back(std::string(cwd));
  auto has_drive = [](const std::string& s) {
    return s.size() >= 2 && s[1] == ':' &&
           ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  };
  std::string drive;
  if (has_drive(p)) {
    drive = p.substr(0, 2);
    p = p.substr(2);
    if (p.empty() || p[0] != '\\') {
      // Drive-relative: resolve against the working directory when it is on that drive.
      std::string rest = has_drive(base) && (base[0] | 0x20) == (drive[0] | 0x20)
                             ? base.substr(2)
                             : std::string("\\");
      p = rest + "\\" + p;
    }
  } else if (p.rfind("\\\\", 0) == 0) {
    // UNC path: keep as is below.
  } else if (!p.empty() && p[0] == '\\') {
    drive = has_drive(base) ? base.substr(0, 2) : "";
  } else {
    if (has_drive(base)) {
      drive = base.substr(0, 2);
      p = base.substr(2) + "\\" + p;
    } else {
      p = base + "\\" + p;
    }
  }
  bool unc = drive.empty() && p.rfind("\\\\", 0) == 0;
  std::string out = (unc ? "\\\\" : drive + "\\") + py_join(resolved_parts(p, 0, '\\'), "\\");
  return py_lower(out);
}

}  // namespace

std::string normalize_workspace_path(std::string_view path, std::string_view cwd,
                                     Platform platform) {
  return platform == Platform::kWindows ? normalize_windows(path, cwd)
                                        : normalize_posix(path, cwd);
}

std::string project_hash_of(std::string_view path, std::string_view cwd, Platform platform) {
  return sha256_hex(normalize_workspace_path(path, cwd, platform)).substr(0, 16);
}

std::string project_hash_of(std::string_view path) {
  return project_hash_of(path, current_working_directory(), Platform::kPosix);
}

bool is_valid_project_hash(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string current_working_directory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string("/") : p.string();
}

std::string path_last_component(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t k = p.find_last_of("/\\");
  return k == std::string::npos ? p : p.substr(k + 1);
}

}  // namespace korvane

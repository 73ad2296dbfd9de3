// Project identity: the 16-hex project hash of a workspace path, and path normalisation
// as the daemon, the bridge and the audit export all compute it. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

enum class Platform { kPosix, kWindows };

// Absolute, normalised form of `path` (joined to `cwd` when relative; ".", ".." and
// redundant separators removed; no trailing separator). On Windows forward slashes become
// backslashes and the result is lower-cased.
std::string normalize_workspace_path(std::string_view path, std::string_view cwd,
                                     Platform platform);

// First 16 characters of the SHA-256 hex digest of the normalised path's UTF-8 bytes.
std::string project_hash_of(std::string_view path, std::string_view cwd, Platform platform);

// The same on this machine, against the process's working directory.
std::string project_hash_of(std::string_view path);

// True when `s` is exactly 16 characters of 0-9a-f.
bool is_valid_project_hash(std::string_view s);

// The process's current working directory.
std::string current_working_directory();

// The last component of a path ("name" in project.json).
std::string path_last_component(std::string_view path);

}  // namespace korvane

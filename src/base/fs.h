// File-system helpers with the engine's security defaults: directories under the home
// are 0700, secret files are created 0600 atomically (temp file + rename). Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Creates the directory and any missing parents with mode 0700 (existing ones are left
// as they are). Throws IoError on failure.
void ensure_private_dir(const std::filesystem::path& dir);

// Writes `content` to `path` atomically: a 0600 temp file in the same directory, fsync,
// rename over the target. The file is never readable by others at any moment.
// Throws IoError on failure.
void write_secret_file(const std::filesystem::path& path, std::string_view content);

// Atomic replace with mode 0644-like defaults for ordinary files (umask applies).
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Creates `path` holding `content` with `mode` only when no file of that name exists:
// the content is written to a temp file first and linked into place, so readers see
// either no file or the whole of it, and of racing creators exactly one wins. Returns
// false (leaving the existing file untouched) when `path` already exists. Throws IoError
// on any other failure.
bool create_file_exclusive(const std::filesystem::path& path, std::string_view content,
                           mode_t mode);

// Whole file as bytes; nullopt when it is missing or unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

// chmod 0600, failures ignored (set_secure_permissions).
void set_secure_permissions(const std::filesystem::path& path);

}  // namespace korvane

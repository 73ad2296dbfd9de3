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

// The engine home (<account home>/.korvane). The account home is $HOME when it is set and
// not empty, else the password database's entry for the real user. Never a shared
// directory: with neither, throws ConfigError.
std::filesystem::path korvane_home_from_environment();
// The same without HOME: the password database's entry, else ConfigError.
std::filesystem::path korvane_home_from_account();
// The same rule on given values (`home_env` null: HOME unset; `account_home` null: no entry
// in the password database).
std::filesystem::path korvane_home_from(const char* home_env, const char* account_home);

// Makes `home` the process's private home at start-up: creates it 0700 when missing;
// refuses (IoError naming the reason) one that is not a directory, belongs to another user
// or is writable by group or others (someone else could have planted files in it);
// otherwise tightens it and every directory below it to 0700 and every regular file below
// it to 0600. Symbolic links below it are left alone.
void secure_home(const std::filesystem::path& home);

// Whole file as bytes; nullopt when it is missing or unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

// chmod 0600, failures ignored (set_secure_permissions).
void set_secure_permissions(const std::filesystem::path& path);

}  // namespace korvane

// The file seam of backups: every file a backup or a restore writes, copies, renames or
// removes goes through it, so a failing disk is a test rather than a hope. The engine uses
// the installed service (engine.set_service<BackupFiles>(...)) and the real file system
// when none is installed. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class Engine;

class BackupFiles {
 public:
  virtual ~BackupFiles() = default;
  // Writes `content` to `path` atomically: a 0600 temp file in the same directory, fsync,
  // rename over the target. Throws IoError; `path` is then as it was.
  virtual void write_atomic(const std::filesystem::path& path, std::string_view content) = 0;
  // The whole file; nullopt when it is missing or unreadable.
  virtual std::optional<std::string> read(const std::filesystem::path& path) = 0;
  // Copies a file over `to`, keeping its modification time. Throws IoError.
  virtual void copy_with_times(const std::filesystem::path& from,
                               const std::filesystem::path& to) = 0;
  // Renames within one directory, replacing the target. Throws IoError.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file; false when it did not exist. Throws IoError.
  virtual bool remove(const std::filesystem::path& path) = 0;
};

// The real file system.
std::unique_ptr<BackupFiles> make_real_backup_files();

// The engine's installed seam, else a process-wide real one.
BackupFiles& backup_files(Engine& engine);

}  // namespace korvane

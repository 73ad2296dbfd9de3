// Files as an interface, so that a failure on the way (a full disk, a refused rename, a file
// that vanished) is a test and not a hope. The engine's file work that must survive a
// failure (backups, snapshots, self-update, annihilation) goes through the FileSystem
// service (engine_files(engine) in foundation/seams.h); RealFileSystem calls the operating
// system with the engine's security defaults (base/fs.h), and tests install the fakes of
// tests/support/fake_file_system.h. RealFileSystem holds no state: any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file; nothing when it is missing. Throws IoError when it exists but cannot
  // be read.
  virtual std::optional<std::string> read_file(const std::filesystem::path& path) = 0;
  // Replaces `path` atomically (temp file beside it, fsync, rename): afterwards it holds
  // either the old bytes or all of `content`. `secret` creates it 0600 from the start.
  // Throws IoError; `path` is unchanged then.
  virtual void write_file(const std::filesystem::path& path, std::string_view content,
                          bool secret = false) = 0;
  // Renames within one file system, replacing `to`. Throws IoError.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Copies a file, replacing `to`. Throws IoError.
  virtual void copy_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes a file or an empty directory; false when there was none. Throws IoError.
  virtual bool remove(const std::filesystem::path& path) = 0;
  // Removes a tree; how many entries went. Throws IoError.
  virtual uint64_t remove_all(const std::filesystem::path& path) = 0;
  // Creates the directory and its missing parents, 0700. Throws IoError.
  virtual void create_directories(const std::filesystem::path& dir) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
  // The entries of a directory, sorted by name; empty when it is missing. Throws IoError.
  virtual std::vector<std::filesystem::path> list_directory(const std::filesystem::path& dir) = 0;
  // Bytes of a regular file; throws IoError when it cannot be read.
  virtual uint64_t file_size(const std::filesystem::path& path) = 0;
};

class RealFileSystem : public FileSystem {
 public:
  std::optional<std::string> read_file(const std::filesystem::path& path) override;
  void write_file(const std::filesystem::path& path, std::string_view content,
                  bool secret = false) override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  void copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool remove(const std::filesystem::path& path) override;
  uint64_t remove_all(const std::filesystem::path& path) override;
  void create_directories(const std::filesystem::path& dir) override;
  bool exists(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> list_directory(const std::filesystem::path& dir) override;
  uint64_t file_size(const std::filesystem::path& path) override;
};

}  // namespace korvane

/*
 * Supplies the real file-system side of the backup file seam and the lookup that chooses it. An
 * engine with a BackupFiles service installed gets that service. Any other engine gets one
 * function-local static RealBackupFiles, shared by the whole process.
 */
#include "maintenance/backup_files.h"

#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "foundation/engine.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

class RealBackupFiles : public BackupFiles {
 public:
  void write_atomic(const fs::path& path, std::string_view content) override {
    write_secret_file(path, content);
  }
  std::optional<std::string> read(const fs::path& path) override { return read_file(path); }
  void copy_with_times(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // The modification time is copied only when the copy succeeded. A failure of either step lands
    // in the same error code and is thrown below, before any permissions are set.
    if (!ec) fs::last_write_time(to, fs::last_write_time(from, ec), ec);
    if (ec) throw IoError("cannot copy " + from.filename().string() + ": " + ec.message());
    set_secure_permissions(to);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw IoError("cannot rename " + from.filename().string() + ": " + ec.message());
  }
  bool remove(const fs::path& path) override {
    std::error_code ec;
    bool removed = fs::remove(path, ec);
    if (ec) throw IoError("cannot remove " + path.filename().string() + ": " + ec.message());
    return removed;
  }
};

}  // namespace

std::unique_ptr<BackupFiles> make_real_backup_files() { return std::make_unique<RealBackupFiles>(); }

BackupFiles& backup_files(Engine& engine) {
  if (BackupFiles* installed = engine.find_service<BackupFiles>()) return *installed;
  // RealBackupFiles has no state of its own, so this one static instance can serve every engine
  // that has no service installed.
  static RealBackupFiles real;
  return real;
}

}  // namespace korvane

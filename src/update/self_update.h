// The daemon's verified self-update: once a day the scheduler runs one cycle that asks the
// update server whether a newer build exists for this platform, architecture and version,
// and if so downloads it, checks it and swaps its programs into the install directory.
// A cycle applies nothing unless all of these hold:
//  - a public key is set (setting update_public_key); without one updates are off and the
//    first cycle logs that once;
//  - the server and the package are reached over https, certificates verified (the
//    setting update_ca_file may name the authorities to trust instead of the system's);
//  - the offered version is a plain dotted version newer than the running one;
//  - the manifest's Ed25519 signature verifies over its version, platform, architecture and
//    digest (update_manifest.h), and the package has that SHA-256 digest;
//  - the package unpacks cleanly into a fresh private staging folder (no links, nothing
//    outside it) and holds an executable program of the running program's name;
//  - the daemon runs from an installed copy (`make install` leaves share/korvane/
//    install-manifest beside bin/), never from a build tree.
// The swap keeps the previous programs as "<name>.old" and never leaves a live name
// without a whole program (update_package.h). Every failure leaves the install as it was,
// removes the staging folder and is retried at the next daily cycle.
//
// The network requests, digest, unpacking and swap run on the worker pool; the cycle is
// awaited on the engine loop. A cycle that answers true expects the caller to end the
// process so the service manager starts the new program (the scheduler does).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "foundation/engine.h"
#include "update/update_manifest.h"

namespace korvane::update {

inline constexpr double CHECK_TIMEOUT = 15;
inline constexpr double DOWNLOAD_TIMEOUT = 120;
inline constexpr size_t MAX_MANIFEST_BYTES = 64 * 1024;
inline constexpr size_t MAX_PACKAGE_BYTES = size_t{256} << 20;
inline constexpr const char* STAGING_DIR_NAME = ".korvane-update-staging";
// Written by `make install` (relative to the install directory's parent).
inline constexpr const char* INSTALL_MARKER = "share/korvane/install-manifest";

struct UpdateOptions {
  std::string current_version;  // the running daemon's version
  std::string platform;         // platform word
  std::string arch;             // architecture word
  std::filesystem::path install_dir;  // the directory of the running program
  std::string program = "korvane-daemon";
  // Programs installed beside it that a package may also carry (taken from the folder
  // where the package holds `program`).
  std::vector<std::string> companions = {"korvane-mcp", "korvane-audit"};
  bool installed = false;
};

// The options of this process: the running executable's directory and name
// (/proc/self/exe), uname's words, and whether the install marker is present.
UpdateOptions options_for_this_process(std::string current_version);

class SelfUpdater {
 public:
  SelfUpdater(Engine& engine, UpdateOptions options);

  // One cycle; true exactly when an update was applied.
  boost::asio::awaitable<bool> run_self_update_cycle();
  // The offered manifest, or nothing (none offered, or the check failed: logged). Throws
  // UpdateError for an answer without a version.
  boost::asio::awaitable<std::optional<UpdateManifest>> check_for_update();
  // Checks the manifest (version, https, signature), downloads the package into a fresh
  // staging folder and checks its digest; the package's path, or nothing (logged).
  boost::asio::awaitable<std::optional<std::filesystem::path>> download_and_verify(
      const UpdateManifest& manifest);
  // Unpacks and swaps; true when the new programs are in place. Blocking (worker pool).
  // Removes the staging folder either way.
  bool apply_update(const std::filesystem::path& package, FileSystem& files);

  std::filesystem::path staging_dir() const;
  const UpdateOptions& options() const { return options_; }

 private:
  std::optional<std::string> public_key();
  void remove_staging(FileSystem& files);

  Engine& engine_;
  UpdateOptions options_;
  bool off_logged_ = false;
};

}  // namespace korvane::update

/*
 * Runs one self-update cycle in three stages, and each stage returns early with a log line when it
 * fails. check_for_update asks the server for a manifest. download_and_verify checks that manifest
 * and fetches the package into the staging folder. apply_update unpacks the package and swaps the
 * programs. The network requests, the digest and the apply step are handed to the engine's pool
 * with run_on_pool, while the coroutine waits on the engine loop. The staging folder beside the
 * install directory is the state these stages share: download_and_verify recreates it, and each
 * failure after its creation, like the success path, removes it again.
 */
#include "update/self_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/async.h"
#include "base/http_client.h"
#include "base/ids.h"
#include "base/log.h"
#include "foundation/seams.h"
#include "update/update_package.h"

namespace fs = std::filesystem;

namespace korvane::update {

namespace {

// Lowers ASCII letters only, with no locale, so the scheme prefix and the expected digest compare
// the same way on every system.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool is_https(const std::string& url) { return lower(url.substr(0, 8)) == "https://"; }

// Strips every trailing slash so the request path is joined with exactly one; a base ending in
// "x//" becomes "x".
std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// What the pool job hands back: the response and, only when that response was ok, the SHA-256 hex
// of its body, so hashing a body of up to 256 MiB also stays off the engine loop.
struct Download {
  HttpResponse response;
  std::string digest;
};

}  // namespace

// When /proc/self/exe cannot be read, install_dir stays empty, program keeps its default and
// installed stays false, so every cycle stops before anything is downloaded.
UpdateOptions options_for_this_process(std::string current_version) {
  UpdateOptions o;
  o.current_version = std::move(current_version);
  o.platform = this_platform();
  o.arch = this_architecture();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    o.install_dir = exe.parent_path();
    o.program = exe.filename().string();
    // The marker is looked up under the parent of the program's folder: an executable at
    // /opt/k/bin/korvane-daemon gives /opt/k/share/korvane/install-manifest.
    o.installed = fs::is_regular_file(o.install_dir.parent_path() / INSTALL_MARKER, ec);
  }
  return o;
}

SelfUpdater::SelfUpdater(Engine& engine, UpdateOptions options)
    : engine_(engine), options_(std::move(options)) {}

// A sibling of the install directory, not a folder inside it: /opt/k/bin gives
// /opt/k/.korvane-update-staging.
fs::path SelfUpdater::staging_dir() const {
  return options_.install_dir.parent_path() / STAGING_DIR_NAME;
}

// Reads the setting on every call, so a changed key takes effect at the next cycle; off_logged_
// limits the "off" message to one per updater and is never cleared.
std::optional<std::string> SelfUpdater::public_key() {
  const std::string& text = engine_.get_settings().update_public_key;
  if (text.empty()) {
    if (!off_logged_) {
      named_logger<"korvane_daemon.updater">()->info(
          "Self-update is off: no update public key is set (KORVANE_UPDATE_PUBLIC_KEY)");
    }
    off_logged_ = true;
    return std::nullopt;
  }
  // A key that is set but is not 32 bytes of base64 also yields nothing; key is returned as it is
  // in both cases.
  auto key = decode_public_key(text);
  if (!key) {
    if (!off_logged_) {
      named_logger<"korvane_daemon.updater">()->warn(
          "Self-update is off: the update public key is not 32 bytes of base64");
    }
    off_logged_ = true;
  }
  return key;
}

// Only logs a failure, at debug level, because it runs on paths that have already failed or
// finished, and the next download clears the folder again before using it.
void SelfUpdater::remove_staging(FileSystem& files) {
  try {
    files.remove_all(staging_dir());
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.updater">()->debug("Could not remove update staging folder: {}",
                                                    e.what());
  }
}

// The key is checked before any request, and the installed check comes after the manifest so that
// an available update is still logged. An UpdateError thrown by check_for_update passes on to the
// caller.
boost::asio::awaitable<bool> SelfUpdater::run_self_update_cycle() {
  if (!public_key()) co_return false;
  std::optional<UpdateManifest> manifest = co_await check_for_update();
  if (!manifest) co_return false;
  named_logger<"korvane_daemon.updater">()->info("Update available: {} (current: {})",
                                                 manifest->version, options_.current_version);
  if (!options_.installed) {
    // A build tree is never rewritten (and nothing is downloaded for it).
    named_logger<"korvane_daemon.updater">()->warn(
        "Not an installed binary \u2014 skipping in-place update");
    co_return false;
  }
  std::optional<fs::path> package = co_await download_and_verify(*manifest);
  if (!package) co_return false;
  // The pool job captures the FileSystem by pointer and the path by value, and apply_update runs
  // there because unpacking and swapping block.
  FileSystem* files = &engine_files(engine_);
  const fs::path path = *package;
  auto job = [this, files, path] { return apply_update(path, *files); };
  const bool applied = co_await run_on_pool(engine_.pool(), job);
  co_return applied;
}

boost::asio::awaitable<std::optional<UpdateManifest>> SelfUpdater::check_for_update() {
  const Settings& settings = engine_.get_settings();
  const std::string base = trim_slash(settings.update_base_url);
  if (!is_https(base)) {
    named_logger<"korvane_daemon.updater">()->warn(
        "Update check skipped: the update server must be reached over https");
    co_return std::nullopt;
  }
  HttpClient* client = engine_.find_service<HttpClient>();
  if (!client) {
    named_logger<"korvane_daemon.updater">()->debug("Update endpoint unreachable: no HTTP client");
    co_return std::nullopt;
  }
  HttpRequest request;
  request.url = base + "/updates/daemon/" + options_.platform + "/" + options_.arch + "/" +
                options_.current_version;
  request.headers = {{"User-Agent", "korvane-daemon/" + options_.current_version}};
  request.timeout_seconds = CHECK_TIMEOUT;
  request.https_only = true;
  request.ca_file = settings.update_ca_file;
  request.max_body_bytes = MAX_MANIFEST_BYTES;
  auto job = [client, request] { return client->perform(request); };
  const HttpResponse response = co_await run_on_pool(engine_.pool(), job);

  // A transport error or any status outside 200–299 is logged only at debug, as an unreachable
  // server; inside that range, 204 means nothing is on offer, and every other status except 200
  // warns.
  if (!response.error.empty() || response.status >= 300 || response.status < 200) {
    const std::string why =
        response.error.empty() ? "HTTP " + std::to_string(response.status) : response.error;
    named_logger<"korvane_daemon.updater">()->debug("Update endpoint unreachable: {}", why);
    co_return std::nullopt;
  }
  if (response.status == 204) co_return std::nullopt;
  if (response.status != 200) {
    named_logger<"korvane_daemon.updater">()->warn("Update check HTTP {}", response.status);
    co_return std::nullopt;
  }
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(response.body);
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.updater">()->debug("Update check failed: {}", e.what());
    co_return std::nullopt;
  }
  // from_json throws UpdateError for an answer that is not an object or has no text version; that
  // error leaves the cycle.
  co_return UpdateManifest::from_json(body);  // throws without a version
}

// Every check of the manifest runs before the file system is touched: url and digest are present,
// the offered version is strictly newer, the url is https, and a key exists and verifies the
// signature.
boost::asio::awaitable<std::optional<fs::path>> SelfUpdater::download_and_verify(
    const UpdateManifest& manifest) {
  if (manifest.url.empty()) {
    named_logger<"korvane_daemon.updater">()->warn("Update manifest missing url");
    co_return std::nullopt;
  }
  if (manifest.sha256.empty()) {
    named_logger<"korvane_daemon.updater">()->warn(
        "Update manifest missing sha256 \u2014 refusing to apply");
    co_return std::nullopt;
  }
  // "1.4.10" offered against "1.4.9" running compares 10 > 9 and proceeds; equal versions, "1.4"
  // against "1.4.0", or a running version that cannot be parsed, such as "1.4-dev", are all
  // refused.
  const auto offered = parse_version(manifest.version);
  const auto running = parse_version(options_.current_version);
  if (!offered || !running || compare_versions(*offered, *running) <= 0) {
    named_logger<"korvane_daemon.updater">()->warn(
        "Update {} is not a version newer than {} \u2014 refusing to apply", manifest.version,
        options_.current_version);
    co_return std::nullopt;
  }
  if (!is_https(manifest.url)) {
    named_logger<"korvane_daemon.updater">()->warn(
        "Update url is not https \u2014 refusing to apply");
    co_return std::nullopt;
  }
  auto key = public_key();
  if (!key) co_return std::nullopt;
  // The signed text is built from this process's own platform and architecture, never from the
  // manifest, so a manifest signed for another machine type fails here.
  if (manifest.signature.empty() ||
      !verify_signature(*key, signed_text(manifest, options_.platform, options_.arch),
                        manifest.signature)) {
    named_logger<"korvane_daemon.updater">()->error(
        "Update signature does not verify \u2014 refusing to apply");
    co_return std::nullopt;
  }

  // A fresh private folder: whatever an earlier run left goes first, and it is created
  // here (0700) or the cycle stops, so nobody else's folder or link is ever used.
  FileSystem& files = engine_files(engine_);
  const fs::path staging = staging_dir();
  try {
    files.remove_all(staging);
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.updater">()->error("Download failed: cannot clear {}: {}",
                                                    staging.string(), e.what());
    co_return std::nullopt;
  }
  // mkdir, unlike a create-if-missing call, fails when anything already exists at the name, so the
  // cycle stops rather than use a folder it did not just make.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    named_logger<"korvane_daemon.updater">()->error("Download failed: cannot create {}: {}",
                                                    staging.string(), std::strerror(errno));
    co_return std::nullopt;
  }
  // The version goes into the file name; parse_version accepted it above, so it holds only digits
  // and dots.
  const fs::path path = staging / ("korvane-daemon-update-" + manifest.version + ".zip");
  named_logger<"korvane_daemon.updater">()->info("Downloading update to {}", path.string());

  HttpClient* client = engine_.find_service<HttpClient>();
  if (!client) {
    named_logger<"korvane_daemon.updater">()->error("Download failed: no HTTP client");
    remove_staging(files);
    co_return std::nullopt;
  }
  HttpRequest request;
  request.url = manifest.url;
  request.headers = {{"User-Agent", "korvane-daemon/" + options_.current_version}};
  request.timeout_seconds = DOWNLOAD_TIMEOUT;
  request.https_only = true;
  request.ca_file = engine_.get_settings().update_ca_file;
  request.max_body_bytes = MAX_PACKAGE_BYTES;
  // The request is copied into the job, and the body is hashed there only when the response is ok,
  // so a failed download carries an empty digest.
  auto job = [client, request] {
    Download d;
    d.response = client->perform(request);
    if (d.response.ok()) d.digest = sha256_hex(d.response.body);
    return d;
  };
  Download download = co_await run_on_pool(engine_.pool(), job);
  if (!download.response.ok()) {
    const std::string why = download.response.error.empty()
                                ? "HTTP " + std::to_string(download.response.status)
                                : download.response.error;
    named_logger<"korvane_daemon.updater">()->error("Download failed: {}", why);
    remove_staging(files);
    co_return std::nullopt;
  }
  // Only the manifest's digest is lower-cased here, so a match needs sha256_hex to produce
  // lower-case hex.
  const std::string expected = lower(manifest.sha256);
  if (download.digest != expected) {
    named_logger<"korvane_daemon.updater">()->error(
        "Update checksum mismatch (expected {}, got {}) \u2014 refusing to apply", expected,
        download.digest);
    remove_staging(files);
    co_return std::nullopt;
  }
  try {
    // The body is written only after its digest matched.
    files.write_file(path, download.response.body, true);
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.updater">()->error("Download failed: {}", e.what());
    remove_staging(files);
    co_return std::nullopt;
  }
  named_logger<"korvane_daemon.updater">()->info("Update downloaded + verified (sha256={})",
                                                 download.digest.substr(0, 12));
  co_return path;
}

// Repeats the installed check because this method is public and can be called outside the cycle.
// The tree folder is made inside the staging folder, so that staging folder must already exist.
bool SelfUpdater::apply_update(const fs::path& package, FileSystem& files) {
  if (!options_.installed) {
    named_logger<"korvane_daemon.updater">()->warn(
        "Not an installed binary \u2014 skipping in-place update");
    remove_staging(files);
    return false;
  }
  const fs::path tree = staging_dir() / "tree";
  try {
    if (::mkdir(tree.c_str(), 0700) != 0) {
      throw UpdateError(std::string("cannot create ") + tree.string() + ": " + std::strerror(errno));
    }
    extract_package(package, tree);
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.updater">()->error("Failed to extract update: {}", e.what());
    remove_staging(files);
    return false;
  }
  // find_in_tree returns the matching regular file nearest the root, so a package may keep its
  // programs in a subfolder.
  const auto program = find_in_tree(tree, options_.program);
  if (!program) {
    named_logger<"korvane_daemon.updater">()->error("Update zip did not contain {}",
                                                    options_.program);
    remove_staging(files);
    return false;
  }
  std::error_code ec;
  // Only the owner's execute bit is checked; extract_package gives mode 0755 to any entry that
  // carries an execute bit.
  const auto perms = fs::status(*program, ec).permissions();
  if (ec || (perms & fs::perms::owner_exec) == fs::perms::none) {
    named_logger<"korvane_daemon.updater">()->error(
        "Update's {} is not executable \u2014 refusing to apply", options_.program);
    remove_staging(files);
    return false;
  }
  // The main program is swapped first. A companion is added only when a regular file of that name,
  // not a link, sits in the same folder as the found program, so a package may carry none of them.
  std::vector<ProgramSwap> swaps = {{*program, options_.program}};
  for (const auto& name : options_.companions) {
    const fs::path beside = program->parent_path() / name;
    if (fs::is_regular_file(fs::symlink_status(beside, ec))) swaps.push_back({beside, name});
  }
  // swap_programs tries to undo its own partial renames before it throws, and the staging folder
  // is removed in either case.
  try {
    swap_programs(files, options_.install_dir, swaps);
  } catch (const std::exception& e) {
    named_logger<"korvane_daemon.updater">()->error(
        "Could not install new binary: {} \u2014 the installed version stays", e.what());
    remove_staging(files);
    return false;
  }
  // A true answer leaves ending the process to the caller.
  remove_staging(files);
  named_logger<"korvane_daemon.updater">()->info(
      "Update applied successfully \u2014 scheduling clean exit for the service manager to "
      "relaunch");
  return true;
}

}  // namespace korvane::update

// Test fixtures for self-update: an Ed25519 key made per test, zip packages built entry by
// entry (files with a mode, links, hostile names), and a loopback HTTPS server with a
// self-signed certificate made per test, serving fixed answers per path.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;
  std::string public_key_base64() const;
  std::string sign_base64(const std::string& message) const;

 private:
  void* key_;  // EVP_PKEY
};

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0100644;  // st_mode as the archive records it (S_IFLNK for a link)
};
// Writes a zip archive of `entries` (Unix attributes) and returns its bytes.
std::string make_zip(const std::filesystem::path& scratch, const std::vector<ZipEntry>& entries);

// A loopback HTTPS server on its own thread: GET <path> answers the route's status and
// body; an unknown path answers 404. The certificate (for 127.0.0.1) is written to
// ca_file() for the client to trust.
class FakeUpdateServer {
 public:
  explicit FakeUpdateServer(const std::filesystem::path& dir);
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  void route(const std::string& path, int status, std::string body);
  std::string base_url() const;  // https://127.0.0.1:<port>
  std::filesystem::path ca_file() const { return cert_; }
  std::vector<std::string> requested();  // paths asked for, in order

 private:
  void serve();
  std::filesystem::path cert_, key_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace korvane::testing

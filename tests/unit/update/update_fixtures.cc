/*
 * Builds the self-update test fixtures on OpenSSL, libzip and POSIX sockets. TestSigningKey holds
 * a fresh Ed25519 key and hands out its raw public key and signatures in base64 through
 * update::base64_encode. make_zip writes the entries to an archive on disk and reads its bytes
 * back. FakeUpdateServer writes a self-signed certificate, binds a loopback port and then runs
 * serve() on its own thread. route() and requested() share the route table and request log with
 * that thread under one mutex, and the destructor sets stop_ and joins the thread before closing
 * the socket.
 */
#include "unit/update/update_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "update/update_manifest.h"

namespace fs = std::filesystem;

namespace korvane::testing {

// Each object generates its own key. A failure to create the context or to generate the key
// throws.
TestSigningKey::TestSigningKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    throw std::runtime_error("cannot make a test key");
  }
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestSigningKey::public_key_base64() const {
  // An Ed25519 public key is exactly 32 raw bytes, so the buffer is sized to fit and is not
  // trimmed by len.
  std::string raw(32, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_),
                              reinterpret_cast<unsigned char*>(raw.data()), &len);
  return update::base64_encode(raw);
}

std::string TestSigningKey::sign_base64(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 signatures are 64 bytes. The digest arguments are null because Ed25519 signs the whole
  // message in a single EVP_DigestSign call, not through update and final steps.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return update::base64_encode(sig);
}

std::string make_zip(const fs::path& scratch, const std::vector<ZipEntry>& entries) {
  const fs::path path = scratch / "built.zip";
  // The name is fixed, so each call replaces the previous archive in the same scratch directory.
  // Callers get the bytes, not the path.
  fs::remove(path);
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    // The source borrows e.content (last argument 0) and reads it at zip_close, which runs while
    // entries is still alive.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add " + e.name);
    // Unix attributes keep st_mode in the upper 16 bits. For example, 0100644 is 0x81A4 and
    // becomes 0x81A40000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  // The archive exists in full on disk only after zip_close, so it is read back here.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

void write_pem(const fs::path& cert_path, const fs::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Issuer and subject are both x, so the extensions are built for a self-signed certificate.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace

FakeUpdateServer::FakeUpdateServer(const fs::path& dir)
    : cert_(dir / "server-cert.pem"), key_(dir / "server-key.pem") {
  write_pem(cert_, key_);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
  ctx_ = ctx;
  // addr is zeroed, so port 0 asks the kernel for a free port. getsockname then reads back which
  // one it chose.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after everything serve() reads has been set.
  thread_ = std::thread([this] { serve(); });
}

FakeUpdateServer::~FakeUpdateServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// A later call for the same path replaces the earlier answer. Calls may happen while the server is
// running.
void FakeUpdateServer::route(const std::string& path, int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = {status, std::move(body)};
}

std::string FakeUpdateServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeUpdateServer::requested() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller reads it without holding the lock.
  return requested_;
}

void FakeUpdateServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A 50 ms timeout lets the loop recheck stop_, which bounds how long the destructor's join
    // waits when the server is idle.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The receive timeout stops a client that never sends from blocking the single server thread
    // for more than 5 seconds per read.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Only the headers are read, up to the blank line. A read failure leaves a partial request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // For example, "GET /a?b HTTP/1.1" gives "/a?b": a query string stays part of the path, so
      // routes must match it exactly. With no space at all, the path is empty and is still logged.
      const size_t sp1 = request.find(' ');
      const size_t sp2 = request.find(' ', sp1 + 1);
      const std::string path =
          sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      int status = 404;
      std::string body;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.push_back(path);
        auto it = routes_.find(path);
        if (it != routes_.end()) std::tie(status, body) = it->second;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
      // A 204 answer gets neither a Content-Length header nor a body.
      if (status != 204) answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      answer += "\r\n";
      if (status != 204) answer += body;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace korvane::testing

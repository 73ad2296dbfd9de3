/*
 * Seals and opens AES-256-GCM payloads held in memory and streamed through files, and derives
 * master keys with PBKDF2-HMAC-SHA256. Every sealed form is nonce || ciphertext || tag with no
 * associated data, so a 5-byte plaintext becomes 12 + 5 + 16 = 33 bytes. The in-memory calls reuse
 * one cipher context per thread and direction. The file calls use their own context and move data
 * in 1 MiB chunks through the File wrapper. gcm_open_file writes plaintext before the tag is
 * checked, and deletes that output when authentication fails.
 */
#include "crypto/gcm.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// Fetched once: the implicit fetch behind EVP_aes_256_gcm() costs a provider lookup on
// every init, a large share of a 1 KiB operation.
const EVP_CIPHER* aes_256_gcm() {
  // A failed fetch leaves the static null, so every later call throws again rather than caching
  // the failure.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) throw CryptoError("AES-256-GCM is not available");
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One context per thread and direction, re-initialised per call: allocating and freeing a
// context per payload showed up as a large part of the cost.
EVP_CIPHER_CTX* thread_ctx(bool encrypt) {
  // EVP_EncryptInit_ex2 and EVP_DecryptInit_ex2 fully reset the context on each call, so no state
  // from a previous payload carries over.
  thread_local CtxPtr enc(EVP_CIPHER_CTX_new());
  thread_local CtxPtr dec(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = encrypt ? enc.get() : dec.get();
  if (!ctx) throw CryptoError("cipher context allocation failed");
  return ctx;
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Plain POSIX descriptors: a file that closes itself, reads and writes that finish or throw.
class File {
 public:
  File(const std::filesystem::path& path, int flags) {
    // Mode 0600 applies only when the file is created; O_CLOEXEC keeps the descriptor out of child
    // processes.
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("open", path);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Up to n bytes; fewer only at the end of the file.
  size_t read(unsigned char* buf, size_t n) {
    size_t got = 0;
    // Reads interrupted by signals are retried. A short count therefore means end of file, and the
    // chunk loops depend on that.
    while (got < n) {
      ssize_t r = ::read(fd_, buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("read", {});
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  void write(const unsigned char* buf, size_t n) {
    while (n > 0) {
      // Partial writes are continued from where they stopped, so every byte is written or IoError
      // is thrown.
      ssize_t w = ::write(fd_, buf, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("write", {});
      buf += w;
      n -= static_cast<size_t>(w);
    }
  }
  void sync_and_close() {
    if (::fsync(fd_) != 0) fail("fsync", {});
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("close", {});
  }
  uint64_t size() {
    // Seeks back to the start after measuring, so the next read begins at offset 0.
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0 || ::lseek(fd_, 0, SEEK_SET) < 0) fail("seek", {});
    return static_cast<uint64_t>(end);
  }

 private:
  // strerror(errno) is only meaningful when this is called right after the failing system call,
  // before anything else can change errno.
  [[noreturn]] static void fail(const char* what, const std::filesystem::path& path) {
    throw IoError(std::string(what) + " failed" + (path.empty() ? "" : " for " + path.string()) +
                  ": " + std::strerror(errno));
  }
  int fd_ = -1;
};

constexpr size_t kChunk = 1 << 20;
// O_TRUNC replaces any existing output file rather than appending to it.
constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;

}  // namespace

uint64_t gcm_seal_file(const KeyBytes& key, const std::filesystem::path& in,
                       const std::filesystem::path& out) {
  File src(in, O_RDONLY);
  File dst(out, kCreate);
  unsigned char nonce[IV_SIZE];
  if (RAND_bytes(nonce, IV_SIZE) != 1) throw CryptoError("secure random source failed");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce, nullptr) != 1) {
    throw CryptoError("encryption set-up failed");
  }
  dst.write(nonce, IV_SIZE);
  uint64_t written = IV_SIZE;
  // The extra 32 bytes give EVP_EncryptUpdate room beyond the input length.
  std::vector<unsigned char> plain(kChunk), sealed(kChunk + 32);
  for (;;) {
    size_t n = src.read(plain.data(), plain.size());
    // With an empty input the file still gets the nonce and tag: IV_SIZE + TAG_SIZE bytes in
    // total.
    if (n == 0) break;
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, plain.data(), static_cast<int>(n)) != 1) {
      throw CryptoError("encryption failed");
    }
    dst.write(sealed.data(), static_cast<size_t>(len));
    written += static_cast<uint64_t>(len);
    // A short read means end of file, so the loop stops without making one more read that would
    // return zero.
    if (n < plain.size()) break;
  }
  // Cleanses the whole buffer, because the last chunk may not have filled it.
  OPENSSL_cleanse(plain.data(), plain.size());
  int tail = 0;
  unsigned char tag[TAG_SIZE];
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) != 1) {
    throw CryptoError("encryption failed");
  }
  dst.write(sealed.data(), static_cast<size_t>(tail));
  dst.write(tag, TAG_SIZE);
  dst.sync_and_close();
  // Total bytes written: nonce, every update, the final block and the tag.
  return written + static_cast<uint64_t>(tail) + TAG_SIZE;
}

uint64_t gcm_open_file(const KeyBytes& key, const std::filesystem::path& in,
                       const std::filesystem::path& out) {
  File src(in, O_RDONLY);
  const uint64_t total = src.size();
  if (total < IV_SIZE + TAG_SIZE) throw DecryptError("ciphertext too short");
  // Ciphertext length is the file size minus nonce and tag. A 1000-byte file gives 1000 - 12 - 16
  // = 972 bytes of plaintext.
  uint64_t remaining = total - IV_SIZE - TAG_SIZE;
  const uint64_t plain_size = remaining;
  unsigned char nonce[IV_SIZE];
  if (src.read(nonce, IV_SIZE) != IV_SIZE) throw DecryptError("ciphertext too short");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce, nullptr) != 1) {
    throw CryptoError("decryption set-up failed");
  }
  bool authenticated = false;
  try {
    File dst(out, kCreate);
    std::vector<unsigned char> sealed(kChunk), plain(kChunk + 32);
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, sealed.size()));
      // Reads exactly the ciphertext span, so the tag is left as the last TAG_SIZE bytes to read
      // afterwards.
      if (src.read(sealed.data(), want) != want) throw DecryptError("ciphertext truncated");
      int len = 0;
      if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(want)) !=
          1) {
        throw DecryptError("authentication failed");
      }
      // This plaintext is not yet authenticated. If the later tag check fails, the catch below
      // deletes the file.
      dst.write(plain.data(), static_cast<size_t>(len));
      remaining -= want;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    unsigned char tag[TAG_SIZE];
    if (src.read(tag, TAG_SIZE) != TAG_SIZE) throw DecryptError("ciphertext truncated");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) != 1) {
      throw CryptoError("decryption set-up failed");
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data(), &tail) != 1) {
      throw DecryptError("authentication failed");
    }
    dst.sync_and_close();
    authenticated = true;
  } catch (...) {
    std::error_code ec;
    // Failures during the move up to the output file remove it. The error code swallows a failed
    // removal so the original exception is the one rethrown.
    if (!authenticated) std::filesystem::remove(out, ec);
    throw;
  }
  return plain_size;
}

std::string gcm_seal(const KeyBytes& key, std::string_view plaintext) {
  std::string out;
  // GCM ciphertext is as long as the plaintext, so the output size is known up front and the tag
  // offset is fixed.
  out.resize(IV_SIZE + plaintext.size() + TAG_SIZE);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The nonce is drawn straight into the output's first bytes, which also serve as the IV below.
  if (RAND_bytes(dst, IV_SIZE) != 1) throw CryptoError("secure random source failed");

  EVP_CIPHER_CTX* ctx = thread_ctx(true);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, aes_256_gcm(), key.data(), dst, nullptr) != 1) {
    throw CryptoError("encryption set-up failed");
  }
  // An empty plaintext skips the update; len stays 0 and the final call writes at the tag's offset
  // minus nothing.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx, dst + IV_SIZE, &len, u8(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    throw CryptoError("encryption failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, dst + IV_SIZE + len, &tail) != 1) {
    throw CryptoError("encryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, dst + IV_SIZE + plaintext.size()) !=
      1) {
    throw CryptoError("encryption failed");
  }
  return out;
}

std::string gcm_open(const KeyBytes& key, std::string_view blob) {
  if (blob.size() < IV_SIZE + TAG_SIZE) {
    throw DecryptError("ciphertext too short");
  }
  const size_t ct_len = blob.size() - IV_SIZE - TAG_SIZE;
  const unsigned char* nonce = u8(blob);
  const unsigned char* ct = nonce + IV_SIZE;
  // The tag buffer must be writable for the ctrl call.
  unsigned char tag[TAG_SIZE];
  // The tag sits in the last TAG_SIZE bytes of the blob, right after the ciphertext.
  std::copy(ct + ct_len, ct + ct_len + TAG_SIZE, tag);

  std::string out;
  out.resize(ct_len);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = thread_ctx(false);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, aes_256_gcm(), key.data(), nonce, nullptr) != 1) {
    throw CryptoError("decryption set-up failed");
  }
  // An empty ciphertext skips the update; the tag check still runs.
  if (ct_len > 0 && EVP_DecryptUpdate(ctx, dst, &len, ct, static_cast<int>(ct_len)) != 1) {
    throw DecryptError("authentication failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag) != 1) {
    throw CryptoError("decryption set-up failed");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, dst + len, &tail) != 1) {
    // Nothing of the unauthenticated output may escape.
    OPENSSL_cleanse(out.data(), out.size());
    throw DecryptError("authentication failed");
  }
  return out;
}

KeyBytes derive_master_key(const std::string& machine_id, const std::string& project_hash,
                           std::string_view salt, int iterations) {
  // The password is machine_id:project_hash; the salt and iteration count come from the caller.
  std::string password = machine_id + ":" + project_hash;
  KeyBytes key{};
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(key.size()), key.data());
  // Cleansed before the result is checked, so the password is wiped on both the success and
  // failure paths.
  OPENSSL_cleanse(password.data(), password.size());
  if (ok != 1) throw CryptoError("master key derivation failed");
  return key;
}

}  // namespace korvane

#include "crypto/gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>


namespace korvane {

namespace {

// Fetched once: the implicit fetch behind EVP_aes_256_gcm() costs a provider lookup on
// every init, a large share of a 1 KiB operation.
const EVP_CIPHER* aes_256_gcm() {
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
  thread_local CtxPtr enc(EVP_CIPHER_CTX_new());
  thread_local CtxPtr dec(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = encrypt ? enc.get() : dec.get();
  if (!ctx) throw CryptoError("cipher context allocation failed");
  return ctx;
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string gcm_seal(const KeyBytes& key, std::string_view plaintext) {
  std::string out;
  out.resize(IV_SIZE + plaintext.size() + TAG_SIZE);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(dst, IV_SIZE) != 1) throw CryptoError("secure random source failed");

  EVP_CIPHER_CTX* ctx = thread_ctx(true);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, aes_256_gcm(), key.data(), dst, nullptr) != 1) {
    throw CryptoError("encryption set-up failed");
  }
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
  std::copy(ct + ct_len, ct + ct_len + TAG_SIZE, tag);

  std::string out;
  out.resize(ct_len);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = thread_ctx(false);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, aes_256_gcm(), key.data(), nonce, nullptr) != 1) {
    throw CryptoError("decryption set-up failed");
  }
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
  std::string password = machine_id + ":" + project_hash;
  KeyBytes key{};
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(key.size()), key.data());
  OPENSSL_cleanse(password.data(), password.size());
  if (ok != 1) throw CryptoError("master key derivation failed");
  return key;
}

}  // namespace korvane

#include "crypto/aes_gcm.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include "platform/codec/random.hpp"

namespace qm::crypto {
namespace {

// GCM's limit is 2^39 - 256 bits of plaintext; the stored layout promises at most 2^36 bytes.
constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP update calls take an int length; feed large buffers in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// AES-256-GCM fetched from the default provider once per process. EVP_aes_256_gcm() names the
// cipher without an implementation, so every context set up with it looked the implementation up
// again (a locked search of the provider store); a fetched cipher skips that. It is shared by all
// threads, which OpenSSL allows for fetched algorithms, and kept until exit. Should the fetch fail,
// the named cipher does the same work the slow way.
const EVP_CIPHER* gcm_cipher() {
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

}  // namespace

std::optional<Nonce> nonce_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kNonceSize) return std::nullopt;
  Nonce n;
  std::copy(bytes.begin(), bytes.end(), n.begin());
  return n;
}

std::expected<Encrypted, CryptoError> aes_gcm_encrypt(const Key& key, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::Encrypt);
  Encrypted out;
  if (!codec::try_random_bytes(out.nonce)) return std::unexpected(CryptoError::Encrypt);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::Encrypt);
  if (EVP_EncryptInit_ex(ctx.get(), gcm_cipher(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.nonce.data()) != 1) {
    return std::unexpected(CryptoError::Encrypt);
  }
  out.ciphertext.resize(plaintext.size() + kTagSize);
  std::size_t done = 0;
  while (done < plaintext.size()) {
    const std::size_t n = std::min(plaintext.size() - done, kChunk);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.ciphertext.data() + done, &len, plaintext.data() + done,
                          static_cast<int>(n)) != 1) {
      return std::unexpected(CryptoError::Encrypt);
    }
    done += static_cast<std::size_t>(len);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + done, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.ciphertext.data() + plaintext.size()) != 1) {
    return std::unexpected(CryptoError::Encrypt);
  }
  return out;
}

std::expected<SecureBytes, CryptoError> aes_gcm_decrypt(const Key& key, const Nonce& nonce,
                                                       std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < kTagSize) return std::unexpected(CryptoError::Decrypt);
  const std::size_t body = ciphertext.size() - kTagSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::Decrypt);
  if (EVP_DecryptInit_ex(ctx.get(), gcm_cipher(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(CryptoError::Decrypt);
  }
  // The plaintext is written straight into the zeroing buffer; on any failure it is wiped on return.
  SecureBytes plain{std::vector<std::uint8_t>(body)};
  std::size_t done = 0;
  while (done < body) {
    const std::size_t n = std::min(body - done, kChunk);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.bytes().data() + done, &len, ciphertext.data() + done,
                          static_cast<int>(n)) != 1) {
      return std::unexpected(CryptoError::Decrypt);
    }
    done += static_cast<std::size_t>(len);
  }
  // OpenSSL takes a non-const pointer for the expected tag; copy it instead of casting away const.
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
  int final_len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.bytes().data() + done, &final_len) != 1) {
    return std::unexpected(CryptoError::Decrypt);
  }
  return plain;
}

}  // namespace qm::crypto

// Cost of one password derivation next to libargon2's own one-shot call with the same parameters,
// and of the cheap helpers that run on every request (AES-GCM of a small value, SHA-256 of a token,
// one audit HMAC). Prints figures only.
#include <argon2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "platform/codec/random.hpp"

namespace {

template <class F>
double per_call_us(int iterations, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / iterations;
}

}  // namespace

int main() {
  using namespace qm;
  const std::vector<std::uint8_t> salt(32, 0x42);
  const std::string password = "correct horse battery staple";
  const std::string input = std::string(crypto::PASSWORD_HASH_LABEL) + password;

  auto run_ours = [&] { (void)crypto::derive_password_hash(password, salt); };
  auto run_reference = [&] {
    std::uint8_t out[32];
    argon2id_hash_raw(2, 19456, 1, input.data(), input.size(), salt.data(), salt.size(), out, sizeof out);
  };
  // Interleaved rounds after a warm-up, so clock ramp-up and neighbours' load hit both alike.
  per_call_us(3, run_ours);
  per_call_us(3, run_reference);
  double ours = 0, reference = 0;
  for (int round = 0; round < 5; ++round) {
    ours += per_call_us(4, run_ours) / 5;
    reference += per_call_us(4, run_reference) / 5;
  }
  std::printf("argon2id derive_password_hash   %10.1f us/call\n", ours);
  std::printf("argon2id argon2id_hash_raw      %10.1f us/call (reference)\n", reference);

  Key key;
  codec::random_bytes(key.span());
  const std::vector<std::uint8_t> value(256, 0x61);
  std::printf("aes_gcm_encrypt 256 B           %10.3f us/call\n",
              per_call_us(100000, [&] { (void)crypto::aes_gcm_encrypt(key, value); }));
  const auto enc = crypto::aes_gcm_encrypt(key, value).value();
  std::printf("aes_gcm_decrypt 256 B           %10.3f us/call\n",
              per_call_us(100000, [&] { (void)crypto::aes_gcm_decrypt(key, enc.nonce, enc.ciphertext); }));
  const std::string token = "qm." + codec::random_token();
  std::printf("sha256_hex of an API token      %10.3f us/call\n",
              per_call_us(100000, [&] { (void)crypto::sha256_hex(token); }));
  const std::string msg = "00000000-0000-4000-8000-000000000000|2026-01-01T00:00:00.123+00:00|READ|v|p|api_token|t|127.0.0.1|200";
  std::printf("audit_hmac of one row           %10.3f us/call\n",
              per_call_us(100000, [&] { (void)crypto::audit_hmac(key, msg); }));
  return 0;
}

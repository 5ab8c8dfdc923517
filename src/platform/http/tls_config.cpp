// The TLS server configuration: PEM reading, certificate chain and key, protocol versions and ALPN.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "platform/core/runtime.hpp"
#include "platform/http/detail/pem.hpp"
#include "platform/http/detail/tls_context.hpp"

namespace qm::http {
namespace {

// TLS 1.2 suites, in server preference order: forward secrecy (ECDHE) and AEAD ciphers only, as in
// TLS 1.3, whose suites are left at the library's defaults.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// Server preference order of the protocols offered by ALPN.
constexpr std::string_view kAlpnPreference[] = {"h2", "http/1.1"};

// Our own selection: the first protocol of ours that the client lists. No overlap means no ALPN
// answer, and the connection then speaks HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  for (std::string_view ours : kAlpnPreference) {
    unsigned int i = 0;
    while (i < inlen) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;  // malformed list: stop looking
      std::string_view theirs(reinterpret_cast<const char*>(in + i + 1), len);
      if (theirs == ours) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {  // keep the most specific (last queued) reason
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::expected<std::shared_ptr<TlsServerConfig>, qm::Failure> build(const std::string& cert_pem,
                                                                    const std::string& key_pem) {
  OPENSSL_init_ssl(0, nullptr);  // idempotent: an installed provider stays
  ERR_clear_error();

  auto certs = detail::find_certificates(cert_pem);
  if (!certs) return std::unexpected(qm::Failure("failed to parse certificate"));
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  for (const auto& block : *certs) {
    const unsigned char* p = block.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
    if (x == nullptr || p != block.der.data() + block.der.size()) {
      X509_free(x);
      ERR_clear_error();
      return std::unexpected(qm::Failure("failed to parse certificate"));
    }
    chain.emplace_back(x);
  }

  auto key_block = detail::find_single_key(key_pem);
  if (!key_block) {
    switch (key_block.error()) {
      case detail::KeyPemError::Malformed: return std::unexpected(qm::Failure("failed to parse PEM"));
      case detail::KeyPemError::NoKeys: return std::unexpected(qm::Failure("The private key file contained no keys"));
      case detail::KeyPemError::MultipleKeys:
        return std::unexpected(qm::Failure("The private key file containsed multiple keys (it must only contain one)"));
    }
  }
  const unsigned char* kp = key_block->der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_block->der.size())));
  OPENSSL_cleanse(key_block->der.data(), key_block->der.size());
  if (!key) return std::unexpected(qm::Failure(openssl_error_text("unsupported private key")));

  auto config = std::make_shared<TlsServerConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // SSL_OP_CLEANSE_PLAINTEXT: OpenSSL decrypts a record in its own read buffer and would keep the
  // plaintext there until the next record overwrites it; with it, the bytes are zeroed as soon as
  // the codec has taken them.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CLEANSE_PLAINTEXT);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
    return std::unexpected(qm::Failure(openssl_error_text("no usable TLS 1.2 cipher suite")));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
    return std::unexpected(qm::Failure(openssl_error_text("certificate refused")));
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
      return std::unexpected(qm::Failure(openssl_error_text("chain certificate refused")));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return std::unexpected(qm::Failure(openssl_error_text("private key refused")));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return std::unexpected(qm::Failure(openssl_error_text("private key does not match the certificate")));
  return config;
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<TlsServerConfig>, qm::Failure>> make_tls_config(
    std::string cert_pem, std::string key_pem) {
  auto result = co_await qm::rt::blocking([&] { return build(cert_pem, key_pem); });
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  co_return result;
}

}  // namespace qm::http

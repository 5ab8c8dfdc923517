// Self-signed certificate provisioning and the reading of configured TLS files.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "config/config.hpp"
#include "platform/core/log.hpp"
#include "platform/core/private_files.hpp"
#include "tls/detail/provision.hpp"

namespace qm::tls_detail {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillmere::tls";

Failure os_failure(int err) { return Failure(std::generic_category().message(err)); }
Failure os_failure(const std::error_code& ec) { return Failure(ec.message()); }

std::expected<std::string, Failure> read_whole(const fs::path& path) {
  // Cleared so that a value left by an earlier call is not reported as this file's error; EIO
  // stands in when the library sets none.
  errno = 0;
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  if (f == nullptr) return std::unexpected(os_failure(errno != 0 ? errno : EIO));
  std::string out;
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error, and ferror tells them apart below. A file of
    // exactly 8192 bytes takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  // The error is captured before fclose, which may overwrite errno.
  int err = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (err != 0) return std::unexpected(os_failure(err));
  return out;
}

// Writes `text` to a temporary file beside `target` and renames it into place. The temporary file
// is created owner-only and exclusively: a stale one left by a crash is removed first, and anything
// that appears there in between (a link included) is refused, never followed.
std::expected<void, Failure> write_replacing(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".tmp";
  std::error_code ec;
  // The result is not checked: if a stale file could not be removed, the exclusive creation that
  // follows fails and reports it.
  fs::remove(tmp, ec);
  auto created = create_private_file(tmp);
  if (!created) return std::unexpected(os_failure(created.error()));
  std::FILE* f = *created;
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int err = errno;
  // The flush stands first in the expression so that it runs even after a short write; the close
  // below is likewise unconditional, so the handle is released on every path.
  ok = (std::fflush(f) == 0) && ok;
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(os_failure(err != 0 ? err : EIO));
  }
  // The temporary file lies in the target's own directory, so the rename stays within one file
  // system and readers never see a half-written target.
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(os_failure(ec));
  }
  return {};
}

// Whether the file system reports metadata for `path` (any kind of entry).
bool metadata_readable(const fs::path& path) {
  // fs::status follows symbolic links, so a dangling link counts as absent, as does an entry whose
  // status cannot be read.
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// Reports the oldest queued OpenSSL error and drops the rest, so they cannot show up in a later
// message.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// Builds the key and certificate in memory only. The steps are chained through `ok`: after the
// first failure the later ones are skipped, and a single check reports the error.
std::expected<TlsMaterial, Failure> generate() {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(Failure(openssl_error("key generation failed")));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return std::unexpected(Failure(openssl_error("certificate allocation failed")));

  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1;
  // A random positive 63-bit serial number.
  unsigned char serial_bytes[8];
  ok = ok && RAND_bytes(serial_bytes, sizeof serial_bytes) == 1;
  // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
  // byte non-zero, so the serial is always eight bytes long: 0x80 becomes 0x01 and 0xff becomes
  // 0x7f.
  serial_bytes[0] &= 0x7f;
  serial_bytes[0] |= 0x01;
  BIGNUM* serial_bn = ok ? BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr) : nullptr;
  ok = ok && serial_bn != nullptr && BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert.get())) != nullptr;
  // The certificate holds its own copy of the number, and BN_free accepts null, so this runs on
  // success and failure alike.
  BN_free(serial_bn);
  // Valid from now with no well-defined end (RFC 5280, 4.1.2.5): the pair is kept across restarts.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr;
  ok = ok && ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "99991231235959Z") == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("quillmere self-signed"), -1, -1,
                                        0) == 1;
  // Issuer and subject are the same name, as a self-signed certificate requires.
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
  ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
  if (ok) {
    std::unique_ptr<X509_EXTENSION, ExtFree> san(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
    // X509_add_ext stores a duplicate, so `san` still frees its own extension.
    ok = san && X509_add_ext(cert.get(), san.get(), -1) == 1;
  }
  // Signing comes last because the signature covers all the fields set above; it returns the
  // signature's length, hence the test for more than 0.
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(Failure(openssl_error("self-signing failed")));

  // The first call only measures. The second writes and advances the pointer it is given, which is
  // why `p` is separate from the vector's data.
  int cert_len = i2d_X509(cert.get(), nullptr);
  std::vector<std::uint8_t> cert_der(cert_len > 0 ? cert_len : 0);
  unsigned char* p = cert_der.data();
  if (cert_len <= 0 || i2d_X509(cert.get(), &p) != cert_len)
    return std::unexpected(Failure(openssl_error("certificate encoding failed")));

  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (p8 == nullptr) return std::unexpected(Failure(openssl_error("key encoding failed")));
  int key_len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  std::vector<std::uint8_t> key_der(key_len > 0 ? key_len : 0);
  unsigned char* kp = key_der.data();
  bool key_ok = key_len > 0 && i2d_PKCS8_PRIV_KEY_INFO(p8, &kp) == key_len;
  // Freed before the result is checked, so both outcomes release it.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key_ok) return std::unexpected(Failure(openssl_error("key encoding failed")));

  TlsMaterial out{pem_block("CERTIFICATE", cert_der), pem_block("PRIVATE KEY", key_der)};
  // Wipes the raw private key bytes before the vector's memory is returned; the PEM text in `out`
  // is the copy that lives on.
  OPENSSL_cleanse(key_der.data(), key_der.size());
  return out;
}

}  // namespace

std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. For 100 bytes that is 4 * 34 + 1 = 137; the resize then drops the NUL and
  // leaves 136.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string out;
  // Room for the whole block: 2 line-end characters per 64 of Base64, both labels, and 40 for the
  // fixed text. Growing instead would leave copies of a private key in freed memory.
  out.reserve(b64.size() + b64.size() / 32 + label.size() * 2 + 40);
  out.append("-----BEGIN ").append(label).append("-----\r\n");
  // 136 characters give lines of 64, 64 and 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\r\n");
  out.append("-----END ").append(label).append("-----\r\n");
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

std::expected<TlsMaterial, Failure> load_or_create_tls_in(const ServerConfig& server, const fs::path& data_dir) {
  // Both paths must be set; with only one, the pair in the data directory is used.
  if (!server.tls_cert.empty() && !server.tls_key.empty()) {
    auto cert = read_whole(server.tls_cert);
    if (!cert) return std::unexpected(cert.error());
    auto key = read_whole(server.tls_key);
    if (!key) return std::unexpected(key.error());
    return TlsMaterial{std::move(*cert), std::move(*key)};
  }

  fs::path dir = data_dir / "tls";
  fs::path cert_path = dir / "cert.pem";
  fs::path key_path = dir / "key.pem";

  bool cert_there = metadata_readable(cert_path);
  bool key_there = cert_there && metadata_readable(key_path);
  // If either file is missing, both are generated anew, since a lone half cannot be matched.
  if (cert_there && key_there) {
    log::info(kTarget, "using existing self-signed certificate", {log::display("path", cert_path.string())});
    auto cert = read_whole(cert_path);
    if (!cert) return std::unexpected(cert.error());
    auto key = read_whole(key_path);
    if (!key) return std::unexpected(key.error());
    return TlsMaterial{std::move(*cert), std::move(*key)};
  }

  // Generation comes before any change on disk, so a failure here leaves the existing files as
  // they were.
  auto material = generate();
  if (!material) return std::unexpected(material.error());

  std::error_code ec = create_private_directories(dir);
  if (ec) return std::unexpected(os_failure(ec));
  // Never leave a certificate beside a key it does not belong to: the old certificate goes first,
  // then the key, then the certificate. A crash in between leaves cert.pem missing, and the next
  // start generates a new pair.
  fs::remove(cert_path, ec);
  // Removing a file that does not exist is no error, so a first start passes this check.
  if (ec) return std::unexpected(os_failure(ec));
  if (auto w = write_replacing(key_path, material->key_pem); !w) return std::unexpected(w.error());
  if (auto w = write_replacing(cert_path, material->cert_pem); !w) return std::unexpected(w.error());

  log::warn(kTarget, "generated self-signed certificate (localhost, 127.0.0.1)",
            {log::display("path", cert_path.string())});
  return material;
}

}  // namespace qm::tls_detail

#pragma once
// TLS material for the HTTPS listener: the configured certificate and key files, or a self-signed
// pair kept in the data directory's "tls" folder.
#include <expected>
#include <string>

#include "platform/core/failure.hpp"

namespace qm {

struct ServerConfig;

struct TlsMaterial {
  std::string cert_pem;  // certificate chain, PEM
  std::string key_pem;   // private key, PEM (secret: never log it)
};

// Returns the certificate and key PEM texts, from the first source that applies:
//  1. `tls_cert` and `tls_key`, when both are non-empty: both files read whole, unexamined;
//  2. "<data_dir>/tls/cert.pem" and "key.pem" when both exist (INFO "using existing self-signed
//     certificate", target quillmere::tls, field path);
//  3. a new self-signed ECDSA P-256 certificate for "localhost" and 127.0.0.1, written there (WARN
//     "generated self-signed certificate (localhost, 127.0.0.1)", field path).
// Writing creates the "tls" directory (and the data directory) with mode 0700 when missing, removes
// any old cert.pem first, then writes key.pem and cert.pem, each through a temporary file created
// with mode 0600 and renamed into place, so a crash never leaves a certificate beside a foreign key.
// Failure: the operating system's error text (unreadable file, directory or file not writable) or
// the certificate generator's error text. Blocking file I/O; call once, at start-up.
std::expected<TlsMaterial, qm::Failure> load_or_create_tls(const ServerConfig& server);

}  // namespace qm

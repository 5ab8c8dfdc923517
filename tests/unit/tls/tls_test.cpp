// Certificate provisioning against a real temporary data directory.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "tls/detail/provision.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qm-tls-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Tls, GeneratesPairInDataDirectoryAndReusesIt) {
  TempDir dir;
  ServerConfig server;
  server.tls = true;
  auto first = tls_detail::load_or_create_tls_in(server, dir.path);
  ASSERT_TRUE(first) << first.error().message;
  fs::path cert = dir.path / "tls" / "cert.pem";
  fs::path key = dir.path / "tls" / "key.pem";
  EXPECT_EQ(slurp(cert), first->cert_pem);
  EXPECT_EQ(slurp(key), first->key_pem);
  // Owner-only whatever the process's umask: the files, and the directory made for them.
  for (const fs::path& file : {key, cert})
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path / "tls").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir.path / "tls" / "key.pem.tmp"));

  auto again = tls_detail::load_or_create_tls_in(server, dir.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cert_pem, first->cert_pem);
  EXPECT_EQ(again->key_pem, first->key_pem);
}

TEST(Tls, MissingKeyRegeneratesBothWithPrivateMode) {
  TempDir dir;
  ServerConfig server;
  auto first = tls_detail::load_or_create_tls_in(server, dir.path);
  ASSERT_TRUE(first);
  fs::path key = dir.path / "tls" / "key.pem";
  fs::remove(key);
  // An old key file left readable by others is replaced by a private one.
  auto second = tls_detail::load_or_create_tls_in(server, dir.path);
  ASSERT_TRUE(second);
  EXPECT_NE(second->cert_pem, first->cert_pem);
  EXPECT_NE(second->key_pem, first->key_pem);
  fs::permissions(key, fs::perms::all, fs::perm_options::replace);
  fs::remove(dir.path / "tls" / "cert.pem");
  auto third = tls_detail::load_or_create_tls_in(server, dir.path);
  ASSERT_TRUE(third);
  EXPECT_NE(third->key_pem, second->key_pem);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Tls, GeneratedCertificateShape) {
  TempDir dir;
  auto m = tls_detail::load_or_create_tls_in(ServerConfig{}, dir.path);
  ASSERT_TRUE(m);
  // PEM layout: 64-character Base64 lines, every line ended by CR LF, one block each.
  for (const std::string* text : {&m->cert_pem, &m->key_pem}) {
    std::size_t start = 0;
    int lines = 0;
    while (start < text->size()) {
      std::size_t end = text->find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      std::string line = text->substr(start, end - start);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      if (!line.starts_with("-----")) {
        EXPECT_LE(line.size(), 64u);
      }
      start = end + 2;
      ++lines;
    }
    EXPECT_GT(lines, 2);
  }
  EXPECT_TRUE(m->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(m->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_EQ(m->cert_pem.find("-----BEGIN", 1), std::string::npos);

  BIO* bio = BIO_new_mem_buf(m->cert_pem.data(), static_cast<int>(m->cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  char group[64] = {0};
  std::size_t glen = 0;
  EVP_PKEY_get_group_name(pub, group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(x, "example.com", 0, 0, nullptr), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_DNS);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 1)->type, GEN_IPADD);
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_verify(x, pub), 1);
  X509_free(x);
}

TEST(Tls, ConfiguredFilesUsedOnlyWhenBothAreSet) {
  TempDir dir;
  write(dir.path / "c.pem", "configured cert");
  write(dir.path / "k.pem", "configured key");
  ServerConfig both;
  both.tls_cert = (dir.path / "c.pem").string();
  both.tls_key = (dir.path / "k.pem").string();
  auto m = tls_detail::load_or_create_tls_in(both, dir.path / "data");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cert_pem, "configured cert");
  EXPECT_EQ(m->key_pem, "configured key");
  EXPECT_FALSE(fs::exists(dir.path / "data"));

  ServerConfig only_cert;
  only_cert.tls_cert = (dir.path / "missing.pem").string();
  auto generated = tls_detail::load_or_create_tls_in(only_cert, dir.path / "data");
  ASSERT_TRUE(generated) << generated.error().message;
  EXPECT_TRUE(fs::exists(dir.path / "data" / "tls" / "cert.pem"));
}

TEST(Tls, UnreadableFilesGiveTheSystemText) {
  TempDir dir;
  ServerConfig missing;
  missing.tls_cert = (dir.path / "nope.pem").string();
  missing.tls_key = (dir.path / "nope.key").string();
  auto m = tls_detail::load_or_create_tls_in(missing, dir.path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "No such file or directory");

  ServerConfig directory;
  fs::create_directories(dir.path / "d");
  write(dir.path / "k.pem", "key");
  directory.tls_cert = (dir.path / "d").string();
  directory.tls_key = (dir.path / "k.pem").string();
  auto d = tls_detail::load_or_create_tls_in(directory, dir.path);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Is a directory");

  // The data directory's "tls" is a file: it cannot be created.
  TempDir other;
  write(other.path / "tls", "in the way");
  auto blocked = tls_detail::load_or_create_tls_in(ServerConfig{}, other.path);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().message.empty());
}

}  // namespace
}  // namespace qm

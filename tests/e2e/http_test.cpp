// The HTTP engine and TLS provisioning in the real binary: the four protocol modes, the body limit,
// certificate generation and reuse, and the TLS start-up refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kTlsConfig = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";

bool tls_protocol(Protocol p) { return p == Protocol::Https1 || p == Protocol::Https2; }

HttpResponse get_root(const ServerProcess& server, Protocol p, const char* host = "127.0.0.1") {
  HttpRequest r;
  r.url = server.url("/", tls_protocol(p), host);
  r.protocol = p;
  if (tls_protocol(p)) r.cacert = server.home() / "tls" / "cert.pem";
  return send(r);
}

void expect_redirect(const HttpResponse& r, long version) {
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/gui/");
  EXPECT_EQ(r.http_version, version);
  EXPECT_EQ(r.body, "");
}

TEST(Http, SameRequestOverAllFourModes) {
  ServerProcess plain;
  ASSERT_TRUE(plain.start()) << plain.stderr_text();
  expect_redirect(get_root(plain, Protocol::Http1), 11);
  expect_redirect(get_root(plain, Protocol::Http2Prior), 2);

  ServerOptions o;
  o.config = kTlsConfig;
  ServerProcess tls(o);
  ASSERT_TRUE(tls.start()) << tls.stderr_text();
  // The generated certificate verifies for both names it carries.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    expect_redirect(get_root(tls, Protocol::Https1, host), 11);
    expect_redirect(get_root(tls, Protocol::Https2, host), 2);
  }
}

TEST(Http, BodyLimitOverBothProtocols) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  for (Protocol p : kPlainProtocols) {
    std::string exact(2'097'152, ' ');
    auto ok = post_json(server.url("/v1/sys/unseal"), exact, p);
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(ok.status, 400);  // read in full, then refused as JSON (all blanks)
    EXPECT_TRUE(ok.body.starts_with("Failed to parse the request body as JSON")) << ok.body;

    auto over = post_json(server.url("/v1/sys/unseal"), exact + " ", p);
    ASSERT_TRUE(over.ok()) << over.error;
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  }
}

TEST(Http, CertificateReusedAcrossRestartsAndRegeneratedWithoutKey) {
  TempDir home;
  ServerOptions o;
  o.config = kTlsConfig;
  o.home = home.path();
  fs::path cert = home.path() / "tls" / "cert.pem";
  fs::path key = home.path() / "tls" / "key.pem";

  std::string first_cert;
  {
    ServerProcess server(o);
    ASSERT_TRUE(server.start()) << server.stderr_text();
    EXPECT_NE(server.stdout_text().find("WARN quillmere::tls: generated self-signed certificate (localhost, "
                                        "127.0.0.1) path=" + cert.string()),
              std::string::npos)
        << server.stdout_text();
    first_cert = read_file(cert);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    ServerProcess server(o);
    ASSERT_TRUE(server.start()) << server.stderr_text();
    EXPECT_NE(server.stdout_text().find("INFO quillmere::tls: using existing self-signed certificate path=" +
                                        cert.string()),
              std::string::npos)
        << server.stdout_text();
    EXPECT_EQ(read_file(cert), first_cert);
    expect_redirect(get_root(server, Protocol::Https2, "localhost"), 2);
  }
  fs::remove(key);
  {
    ServerProcess server(o);
    ASSERT_TRUE(server.start()) << server.stderr_text();
    EXPECT_TRUE(fs::exists(key));
    EXPECT_NE(read_file(cert), first_cert);
    expect_redirect(get_root(server, Protocol::Https1, "localhost"), 11);
  }
}

struct BadTls {
  const char* name;
  std::string cert;  // empty: the generated certificate
  std::string key;
  std::string error;
};

class TlsRefusal : public ::testing::TestWithParam<BadTls> {};

TEST_P(TlsRefusal, EndsStartUpBeforeListening) {
  const auto& c = GetParam();
  // A valid certificate and key to combine with the broken half.
  TempDir source;
  {
    ServerOptions g;
    g.config = kTlsConfig;
    g.home = source.path();
    ServerProcess gen(g);
    ASSERT_TRUE(gen.start()) << gen.stderr_text();
  }
  std::string good_cert = read_file(source.path() / "tls" / "cert.pem");
  std::string good_key = read_file(source.path() / "tls" / "key.pem");

  TempDir files;
  write_file(files.path() / "cert.pem", c.cert.empty() ? good_cert : c.cert);
  std::string key = c.key == "GOOD" ? good_key : c.key == "TWICE" ? good_key + good_key : c.key;
  write_file(files.path() / "key.pem", key);
  ServerOptions o;
  o.config = std::string(kTlsConfig) + "tls_cert = \"" + (files.path() / "cert.pem").string() + "\"\ntls_key = \"" +
             (files.path() / "key.pem").string() + "\"\n";
  ServerProcess server(o);
  EXPECT_EQ(server.run_to_exit(30s), 1);
  EXPECT_EQ(server.stderr_text(), "Error: " + c.error + "\n");
  EXPECT_EQ(server.stdout_text().find("listening on"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TlsRefusal,
    ::testing::Values(BadTls{"certificate", "no certificate here\n", "GOOD", "failed to parse certificate"},
                      BadTls{"malformed_key", "", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "failed to parse PEM"},
                      BadTls{"no_key", "", "nothing\n", "The private key file contained no keys"},
                      BadTls{"two_keys", "", "TWICE",
                             "The private key file containsed multiple keys (it must only contain one)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::e2e

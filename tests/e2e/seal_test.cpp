// Initialisation, unsealing and sealing through the real binary, over HTTP/1.1 and HTTP/2: the
// system API, the GUI pages and redirects, and that the master key reaches neither the database
// file nor the log. The file is inspected with the sqlite3 command-line client.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// Drives a freshly started server from uninitialised to unsealed, in the second test back to
// sealed as well, and compares status, body and headers along the way. The free functions are an
// independent check of the key: json_strings takes the shares out of the init answer, b64 decodes
// them and master_key rebuilds the key, which the fixture then looks for in the database file and
// the log. The steps inside a test build on each other, since an accepted share changes the
// progress that the next answer reports. Each test gets its own server and directory from the
// fixture.
constexpr const char* kMasterPassword = "correct horse battery";

// The strings of a JSON array member such as "keys":["a","b"] (share texts hold no escapes).
std::vector<std::string> json_strings(const std::string& body, const std::string& member) {
  std::vector<std::string> out;
  // The closing quote and the colon are part of the pattern, so a search for "keys" does not stop
  // at "keys_base64".
  auto pos = body.find("\"" + member + "\":[");
  if (pos == std::string::npos) return out;
  pos = body.find('[', pos) + 1;
  const auto end = body.find(']', pos);
  while (pos < end) {
    auto a = body.find('"', pos);
    // A quote beyond the closing bracket belongs to a later member; this ends the loop for an
    // empty array too.
    if (a == std::string::npos || a > end) break;
    auto b = body.find('"', a + 1);
    out.push_back(body.substr(a + 1, b - a - 1));
    pos = b + 1;
  }
  return out;
}

// Standard Base64 decoding of a well-formed text (test inputs only).
std::vector<std::uint8_t> b64(const std::string& s) {
  // Gives -1 for anything outside the standard alphabet, '=' included, and the loop below stops
  // there.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<std::uint8_t> out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) break;
    // Six bits come in at the low end and a byte goes out once eight are waiting. "AQ==" brings 0
    // and 16, twelve bits whose top eight are the byte 1; the four left over are dropped at the
    // '='. Bits already given out stay in the accumulator, and the cast to one byte cuts them off.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

// GF(2^8)/0x11D and Lagrange interpolation at 0: the master key from distinct shares.
std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
  // Multiplies without carries: x runs through a times 1, 2, 4 and so on, and each set bit of b
  // adds its multiple by XOR. A bit pushed out at 0x100 is folded back with 0x11D, so 0x80 times 2
  // becomes 0x100, then 0x1D.
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1u << i)) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}
// Raises a to the power 254. Since a^255 is 1 for any nonzero a in this field, that is its
// inverse; for 0 the result is 0.
std::uint8_t inv(std::uint8_t a) {
  std::uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = mul(r, a);
  return r;
}
// Byte 0 of a decoded share is its x, the 32 bytes after it are the y values, one per key byte.
// Each text must therefore decode to at least 33 bytes. Two shares with the same x would make
// their difference 0 and wipe out both weights, hence the need for distinct ones.
std::vector<std::uint8_t> master_key(const std::vector<std::string>& texts) {
  std::vector<std::vector<std::uint8_t>> s;
  for (const auto& t : texts) s.push_back(b64(t));
  std::vector<std::uint8_t> out(32, 0);
  for (std::size_t j = 0; j < s.size(); ++j) {
    // The weight of share j is the product of x_m / (x_m - x_j) over the other shares, where
    // subtraction is XOR. For x = 1, 2, 3 the weight of share 1 is 2/3 times 3/2, so 1; the other
    // two come to 1 as well, and the key byte is the plain XOR of the three y values.
    std::uint8_t l = 1;
    for (std::size_t m = 0; m < s.size(); ++m)
      if (m != j) l = mul(l, mul(s[m][0], inv(s[m][0] ^ s[j][0])));
    for (std::size_t i = 0; i < 32; ++i) out[i] ^= mul(l, s[j][i + 1]);
  }
  return out;
}

// Both cases are needed: SQLite's hex() writes capitals, while a log could hold either.
std::string hex(const std::vector<std::uint8_t>& b, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Answers are compared as whole strings, so the order of the members here is part of what is
// tested. The arguments follow that same order.
std::string status_body(bool init, int n, int progress, bool sealed, int t) {
  return std::string("{\"initialized\":") + (init ? "true" : "false") + ",\"n\":" + std::to_string(n) +
         ",\"progress\":" + std::to_string(progress) + ",\"sealed\":" + (sealed ? "true" : "false") +
         ",\"t\":" + std::to_string(t) + ",\"type\":\"shamir\",\"version\":\"0.1.8\"}";
}

class SealFlow : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    // Every test starts on its own directory, which is why the first health answer can be "not
    // initialized".
    start_server(server_, home_.path());
    if (HasFatalFailure()) return;
  }
  std::string url(const std::string& path) const { return server_->url(path); }
  std::filesystem::path db() const { return home_.path() / "quillmere.db"; }

  // Sends no Content-Type unless the caller passes one; the tests use this to post a body that the
  // server must not read as JSON. The qualified call inside is needed because this member hides
  // the free function of the same name.
  HttpResponse request(const std::string& method, const std::string& path,
                       std::optional<std::string> body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& session = "") {
    return e2e::request(*server_, GetParam(), method, path, std::move(body), std::move(headers), session);
  }
  HttpResponse api(const std::string& path, const std::string& json) {
    return request("POST", path, json, {{"Content-Type", "application/json"}});
  }
  // A form POST as `session` (none when empty).
  HttpResponse form(const std::string& path, const std::string& body, const std::string& session = "") {
    return gui_post(*server_, GetParam(), path, body, session);
  }
  HttpResponse unseal(const std::string& share) { return e2e::unseal(*server_, GetParam(), share); }
  // The status code carries the state by itself: 501 before initialisation, 503 while sealed, 200
  // once unsealed.
  void expect_health(long status, const std::string& body) {
    auto h = request("GET", "/v1/sys/health");
    EXPECT_EQ(h.status, status);
    EXPECT_EQ(h.body, body);
    EXPECT_EQ(h.header("content-type"), "application/json");
  }
  // Neither the key (raw, hex, Base64 of its bytes) nor a share text in the file or the log.
  void expect_key_kept_in_memory(const std::vector<std::string>& shares,
                                 const std::vector<std::uint8_t>& key) {
    // Built from iterators, so zero bytes inside the key do not cut the search text short.
    const std::string raw(key.begin(), key.end());
    const std::string file = read_file(db());
    EXPECT_EQ(file.find(raw), std::string::npos);
    // The expected row holds for an unsealed instance with the default 5 shares and threshold 3,
    // so the method has to run in that state.
    EXPECT_EQ(
        sqlite_exec(db(),
               "SELECT initialized, sealed, length(master_key_enc), length(master_key_nonce), key_shares, "
               "key_threshold FROM system_init;"),
        "1|0|48|12|5|3\n");
    const std::string stored =
        sqlite_exec(db(), "SELECT hex(master_key_enc) || hex(master_key_nonce) FROM system_init;");
    // 48 and 12 bytes in hex are 96 + 24 characters, and the client's newline makes 121. A failed
    // query would otherwise let the search below pass on an empty text.
    EXPECT_EQ(stored.size(), 121u);
    EXPECT_EQ(stored.find(hex(key, true)), std::string::npos);
    const std::string log = server_->stdout_text() + server_->stderr_text();
    for (bool upper : {false, true}) EXPECT_EQ(log.find(hex(key, upper)), std::string::npos);
    for (const auto& s : shares) {
      EXPECT_EQ(log.find(s), std::string::npos);
      EXPECT_EQ(file.find(s), std::string::npos);
    }
  }

  // Declared before the server so that it is destroyed after it: the process object goes first,
  // then the directory it works in.
  TempDir home_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(SealFlow, ApiInitialisesOnceAndUnsealsShareByShare) {
  expect_health(501, R"({"initialized":false,"sealed":true,"version":"0.1.8"})");
  EXPECT_EQ(request("GET", "/v1/sys/seal-status").body, status_body(false, 0, 0, true, 0));
  // Even a reset, which needs no share, is refused before initialisation.
  auto early = api("/v1/sys/unseal", R"({"reset":true})");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, R"({"errors":["Quillmere is not initialized"]})");

  // No Content-Type: the body is ignored and the defaults (5 and 3) apply.
  auto init = request("POST", "/v1/sys/init", "not json at all");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header("content-type"), "application/json");
  const auto keys = json_strings(init.body, "keys");
  // Stops the test here on a wrong count, since the shares are indexed from now on.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(json_strings(init.body, "keys_base64"), keys);
  EXPECT_NE(init.body.find("],\"shares\":5,\"threshold\":3}"), std::string::npos) << init.body;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // 44 characters of six bits are 264 bits, exactly 33 bytes without padding: the x, here 1 to
    // 5, and 32 bytes of y.
    EXPECT_EQ(keys[i].size(), 44u);
    EXPECT_EQ(b64(keys[i]).at(0), i + 1);
  }
  auto again = api("/v1/sys/init", "{}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"errors":["Quillmere is already initialized"]})");
  expect_health(503, R"({"initialized":true,"sealed":true,"version":"0.1.8"})");

  // A body without Content-Type is no share at all.
  auto bare = request("POST", "/v1/sys/unseal", "{\"key\":\"" + keys[0] + "\"}");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, R"({"errors":["missing 'key' share"]})");
  // '-' and '_' belong to the URL-safe alphabet. The eight characters make whole groups of four,
  // so the length is not what gets the text refused.
  auto url_safe = unseal("AAAA-___");
  EXPECT_EQ(url_safe.status, 400);
  EXPECT_EQ(url_safe.body, R"({"errors":["share is not valid base64"]})");

  // A wrong set: the same share twice and another one.
  EXPECT_EQ(unseal(keys[0]).body, status_body(true, 5, 1, true, 3));
  // A repeated share still counts, taking the progress from 1 to 2; the mistake shows only when
  // the threshold is reached.
  EXPECT_EQ(unseal(keys[0]).body, status_body(true, 5, 2, true, 3));
  auto wrong = unseal(keys[1]);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"errors":["unseal failed: invalid shares"]})");
  // The failed attempt has thrown away the collected shares, so the next one starts again from 0.
  EXPECT_EQ(request("GET", "/v1/sys/seal-status").body, status_body(true, 5, 0, true, 3));

  // A reset discards the pending share and ignores the key sent with it.
  EXPECT_EQ(unseal(keys[3]).body, status_body(true, 5, 1, true, 3));
  EXPECT_EQ(api("/v1/sys/unseal", "{\"reset\":true,\"key\":\"" + keys[4] + "\"}").body,
            status_body(true, 5, 0, true, 3));

  EXPECT_EQ(unseal(keys[4]).body, status_body(true, 5, 1, true, 3));
  // Blanks around a share do not matter: with a space in front and a newline escape behind, it
  // still takes the progress to 2.
  EXPECT_EQ(unseal(" " + keys[2] + "\\n").body, status_body(true, 5, 2, true, 3));
  // The third share completes the set; the progress falls back to 0 as sealed turns false.
  auto done = unseal(keys[1]);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, status_body(true, 5, 0, false, 3));
  expect_health(200, R"({"initialized":true,"sealed":false,"version":"0.1.8"})");
  EXPECT_EQ(unseal(keys[0]).body, status_body(true, 5, 0, false, 3));  // ignored once unsealed

  // These are the three shares that unsealed the server, with x = 2, 3 and 5.
  const auto key = master_key({keys[1], keys[2], keys[4]});
  EXPECT_EQ(master_key({keys[0], keys[3], keys[2]}), key);  // any three shares agree on the key
  expect_key_kept_in_memory(keys, key);
  EXPECT_NE(server_->stdout_text().find("INFO quillmere::api::routes::sys: Quillmere unsealed"),
            std::string::npos);
}

TEST_P(SealFlow, GuiInitialisesUnsealsAndSeals) {
  auto first = request("GET", "/gui/unseal");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<h1>Initialize Quillmere</h1>"), std::string::npos);
  // Without an initialised instance a share is not even examined; the answer leads back to the
  // page with the form.
  auto early = form("/gui/unseal", "key=AAAA");
  EXPECT_EQ(early.status, 303);
  EXPECT_EQ(early.header("location"), "/gui/unseal");

  // A threshold of 3 cannot be met with 2 shares. The form comes back with the message and nothing
  // is initialised, as the next successful attempt shows.
  auto range = form("/gui/unseal/init", "shares=2&threshold=3");
  EXPECT_EQ(range.status, 400);
  EXPECT_NE(range.body.find("secret_threshold must be between 1 and secret_shares"), std::string::npos);
  EXPECT_NE(range.body.find("<h1>Initialize Quillmere</h1>"), std::string::npos);

  // " 3 " reads as 3; "abc" falls back on the default threshold 3.
  auto init = form("/gui/unseal/init", "shares=+%203%20&threshold=abc");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header("content-type"), "text/html; charset=utf-8");
  const auto shares = page_share_texts(init.body);
  ASSERT_EQ(shares.size(), 3u) << init.body;
  EXPECT_NE(init.body.find("You need any 3 of them"), std::string::npos);
  // The API answers a second initialisation with 400, the GUI with a redirect.
  auto twice = form("/gui/unseal/init", "shares=5&threshold=3");
  EXPECT_EQ(twice.status, 303);
  EXPECT_EQ(twice.header("location"), "/gui/unseal");

  auto page = request("GET", "/gui/unseal");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Progress: <strong>0 / 3</strong>"), std::string::npos);
  // The blank inside the text makes it invalid, and the progress stays at 0.
  auto bad = form("/gui/unseal", "key=not%20base64");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("share is not valid base64"), std::string::npos);
  EXPECT_NE(bad.body.find("Progress: <strong>0 / 3</strong>"), std::string::npos);

  // Base64 may hold '+', which a form body would turn into a blank, hence the encoding.
  auto one = form("/gui/unseal", "key=" + form_encode(shares[2]));
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find("Progress: <strong>1 / 3</strong>"), std::string::npos);
  // A mix of front ends: the second share through the API.
  EXPECT_EQ(unseal(shares[0]).body, status_body(true, 3, 2, true, 3));
  auto last = form("/gui/unseal", "key=" + form_encode(shares[1]));
  EXPECT_EQ(last.status, 303);
  EXPECT_EQ(last.header("location"), "/gui/");
  // Once unsealed, both showing the page and posting a share lead on to the GUI; the posted text
  // is not judged.
  for (const auto& r : {request("GET", "/gui/unseal"), form("/gui/unseal", "key=AAAA")}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/gui/");
  }

  // Sealing needs the signed-in master user.
  auto anonymous = request("POST", "/gui/seal", "");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("location"), "/gui/login");
  expect_health(200, R"({"initialized":true,"sealed":false,"version":"0.1.8"})");

  const std::string cookie = setup_master(*server_, GetParam(), "admin", kMasterPassword);
  ASSERT_FALSE(cookie.empty());
  // A second account that is signed in but is not the master, to tell the 403 from the redirect to
  // the login.
  ASSERT_TRUE(create_user(*server_, GetParam(), cookie, "bob", "another fine secret"));
  auto refused = form("/gui/seal", "", e2e::sign_in(*server_, GetParam(), "bob", "another fine secret"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Only the master user can perform this action."), std::string::npos);
  expect_health(200, R"({"initialized":true,"sealed":false,"version":"0.1.8"})");

  // Taken after the two refused attempts and before the real one, so the "0" expected below also
  // shows that refusals leave no SEAL row.
  const std::string before = sqlite_exec(db(), "SELECT count(*) FROM audit_log WHERE operation = 'SEAL';");
  auto sealed = form("/gui/seal", "", cookie);
  EXPECT_EQ(sealed.status, 303);
  EXPECT_EQ(sealed.header("location"), "/gui/unseal");
  expect_health(503, R"({"initialized":true,"sealed":true,"version":"0.1.8"})");
  EXPECT_EQ(before, "0\n");
  // Sealing concerns no vault and no path, so both columns are NULL and the tests for it print 1.
  EXPECT_EQ(sqlite_exec(db(),
                   "SELECT operation, vault_id IS NULL, path IS NULL, actor_type, response_code, "
                   "length(hmac) FROM audit_log WHERE operation = 'SEAL';"),
            "SEAL|1|1|gui_session|200|64\n");
  EXPECT_EQ(sqlite_exec(db(), "SELECT sealed FROM system_init;"), "1\n");
  EXPECT_NE(server_->stdout_text().find("WARN quillmere::api::routes::sys: Quillmere sealed"),
            std::string::npos);

  // Still signed in, and sealed again without a key: no second row.
  auto unseal_page = request("GET", "/gui/unseal");
  EXPECT_NE(unseal_page.body.find("Progress: <strong>0 / 3</strong>"), std::string::npos);
  // The redirect leads to the unseal page and not to the login, so the session has outlived the
  // sealing.
  auto again = form("/gui/seal", "", cookie);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("location"), "/gui/unseal");
  EXPECT_EQ(sqlite_exec(db(), "SELECT count(*) FROM audit_log WHERE operation = 'SEAL';"), "1\n");

  const std::string log = server_->stdout_text();
  for (const auto& s : shares) EXPECT_EQ(log.find(s), std::string::npos);
}

// Runs both tests once per plain protocol, with protocol_name supplying the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Plain, SealFlow, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e

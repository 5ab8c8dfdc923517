// The GUI secret pages against the real binary over HTTP/1.1 and HTTP/2: writing, viewing with
// versions and reads left, deleting, form refusals, the role and guard order, and the audit rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// Posts forms to a vault's secret pages and checks each outcome from several sides: the answer,
// the rows in the secrets table and the audit log. The fixture prepares one vault and a session
// per role, and its write and view helpers send the two most frequent requests. Tokens minted
// through the GUI let some tests mix in API calls, since reads over the API count against a limit
// and views do not. The audit checks compare rows in order, so an extra request in the middle of a
// test changes what later lines must expect.
constexpr std::string_view kDataError =
    "Data must be valid JSON (e.g. {&quot;password&quot;:&quot;\u2026&quot;}).";
constexpr std::string_view kMaxReadsError = "Max reads must be a positive number (or blank for unlimited).";

// An unsealed instance with a master account and a vault "ops" with an editor ("ed"), an admin
// ("ad") and a viewer ("vi"); "out" is a user without membership.
class SecretPages : public ServerTest {
 protected:
  void SetUp() override {
    start_with_master({"ed", "ad", "vi", "out"}, "user-password");
    // A failed assertion in a helper returns only from that helper; without this test the setup
    // would go on without a working server.
    if (HasFatalFailure()) return;
    vault_ = create_vault(*server_, GetParam(), master_, "ops");
    // The length of a UUID in text form. Every path below is built on this id, so a failure here
    // must end the setup.
    ASSERT_EQ(vault_.size(), 36u);
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "ed", "editor"));
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "ad", "admin"));
    ASSERT_TRUE(assign_member(*server_, GetParam(), master_, vault_, "vi", "viewer"));
    editor_ = sign_in("ed");
    admin_ = sign_in("ad");
    viewer_ = sign_in("vi");
    outsider_ = sign_in("out");
  }

  // Uses EXPECT because ASSERT needs a function that returns void. The qualified call reaches the
  // free function that this member hides.
  std::string sign_in(const std::string& name) {
    std::string s = e2e::sign_in(*server_, GetParam(), name, "user-password");
    EXPECT_FALSE(s.empty()) << name;
    return s;
  }

  std::string base() const { return "/gui/vaults/" + vault_; }
  // An empty session stands for the editor, so a post without a session cannot be made through
  // here; the guard test calls post directly for that.
  HttpResponse write(const std::string& path, const std::string& data, const std::string& max_reads = "",
                     const std::string& session = "") {
    return post(
        base() + "/secret",
        "path=" + form_encode(path) + "&data=" + form_encode(data) + "&max_reads=" + form_encode(max_reads),
        session.empty() ? editor_ : session);
  }
  // The path is encoded but otherwise sent as given, so blanks around it reach the server.
  HttpResponse view(const std::string& path, const std::string& session) {
    return get_page(base() + "/secret?path=" + form_encode(path), session);
  }
  // The secret rows of the audit log in order: "OPERATION|path|code" joined by ";".
  std::string secret_audit() {
    // Joining NULL to text gives NULL in SQLite, and group_concat skips it; COALESCE keeps a row
    // without a path visible. The inner query fixes the order. API and GUI rows are both included.
    return db_value(
        "SELECT group_concat(operation || '|' || COALESCE(path, '<null>') || '|' || response_code, ';') FROM "
        "(SELECT * FROM audit_log WHERE operation IN ('READ', 'WRITE', 'DELETE') ORDER BY id)");
  }

  std::string editor_, admin_, viewer_, outsider_, vault_;
};

TEST_P(SecretPages, WriteRedirectsToTheViewWhichShowsPrettyJsonAndVersions) {
  auto w = write("  db/pw \t", R"( {"b": 1, "a": "x<y"} )");
  ASSERT_EQ(w.status, 303) << w.body;
  // The blanks and the tab around the path are gone from the link, and the slash is encoded
  // because it stands in a query value.
  EXPECT_EQ(w.header("location"), base() + "/secret?path=db%2Fpw");
  // A write to an existing path adds version 2 and leaves version 1 in place. A bare JSON string
  // is valid data too.
  ASSERT_EQ(write("db/pw", "\"second\"", "", admin_).status, 303);

  auto page = view("db/pw", viewer_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(page.body, "<title>db/pw \u00b7 Quillmere</title>"));
  EXPECT_TRUE(contains(page.body, "<h1>db/pw</h1>"));
  EXPECT_TRUE(contains(page.body, "<h2>Current value (v2)</h2>"));
  EXPECT_TRUE(contains(page.body, ">&quot;second&quot;</pre>"));
  EXPECT_TRUE(contains(page.body, "href=\"" + base() + "/secret/new?path=db%2Fpw\""));
  EXPECT_TRUE(contains(page.body, "<input type=\"hidden\" name=\"path\" value=\"db/pw\">"));
  EXPECT_TRUE(contains(page.body, "<td>v2</td>"));
  EXPECT_TRUE(contains(page.body, "<td>v1</td>"));
  // The limit was left blank, so the page has no note on remaining reads.
  EXPECT_FALSE(contains(page.body, "single-use"));

  // Nested values are indented two spaces per level, members in key order.
  ASSERT_EQ(write("obj", R"({"b":1,"a":{"z":[],"y":{}}})").status, 303);
  auto obj = view("obj", editor_);
  ASSERT_EQ(obj.status, 200);
  EXPECT_TRUE(contains(obj.body,
                       ">{\n  &quot;a&quot;: {\n    &quot;y&quot;: {},\n    &quot;z&quot;: []\n  },\n  "
                       "&quot;b&quot;: 1\n}</pre>"))
      << obj.body;
  // Each entry reads path, version, unlimited, has a creator: "db/pw:2:1:1" is version 2 with
  // max_reads stored as NULL and created_by filled in.
  EXPECT_EQ(db_value("SELECT group_concat(path || ':' || version || ':' || (max_reads IS NULL) || ':' || "
                     "(created_by IS NOT NULL), ',') FROM (SELECT * FROM secrets ORDER BY path, version)"),
            "db/pw:1:1:1,db/pw:2:1:1,obj:1:1:1");
  // The two writes stand side by side because the helper does not follow the redirect; a READ row
  // appears only where the test opens the view.
  EXPECT_EQ(secret_audit(), "WRITE|db/pw|200;WRITE|db/pw|200;READ|db/pw|200;WRITE|obj|200;READ|obj|200");
  // Counts the rows that break the rule, so 0 means that each one names the GUI session, this
  // vault and an actor.
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation IN ('READ','WRITE') AND (actor_type <> "
                     "'gui_session' OR vault_id <> '" +
                     vault_ + "' OR actor_hash IS NULL)"),
            "0");
}

TEST_P(SecretPages, RefusedFormsKeepWhatWasTypedAndStoreNothing) {
  struct Case {
    std::string path, data, max_reads;
    std::string message;  // as shown (escaped)
  };
  // The data cases are empty, blank and cut-off JSON. The limits are zero, negative, fractional,
  // not a number and too large even for an unsigned 64-bit integer. The last case has good data
  // but a path that is empty once trimmed.
  const std::vector<Case> cases = {
      {"db/a", "", "", std::string(kDataError)},
      {"db/a", "   ", "", std::string(kDataError)},
      {"db/a", "{\"open\": ", "", std::string(kDataError)},
      {"db/a", "1", "0", std::string(kMaxReadsError)},
      {"db/a", "1", "-1", std::string(kMaxReadsError)},
      {"db/a", "1", "1.5", std::string(kMaxReadsError)},
      {"db/a", "1", "abc", std::string(kMaxReadsError)},
      {"db/a", "1", "99999999999999999999", std::string(kMaxReadsError)},
      {"   ", "{\"k\":\"<v>\"}", "", "secret path is required"},
  };
  for (const auto& c : cases) {
    auto r = write(c.path, c.data, c.max_reads);
    ASSERT_EQ(r.status, 400) << c.data << " / " << c.max_reads;
    EXPECT_TRUE(contains(r.body, "<div class=\"err\">" + c.message + "</div>")) << r.body;
    EXPECT_TRUE(contains(r.body, "<h1>Add secret</h1>"));
    // The path is compared without escaping, which works because no path in the list holds a
    // character that HTML escapes. The blank path must come back untrimmed.
    EXPECT_TRUE(
        contains(r.body, "name=\"path\" placeholder=\"db/postgres/password\" value=\"" + c.path + "\""));
    // The tag closes right after the placeholder: a refused limit is not put back into the field,
    // unlike path and data.
    EXPECT_TRUE(contains(r.body, "name=\"max_reads\" type=\"number\" min=\"1\" placeholder=\"unlimited\">"));
  }
  // The data comes back escaped.
  auto escaped = write("   ", "{\"k\":\"<v>\"}");
  EXPECT_TRUE(contains(escaped.body, "required>{&quot;k&quot;:&quot;&lt;v&gt;&quot;}</textarea>"));
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM secrets"), "0");
  // Refused forms leave no audit row either; the helper returns an empty text when nothing
  // matches.
  EXPECT_EQ(secret_audit(), "");

  // Accepted edge forms: a string with blanks around it, a limit with blanks around it.
  ASSERT_EQ(write("s", "  \"a string\"  ", " 2 ").status, 303);
  // The limit " 2 " is trimmed and stored as the number 2.
  EXPECT_EQ(db_value("SELECT max_reads FROM secrets WHERE path = 's'"), "2");
  EXPECT_TRUE(contains(view("s", viewer_).body, ">&quot;a string&quot;</pre>"));
}

TEST_P(SecretPages, ViewingCountsNoReadAndTheApiReadStillBurns) {
  ASSERT_EQ(write("once", "{\"password\":\"h1dd3n\"}", "1").status, 303);
  // Three views against a limit of one: had the first been counted, the second would answer 404.
  for (int i = 0; i < 3; ++i) {
    auto page = view("once", viewer_);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(
        contains(page.body,
                 "<p><span class=\"pill warn\">single-use</span> <span class=\"muted\">1 read(s) remaining "
                 "over the API \u2014 the next API fetch consumes it. Viewing here does not.</span></p>"));
  }
  // Read count and destroyed flag, both still 0 after the three views.
  EXPECT_EQ(db_value("SELECT read_count || ':' || destroyed FROM secrets WHERE path = 'once'"), "0:0");

  // A token minted by the editor reads it once over the API, which burns it.
  auto minted =
      post(base() + "/tokens", "display_name=t&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw", editor_);
  ASSERT_EQ(minted.status, 200) << minted.body;
  // Cuts the token out of the page by the markup around it, so a change of that style attribute
  // breaks this line.
  const std::string token = between(minted.body, "font-size:15px\">", "</pre>");
  // rfind with position 0 looks at the start of the text alone: a test for the prefix.
  ASSERT_EQ(token.rfind("qm.", 0), 0u) << minted.body;
  // Authorised by the token in the header, with an empty session.
  auto read = request("GET", "/v1/secret/data/once", std::nullopt, {{"x-vault-token", token}}, "");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_TRUE(contains(read.body, "h1dd3n"));
  // The one permitted read sets the count to 1 and in the same step marks the version destroyed.
  EXPECT_EQ(db_value("SELECT read_count || ':' || destroyed FROM secrets WHERE path = 'once'"), "1:1");

  auto gone = view("once", viewer_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(contains(gone.body, "Secret not found"));
  EXPECT_TRUE(contains(gone.body, "No live version exists for that path."));

  // Remaining reads count down on a larger limit.
  ASSERT_EQ(write("three", "1", "3").status, 303);
  // One API read of three leaves two, the number the page must then show.
  ASSERT_EQ(request("GET", "/v1/secret/data/three", std::nullopt, {{"x-vault-token", token}}, "").status,
            200);
  EXPECT_TRUE(contains(view("three", viewer_).body, "<span class=\"muted\">2 read(s) remaining"));
}

TEST_P(SecretPages, DeleteSoftDeletesEveryLiveVersionAndAlwaysRedirects) {
  // Only version 1 gets a limit, so that it can be burnt by a read later; versions 2 to 4 are
  // unlimited.
  ASSERT_EQ(write("db/pw", "1", "1").status, 303);
  ASSERT_EQ(write("db/pw", "2").status, 303);
  ASSERT_EQ(write("db/pw", "3").status, 303);
  ASSERT_EQ(write("db/pw", "4").status, 303);
  // Over the API: delete v4, v3 and v2 one by one, then burn v1 by its read limit.
  auto minted =
      post(base() + "/tokens", "display_name=t&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw", editor_);
  const std::string token = between(minted.body, "font-size:15px\">", "</pre>");
  // An API delete takes the newest live version, not the whole path: three calls remove 4, 3 and 2
  // in turn and leave 1 as the current one.
  ASSERT_EQ(request("DELETE", "/v1/secret/data/db/pw", std::nullopt, {{"x-vault-token", token}}, "").status,
            204);
  ASSERT_EQ(request("DELETE", "/v1/secret/data/db/pw", std::nullopt, {{"x-vault-token", token}}, "").status,
            204);
  ASSERT_EQ(request("DELETE", "/v1/secret/data/db/pw", std::nullopt, {{"x-vault-token", token}}, "").status,
            204);
  // Reads version 1, whose limit of 1 is then used up. No live version is left at this point.
  ASSERT_EQ(request("GET", "/v1/secret/data/db/pw", std::nullopt, {{"x-vault-token", token}}, "").status,
            200);
  // These become versions 5 to 7, the three live rows that the GUI delete has to find.
  for (const char* v : {"5", "6", "7"}) ASSERT_EQ(write("db/pw", v).status, 303);

  // The delete form does not trim the path for its lookup as the write form does, so the leading
  // blank matches no secret. The answer is the same redirect, and the count below shows three live
  // versions untouched.
  auto spaced = post(base() + "/secret/delete", "path=%20db%2Fpw", admin_);
  ASSERT_EQ(spaced.status, 303);
  EXPECT_EQ(spaced.header("location"), base());
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM secrets WHERE deleted_at IS NULL AND destroyed = 0"), "3");

  auto del = post(base() + "/secret/delete", "path=db%2Fpw", editor_);
  ASSERT_EQ(del.status, 303);
  EXPECT_EQ(del.header("location"), base());
  // Each entry is version, soft-deleted, destroyed. Version 1 stays 1:0:1, since a burnt version
  // is not marked as deleted on top; 5 to 7 went in the single GUI call.
  EXPECT_EQ(
      db_value("SELECT group_concat(version || ':' || (deleted_at IS NOT NULL) || ':' || destroyed, ',') "
               "FROM (SELECT * FROM secrets ORDER BY version)"),
      "1:0:1,2:1:0,3:1:0,4:1:0,5:1:0,6:1:0,7:1:0");
  ASSERT_EQ(view("db/pw", viewer_).status, 404);
  // Nothing left: still a DELETE row and the redirect.
  ASSERT_EQ(post(base() + "/secret/delete", "path=db%2Fpw", editor_).status, 303);
  // The filter on actor_type keeps out the three API deletes. One row remains for each GUI post,
  // including the two that removed nothing.
  EXPECT_EQ(
      db_value("SELECT group_concat(path || '|' || response_code, ';') FROM (SELECT * FROM audit_log WHERE "
               "operation = 'DELETE' AND actor_type = 'gui_session' ORDER BY id)"),
      "db/pw|200;db/pw|200;db/pw|200");
  // The failed view is audited as well, with the code that was answered.
  EXPECT_EQ(db_value("SELECT path || '|' || response_code FROM audit_log WHERE operation = 'READ' AND "
                     "actor_type = 'gui_session' ORDER BY id DESC LIMIT 1"),
            "db/pw|404");
  // A later write continues the numbering.
  ASSERT_EQ(write("db/pw", "8").status, 303);
  // Numbering goes on from the highest version ever stored, not from the live ones, so 8 follows 7
  // although nothing was live.
  EXPECT_TRUE(contains(view("db/pw", viewer_).body, "Current value (v8)"));
}

TEST_P(SecretPages, PathsWhoseLinksCouldNotBeRequestedAreRefusedBeforeAnythingIsStored) {
  // The encoded path may take 57,279 bytes: the longest link to the secret,
  // /gui/vaults/<id>/secret/new?path=<encoded path>, then takes the 57,344 bytes (64 KiB of request
  // head less 8 KiB for the browser's own fields) that a link may.
  constexpr std::size_t kMaxEncoded = 57'279;
  // The fixed part of the longest link is 12 + 36 + 17 = 65 bytes, and 57,279 + 65 = 57,344.
  const std::string error =
      "<div class=\"err\">Path is too long: once URL-encoded it must fit in 57279 bytes (ASCII letters, "
      "digits and - . _ ~ take 1 byte each, every other byte 3).</div>";
  std::string cjk;
  for (int i = 0; i < 7'300; ++i) cjk += "\u4e2d";  // 3 bytes, 9 once encoded
  struct Case {
    const char* name;
    std::string path;
  };
  // Encoded sizes decide: 22,000 slashes take 66,000 bytes and 7,300 CJK characters 65,700, though
  // both are well below the limit as raw bytes. The last two miss it by one: 57,280 letters, and
  // 57,277 letters plus 3 bytes for the slash.
  const std::vector<Case> refused = {
      {"22,000 slashes", std::string(22'000, '/')},
      {"7,300 CJK characters", cjk},
      {"65,500 letters", std::string(65'500, 'a')},
      {"one letter past the limit", std::string(kMaxEncoded + 1, 'b')},
      {"an escaped byte past the limit", std::string(kMaxEncoded - 2, 'c') + "/"},
  };
  for (const Case& c : refused) {
    auto r = write(c.path, "{\"k\":1}");
    ASSERT_EQ(r.status, 400) << c.name;
    // On failure just the error box is printed, because the page repeats the whole long path.
    EXPECT_TRUE(contains(r.body, error))
        << c.name << ": " << between(r.body, "<div class=\"err\">", "</div>");
    EXPECT_TRUE(contains(r.body, "<h1>Add secret</h1>")) << c.name;
    // Even a path this long must come back complete in the form.
    EXPECT_TRUE(contains(r.body, "value=\"" + c.path + "\" required>")) << c.name;
  }
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM secrets"), "0");
  EXPECT_EQ(secret_audit(), "");

  // Just inside the limit (the blanks around it are trimmed first): stored, and every link opens.
  const std::string inside = std::string(kMaxEncoded - 3, 'd') + "/";
  // Encodes to 57,276 + 3 = 57,279 bytes, the very limit. Measured before trimming, the added
  // blanks would push it over.
  auto w = write("  " + inside + " ", "{\"k\":1}");
  ASSERT_EQ(w.status, 303) << w.body.substr(0, 300);
  const std::string encoded = form_encode(inside);
  // Checks the test's own encoder against the byte counts above, so the limit is really met and
  // not just approached.
  ASSERT_EQ(encoded.size(), kMaxEncoded);
  EXPECT_EQ(w.header("location"), base() + "/secret?path=" + encoded);
  auto page = get_page(w.header("location"), editor_);
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_TRUE(contains(page.body, "<h1>" + inside + "</h1>"));
  EXPECT_TRUE(contains(page.body, "href=\"" + base() + "/secret/new?path=" + encoded + "\""));
  // This is the longest of the links, 57,344 bytes, and the server must still accept it in a
  // request.
  EXPECT_EQ(get_page(base() + "/secret/new?path=" + encoded, editor_).status, 200);
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM secrets WHERE path = '" + inside + "'"), "1");
  // One WRITE and one READ: opening the form for a new version is not audited as a read.
  EXPECT_EQ(secret_audit(), "WRITE|" + inside + "|200;READ|" + inside + "|200");
}

TEST_P(SecretPages, GuardsAndRolesInOrder) {
  ASSERT_EQ(write("db/pw", "1").status, 303);
  // Well formed as an id, but no vault has it.
  const std::string unknown = "/gui/vaults/00000000-0000-4000-8000-000000000000";
  struct Call {
    std::string method, path, body;
  };
  // The order matters: later checks pick the calls by index, with 0 the form, 1 the view, 2 the
  // write and 3 the delete.
  auto calls = [&](const std::string& vault) {
    return std::vector<Call>{{"GET", vault + "/secret/new?path=x", ""},
                             {"GET", vault + "/secret?path=db%2Fpw", ""},
                             {"POST", vault + "/secret", "path=n&data=1"},
                             {"POST", vault + "/secret/delete", "path=db%2Fpw"}};
  };
  auto call = [&](const Call& c, const std::string& session) {
    if (c.method == "GET") return get_page(c.path, session);
    return post(c.path, c.body, session);
  };
  for (const auto& c : calls(base())) {
    auto none = call(c, "");
    EXPECT_EQ(none.status, 303) << c.path;
    EXPECT_EQ(none.header("location"), "/gui/login");
    // The master account created the vault but is not a member of it, so it is turned away like
    // the outsider.
    for (const std::string* s : {&master_, &outsider_}) {
      auto r = call(c, *s);
      EXPECT_EQ(r.status, 403) << c.path;
      EXPECT_TRUE(contains(r.body, "You do not have access to this vault."));
    }
  }
  // The viewer may only view.
  auto calls_here = calls(base());
  EXPECT_EQ(call(calls_here[0], viewer_).status, 403);
  EXPECT_EQ(call(calls_here[1], viewer_).status, 200);
  EXPECT_EQ(call(calls_here[2], viewer_).status, 403);
  EXPECT_EQ(call(calls_here[3], viewer_).status, 403);
  // An unknown vault: not found where the vault is looked up, access denied for the delete.
  auto unknown_calls = calls(unknown);
  // Covers the form, the view and the write; the delete at index 3 is checked separately below
  // because it answers 403.
  for (int i = 0; i < 3; ++i) {
    auto r = call(unknown_calls[i], editor_);
    EXPECT_EQ(r.status, 404) << unknown_calls[i].path;
    EXPECT_TRUE(contains(r.body, "That vault does not exist."));
  }
  EXPECT_EQ(call(unknown_calls[3], editor_).status, 403);
  // The editor's form: prefilled path as received, empty data.
  auto form = get_page(base() + "/secret/new?path=%20a%22b", editor_);
  ASSERT_EQ(form.status, 200);
  // The prefilled path keeps its leading blank and has its quote escaped, so it cannot end the
  // attribute.
  EXPECT_TRUE(contains(form.body, "value=\" a&quot;b\" required>"));
  EXPECT_TRUE(contains(form.body, "placeholder='{\"password\": \"h1dd3n\"}' required></textarea>"));
  // Nothing the refused callers did is stored or audited.
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM secrets"), "1");
  // The single READ is the viewer's permitted view; the calls answered with 303, 403 or 404 so far
  // have added no row.
  EXPECT_EQ(secret_audit(), "WRITE|db/pw|200;READ|db/pw|200");

  // A path that is only looked up as received; no path at all is the empty path.
  EXPECT_EQ(view(" db/pw", viewer_).status, 404);
  // Unlike the refusals above, a lookup that passes the guards and finds nothing is audited.
  EXPECT_EQ(get_page(base() + "/secret", viewer_).status, 404);
  EXPECT_EQ(
      db_value(
          "SELECT COUNT(*) FROM audit_log WHERE operation = 'READ' AND path = '' AND response_code = 404"),
      "1");

  // HEAD runs the view in full: headers and an audit row, no body.
  auto head = request("HEAD", base() + "/secret?path=db%2Fpw", std::nullopt, {}, viewer_);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The viewer's GET and this HEAD make 2; the request for " db/pw" is not among them, as its path
  // differs by the blank.
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log WHERE operation = 'READ' AND path = 'db/pw'"), "2");

  // Sealed: the sealed page for every route, before the vault and role tests, and no audit row.
  ASSERT_EQ(post("/gui/seal", "", master_).status, 303);
  // Counted after the seal, which writes a row of its own.
  const std::string rows_before = db_value("SELECT COUNT(*) FROM audit_log");
  // An unknown vault and a viewer would give 404 or 403 on an unsealed server, so the 200 with the
  // sealed page shows which test comes first.
  for (const auto& c : calls(unknown)) {
    auto r = call(c, viewer_);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_TRUE(contains(r.body, "Unseal Quillmere via /v1/sys/unseal before accessing vaults and secrets."));
  }
  EXPECT_EQ(db_value("SELECT COUNT(*) FROM audit_log"), rows_before);
}

// Repeats each test for every plain protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, SecretPages, ::testing::ValuesIn(kPlainProtocols), protocol_name);

}  // namespace
}  // namespace qm::e2e

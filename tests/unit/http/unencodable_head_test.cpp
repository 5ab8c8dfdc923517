// A handler's response whose head cannot be encoded: it is logged and replaced by the listener's
// stand-in answer (or a bare 500, or on HTTP/2 a reset), nothing of it is sent, and the connection
// goes on with the next request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/log.hpp"
#include "unit/http/fixture.hpp"
#include "unit/http/h2_client.hpp"

namespace qm::http::test {
namespace {

constexpr std::string_view kStandInBody = R"({"errors":["internal error"]})";
const std::string kLongValue(70'000, 'v');  // over one HTTP/1.1 field and over HTTP/2's 64 KiB block

//  /long-field  303 with a Location of 70,000 bytes
//  /many-fields 200 with 80 fields of 1,000 bytes (80 KB: one HTTP/1.1 head, but no HTTP/2 block)
//  /status-1000 a status of four digits
//  /field-of-2k 200 with one field of 2,000 bytes (within every limit but a small peer's)
//  anything else: 200 "fine"
Handler unencodable_handler() {
  return [](Request& req) -> boost::asio::awaitable<Response> {
    Response res;
    if (req.path == "/long-field") {
      res.status = 303;
      res.set_header("location", kLongValue);
    } else if (req.path == "/many-fields") {
      for (int i = 0; i < 80; ++i) res.set_header("x-f" + std::to_string(i), std::string(1000, 'f'));
      res.body = "many";
    } else if (req.path == "/status-1000") {
      res.status = 1000;
    } else if (req.path == "/field-of-2k") {
      res.set_header("x-big", std::string(2000, 'b'));
      res.body = "2k";
    } else {
      res.body = "fine";
    }
    co_return res;
  };
}

std::shared_ptr<const Response> stand_in(std::vector<Header> headers = {
                                             {"content-type", "application/json"}}) {
  auto r = std::make_shared<Response>();
  r->status = 500;
  r->headers = std::move(headers);
  r->body = kStandInBody;
  return r;
}

// Listeners whose stand-in is the JSON internal error, none at all, or one that cannot be encoded.
struct Listeners {
  std::uint16_t json = start(stand_in());
  std::uint16_t bare = start(nullptr);
  std::uint16_t broken = start(stand_in({{"x-long", kLongValue}}));
  static std::uint16_t start(std::shared_ptr<const Response> answer) {
    ServerOptions o;
    o.internal_error = std::move(answer);
    return start_plain(unencodable_handler(), o);
  }
};

Listeners& listeners() {
  static Listeners* l = new Listeners;  // never destroyed: its listeners use it until the program ends them
  return *l;
}

// The ERROR lines of target http::server written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::Settings s;
    s.directives = "off,http::server=error";
    s.colour = false;
    s.sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    log::init(s);
  }
  ~LogCapture() {
    log::Settings off;
    off.directives = "off";
    log::init(off);
  }
  // The lines so far, without their time stamps.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr std::string_view kJsonAnswer =
    "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\nContent-Length: 29\r\n\r\n"
    R"({"errors":["internal error"]})";
constexpr std::string_view kBareAnswer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kFine = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine";

TEST(UnencodableHead, Http1AnswersTheStandInAndKeepsTheConnection) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string path;
    std::string answer;  // the first response on the wire
    std::string logged;  // the log line, without its time stamp
  };
  const std::string field_line =
      "ERROR http::server: response head cannot be encoded, answered 500 instead status=303 "
      "error=field value too large\n";
  const std::vector<Case> cases = {
      {"long field, JSON stand-in", listeners().json, "/long-field", std::string(kJsonAnswer), field_line},
      {"status 1000, JSON stand-in", listeners().json, "/status-1000", std::string(kJsonAnswer),
       "ERROR http::server: response head cannot be encoded, answered 500 instead status=1000 "
       "error=invalid status-code\n"},
      {"long field, no stand-in", listeners().bare, "/long-field", std::string(kBareAnswer), field_line},
      {"long field, stand-in too long itself", listeners().broken, "/long-field", std::string(kBareAnswer),
       field_line},
  };
  for (const Case& c : cases) {
    LogCapture log;
    int fd = connect_loopback(c.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        send_all(fd, "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = recv_until(fd, "fine");
    ::close(fd);
    EXPECT_EQ(got, c.answer + std::string(kFine)) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.name;
  }
  // A head of many fields is one HTTP/1.1 head like any other.
  int fd = connect_loopback(listeners().json);
  ASSERT_TRUE(send_all(fd, "GET /many-fields HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string many = recv_until(fd, "many");
  ::close(fd);
  EXPECT_TRUE(many.starts_with("HTTP/1.1 200 OK\r\n")) << many.substr(0, 100);
}

TEST(UnencodableHead, Http2AnswersTheStandInOrResetsAndKeepsTheConnection) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string path;
    std::vector<nghttp2_settings_entry> settings;  // the client's
    int status;                                    // 0: reset
    std::string body;
    std::string logged;
  };
  // The line of a head over the HTTP/2 encoder's 64 KiB.
  auto line = [](const std::string& status) {
    return "ERROR http::server: response head cannot be encoded, answered 500 instead status=" + status +
           " error=The length of the frame is invalid\n";
  };
  const std::string json(kStandInBody);
  const std::vector<nghttp2_settings_entry> none;
  const std::vector<nghttp2_settings_entry> small_peer = {{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1000}};
  const std::vector<Case> cases = {
      {"long field, JSON stand-in", listeners().json, "/long-field", none, 500, json, line("303")},
      {"many fields, JSON stand-in", listeners().json, "/many-fields", none, 500, json, line("200")},
      {"long field, no stand-in", listeners().bare, "/long-field", none, 500, "", line("303")},
      {"peer's header list limit", listeners().json, "/field-of-2k", small_peer, 500, json,
       "ERROR http::server: response head cannot be encoded, answered 500 instead status=200 "
       "error=header list larger than the peer's limit\n"},
      {"stand-in too long itself", listeners().broken, "/long-field", none, 0, "",
       line("303") + "ERROR http::server: response head cannot be encoded, stream reset status=500 "
                     "error=The length of the frame is invalid\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    int fd = connect_loopback(c.port);
    ASSERT_GE(fd, 0);
    H2Client client(c.settings);
    std::int32_t before = client.submit("GET", "/before");
    std::int32_t id = client.submit("GET", c.path);
    std::int32_t after = client.submit("GET", "/after");
    ASSERT_TRUE(client.run(fd, {before, id, after})) << c.name;
    std::int32_t later = client.submit("GET", "/later");
    ASSERT_TRUE(client.run(fd, {later})) << c.name;
    ::close(fd);
    const auto& s = client.streams[id];
    if (c.status == 0) {
      EXPECT_EQ(s.status, 0) << c.name;
      EXPECT_EQ(s.error, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR)) << c.name;
    } else {
      EXPECT_EQ(s.status, c.status) << c.name;
      EXPECT_EQ(s.body, c.body) << c.name;
    }
    for (std::int32_t other : {before, after, later}) {
      EXPECT_EQ(client.streams[other].status, 200) << c.name;
      EXPECT_EQ(client.streams[other].body, "fine") << c.name;
    }
    std::string joined;
    for (const auto& l : log.lines()) joined += l;
    EXPECT_EQ(joined, c.logged) << c.name;
  }
}

}  // namespace
}  // namespace qm::http::test

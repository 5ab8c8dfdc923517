#pragma once
// In-process listeners on loopback ports with a test handler, and the curl client, and a
// minimal HTTP/2 client on libnghttp2 for byte-level cases.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/http/server.hpp"

namespace qm::http::test {

// A self-signed P-256 certificate for localhost and 127.0.0.1 with its key (test material only).
extern const char* const kCertPem;
extern const char* const kKeyPem;

// What the handler saw, for assertions across threads.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> outcomes;  // one per request of /echo: "ok:<len>", "too-large", "incomplete"
  std::vector<Request> requests;      // copies without read_body
  void add(const Request& r, std::string outcome);
  std::vector<std::string> outcomes_copy();
};

// The test handler:
//  /echo     reads the body; 200 with "<method> <path> <query|-> v<version> <body length>", 413 or 400
//  /nobody   never reads the body; 415 "refused"
//  /headers  200 with "name=value\n" for every header, in order
//  /throw    throws std::runtime_error("handler failed on purpose")
//  anything else: 200 "hello"
Handler test_handler(Seen& seen);

// Starts the runtime once and a listener on a free loopback port, and returns the port once the
// listener has served a connection. Every listener ends, and then the runtime stops, when the test
// program has run its tests (a GoogleTest environment), before main returns.
std::uint16_t start_plain(Seen& seen, ServerOptions options = {});
// The same with a handler of the caller's.
std::uint16_t start_plain(Handler handler, ServerOptions options = {});
std::uint16_t start_tls(Seen& seen, ServerOptions options = {});
// A plain listener on [::1]; 0 when the host has no IPv6 loopback.
std::uint16_t start_plain_v6(Seen& seen);

struct Reply {
  int exit_code = 0;  // of the curl client
  long status = 0;
  int version = 0;  // 11 or 20
  std::string body;
  std::string headers;
};

enum class Mode { H1, H2PriorKnowledge, TlsH1, TlsH2 };
const char* mode_name(Mode m);

// One request with the curl client. `body` non-null makes it a POST of that body; `extra` are raw header lines.
Reply request(Mode mode, std::uint16_t port, const std::string& target, const std::string* body = nullptr,
              std::vector<std::string> extra = {}, bool head = false, const char* host = "127.0.0.1");

// Path of a new scratch file holding `content`. Scratch files live in a folder of the temporary
// directory that the end of the test program removes.
std::string scratch_file(std::string_view content);

// Path of a file holding kCertPem.
std::string cert_file();

// Connects a blocking loopback socket; -1 on failure.
int connect_loopback(std::uint16_t port);
// Sends all bytes; false on failure.
bool send_all(int fd, std::string_view bytes);
// Reads until `needle` has been seen `count` times or the peer closes (5 s receive timeout).
std::string recv_until(int fd, std::string_view needle, int count = 1);

}  // namespace qm::http::test

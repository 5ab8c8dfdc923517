#pragma once
// End-to-end harness: runs the real server binary with its own data directory, configuration file
// and a free loopback port, and talks to it over HTTP/1.1, HTTP/2 and TLS with libcurl.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::e2e {

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();

// A fresh empty directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ServerOptions {
  // Text of config.toml. Empty: the harness writes a [server] section with address 127.0.0.1 and
  // the chosen port. Use "{port}" inside it to insert the chosen port.
  std::optional<std::string> config;
  bool write_config = true;                              // false: no file at all
  std::vector<std::pair<std::string, std::string>> env;  // extra environment (overrides defaults)
  std::vector<std::string> unset_env;                    // variables removed from the environment
  std::optional<std::filesystem::path> home;             // QUILLMERE_HOME; default: a temp dir
  std::optional<int> port;                               // the port to expect; default: a free one
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();  // stops the process if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the binary and waits until a line containing "listening on" appears on its standard
  // output, or until the process exits, or until the timeout. True when it is listening.
  bool start(std::chrono::seconds timeout = std::chrono::seconds(30));

  // Starts the binary and waits for it to exit; returns the exit status (-1 on timeout).
  int run_to_exit(std::chrono::seconds timeout = std::chrono::seconds(60));

  // Waits for a running process to exit; the exit status or -1 on timeout.
  int wait_exit(std::chrono::seconds timeout);

  // Stops the process (SIGTERM, then SIGKILL) and waits for it.
  void stop();

  bool running();
  int pid() const { return pid_; }
  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& workdir() const { return work_.path(); }
  std::string stdout_text() const;
  std::string stderr_text() const;
  std::vector<std::string> stdout_lines() const;

  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string url(std::string_view path, bool tls = false, std::string_view host = "127.0.0.1") const;

 private:
  void spawn();

  ServerOptions options_;
  TempDir work_;
  std::filesystem::path home_;
  int port_ = 0;
  int pid_ = -1;
  std::optional<int> exit_status_;
};

enum class Protocol {
  Http1,       // plain HTTP/1.1
  Http2Prior,  // plain HTTP/2 with prior knowledge
  Https1,      // TLS, ALPN http/1.1
  Https2,      // TLS, ALPN h2
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  Protocol protocol = Protocol::Http1;
  std::optional<std::filesystem::path> cacert;  // TLS: verify against this file; none: no verification
  long timeout_seconds = 30;
};

struct HttpResponse {
  long status = 0;
  long http_version = 0;  // 11 or 2
  std::multimap<std::string, std::string> headers;  // names lower case
  std::string body;
  std::string error;  // curl's error text when the transfer failed
  bool ok() const { return error.empty(); }
  // First header of that lower-case name, or empty.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

HttpResponse send(const HttpRequest& request);

// Shorthands.
HttpResponse get(const std::string& url, Protocol protocol = Protocol::Http1);
HttpResponse post_form(const std::string& url, const std::string& body, Protocol protocol = Protocol::Http1,
                       std::vector<std::pair<std::string, std::string>> headers = {});
HttpResponse post_json(const std::string& url, const std::string& body, Protocol protocol = Protocol::Http1,
                       std::vector<std::pair<std::string, std::string>> headers = {});

// Every protocol, for parameterised tests that must hold over each.
inline const std::vector<Protocol> kPlainProtocols = {Protocol::Http1, Protocol::Http2Prior};
inline const std::vector<Protocol> kTlsProtocols = {Protocol::Https1, Protocol::Https2};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace qm::e2e

/*
 * Runs the server binary as a child process and sends HTTP requests with libcurl. The
 * ServerProcess constructor prepares the home, port and config; spawn forks the child with its
 * output going to files, and start polls those files and the port until the server answers. pid_
 * and exit_status_ carry the child's state: running reaps the child and stores its status, and
 * wait_exit and stop build on that. send uses a fresh curl handle for each request, and its
 * callbacks fill the HttpResponse.
 */
#include "harness/harness.hpp"
#include "harness/ports.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::e2e {
namespace fs = std::filesystem;

int free_port() { return test::unused_loopback_port(); }

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("qm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns true just when it made the directory, so an existing one is not
    // taken over. An error counts as a failed try as well, and the constructor throws after 100 of
    // them.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened reads as "". start depends on this, since it may look at
  // stdout.txt before the child has created it.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  home_ = options_.home ? *options_.home : work_.path() / "home";
  fs::create_directories(home_);
  port_ = options_.port ? *options_.port : free_port();
  if (options_.write_config) {
    std::string text = options_.config.value_or("[server]\naddress = \"127.0.0.1\"\nport = {port}\n");
    // The config can be written only now that port_ is known. With port 8123, "port = {port}"
    // becomes "port = 8123"; 6 is the length of "{port}".
    for (auto pos = text.find("{port}"); pos != std::string::npos; pos = text.find("{port}"))
      text.replace(pos, 6, std::to_string(port_));
    write_file(work_.path() / "config.toml", text);
  }
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::spawn() {
  std::vector<std::string> env;
  // Covers both set and unset names. Inherited copies of either are dropped below, so options_.env
  // adds no duplicates, and a name in unset_env gets no default either.
  auto overridden = [&](std::string_view name) {
    for (auto& [k, v] : options_.env)
      if (k == name) return true;
    for (auto& k : options_.unset_env)
      if (k == name) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('='));
    if (name == "QUILLMERE_HOME" || name == "QUILLMERE_CONFIG" || name == "QUILLMERE_LOG" || name == "NO_COLOR" ||
        overridden(name))
      continue;
    env.emplace_back(kv);
  }
  auto has = [&](std::string_view name) { return overridden(name); };
  if (!has("QUILLMERE_HOME")) env.push_back("QUILLMERE_HOME=" + home_.string());
  if (!has("NO_COLOR")) env.push_back("NO_COLOR=1");
  for (auto& [k, v] : options_.env) env.push_back(k + "=" + v);

  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, so `env` must not change from here until
  // execve.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  auto out = work_.path() / "stdout.txt";
  auto err = work_.path() / "stderr.txt";
  // QM_E2E_BINARY runs the tests against another build of the server (e.g. the landed one).
  std::string binary = QM_BINARY;
  // execve does no PATH search and runs after the chdir, so a relative path would be looked up in
  // the work directory.
  if (const char* other = std::getenv("QM_E2E_BINARY"); other != nullptr && *other != '\0') binary = other;
  std::string workdir = work_.path().string();
  exit_status_.reset();
  // Strings and arrays are built before the fork because another thread may hold the allocator's
  // lock at that moment; the child then makes little more than system calls. A failed fork leaves
  // -1 in pid_, which running treats as not running.
  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // _exit skips the exit handlers and stdio buffers copied from the test process. A failed chdir
    // or execve thus shows up as exit status 127.
    if (::chdir(workdir.c_str()) != 0) ::_exit(127);
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

bool ServerProcess::running() {
  // Once the child is reaped its pid may belong to another process, so a stored status ends
  // further waitpid and kill calls.
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Death by a signal is reported as in a shell: SIGKILL is 9 and gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool ServerProcess::start(std::chrono::seconds timeout) {
  spawn();
  // One deadline covers both stages, the wait for the log line and the wait for the port. On a
  // timeout the child keeps running until stop or the destructor ends it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find("listening on") != std::string::npos) {
      // The line is logged before the bind: wait until the port accepts connections.
      while (std::chrono::steady_clock::now() < deadline && running()) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    }
    // A server that exits early, for instance over its config, fails the start at once instead of
    // using up the timeout.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::wait_exit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -1 means a timeout or a child that was not started; real statuses are 0 or more, which is why
  // stop tests for a negative result.
  return exit_status_.value_or(-1);
}

int ServerProcess::run_to_exit(std::chrono::seconds timeout) {
  spawn();
  return wait_exit(timeout);
}

void ServerProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(std::chrono::seconds(5)) < 0) {
    ::kill(pid_, SIGKILL);
    // The second wait reaps the killed child, so no zombie is left behind.
    wait_exit(std::chrono::seconds(5));
  }
}

std::string ServerProcess::stdout_text() const { return read_file(work_.path() / "stdout.txt"); }
std::string ServerProcess::stderr_text() const { return read_file(work_.path() / "stderr.txt"); }

std::vector<std::string> ServerProcess::stdout_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(stdout_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ServerProcess::url(std::string_view path, bool tls, std::string_view host) const {
  return std::string(tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path);
}

std::string HttpResponse::header(const std::string& name) const {
  // on_header stores names in lower case, so callers ask for "set-cookie", not "Set-Cookie".
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl may deliver a body in several pieces, so they are appended; returning any other count
  // would abort the transfer.
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new response (after 100 Continue, say)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    response->headers.emplace(std::move(name), std::string(value));
  }
  return size * n;
}

}  // namespace

HttpResponse send(const HttpRequest& request) {
  static CurlGlobal global;
  HttpResponse response;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes just the method word. Without NOBODY libcurl would wait for a body that
  // a HEAD answer does not have.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  switch (request.protocol) {
    case Protocol::Http1:
    case Protocol::Https1:
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      break;
    case Protocol::Http2Prior:
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      break;
    case Protocol::Https2:
      // HTTP/2 is negotiated during the TLS handshake and may fall back to 1.1;
      // response.http_version tells which was used.
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      break;
  }
  if (request.cacert) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.cacert->c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_slist* headers = nullptr;
  for (auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  if (request.body) {
    // libcurl keeps this pointer without copying, so the body must outlive curl_easy_perform. The
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    bool has_type = false;
    for (auto& [k, v] : request.headers)
      if (strcasecmp(k.c_str(), "content-type") == 0) has_type = true;
    // libcurl adds a form Content-Type to POSTFIELDS unless told otherwise: keep requests exact.
    if (!has_type) headers = curl_slist_append(headers, "Content-Type:");
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  // A transport failure is not thrown: the caller finds the text in `error`, and status is 0 if no
  // response arrived.
  if (rc != CURLE_OK) response.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // HTTP/2 becomes 2 and HTTP/1.1 becomes 11; other values stay libcurl's own constants.
  response.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : version;
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

HttpResponse get(const std::string& url, Protocol protocol) {
  HttpRequest r;
  r.url = url;
  r.protocol = protocol;
  return send(r);
}

namespace {

HttpResponse post(const std::string& url, const std::string& body, Protocol protocol,
                  std::vector<std::pair<std::string, std::string>> headers, const char* content_type) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.protocol = protocol;
  r.body = body;
  r.headers = std::move(headers);
  // This entry also makes send find a content type, so it does not suppress the header.
  r.headers.emplace_back("Content-Type", content_type);
  return send(r);
}

}  // namespace

HttpResponse post_form(const std::string& url, const std::string& body, Protocol protocol,
                       std::vector<std::pair<std::string, std::string>> headers) {
  return post(url, body, protocol, std::move(headers), "application/x-www-form-urlencoded");
}

HttpResponse post_json(const std::string& url, const std::string& body, Protocol protocol,
                       std::vector<std::pair<std::string, std::string>> headers) {
  return post(url, body, protocol, std::move(headers), "application/json");
}

}  // namespace qm::e2e

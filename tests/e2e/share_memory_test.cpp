// Unseal shares leave the server's memory with their answer: after an initialisation through either
// front end, over HTTP/1.1 and HTTP/2, plain and TLS, and a run of further requests, the server
// process's own memory (read through /proc/<pid>/mem; the tests run as root and the server is this
// process's child) holds fewer of the share texts than the threshold. The copies this test's client
// keeps are in this process, which is not scanned.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace qm::e2e {
namespace {

constexpr int kShares = 5;
constexpr int kThreshold = 3;
constexpr int kFurtherRequests = 20;

enum class FrontEnd { Api, Gui };

bool is_tls(Protocol p) {
  return p == Protocol::Https1 || p == Protocol::Https2;
}

#ifdef __linux__

struct ScanResult {
  std::vector<std::size_t> copies;  // per needle, how often it was found
  std::size_t bytes_read = 0;
};

// Counts the occurrences of each needle in every readable mapping of process `pid`. The mappings are
// read in windows that overlap by the longest needle, so that no occurrence is split between two.
ScanResult scan_memory(int pid, const std::vector<std::string>& needles) {
  ScanResult result;
  result.copies.assign(needles.size(), 0);
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  const std::string base = "/proc/" + std::to_string(pid);
  const int fd = ::open((base + "/mem").c_str(), O_RDONLY);
  if (fd < 0) return result;
  std::ifstream maps(base + "/maps");
  constexpr std::size_t kWindow = 1 << 20;
  std::vector<char> buf(kWindow + longest);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (perms.empty() || perms[0] != 'r' || path == "[vvar]" || path == "[vsyscall]") continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    for (std::uint64_t at = start; at < end; at += kWindow) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kWindow + longest));
      const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) continue;
      const std::size_t len = static_cast<std::size_t>(got);
      result.bytes_read += std::min(len, kWindow);
      // An occurrence is counted in the window where it starts.
      const std::size_t starts = std::min(len, kWindow);
      auto count = [&](std::string_view needle) {
        std::size_t found = 0;
        for (const char* p = buf.data(); p < buf.data() + starts;) {
          const void* hit =
              ::memmem(p, static_cast<std::size_t>(buf.data() + len - p), needle.data(), needle.size());
          if (hit == nullptr || static_cast<const char*>(hit) >= buf.data() + starts) break;
          ++found;
          p = static_cast<const char*>(hit) + 1;
        }
        return found;
      };
      for (std::size_t i = 0; i < needles.size(); ++i) result.copies[i] += count(needles[i]);
    }
  }
  ::close(fd);
  return result;
}

#endif

class ShareMemory : public ::testing::TestWithParam<std::tuple<FrontEnd, Protocol>> {
 protected:
  Protocol protocol() const { return std::get<1>(GetParam()); }

  HttpResponse call(const std::string& method, std::string_view path, std::optional<std::string> body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = server_->url(path, is_tls(protocol()));
    r.protocol = protocol();
    r.headers = std::move(headers);
    r.body = std::move(body);
    return send(r);
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_P(ShareMemory, FewerSharesThanTheThresholdRemainAfterTheAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  // Its terabytes of shadow mappings leave the scan unreliable; the sanitizer build still runs the
  // wiping code through the seal tests.
  GTEST_SKIP() << "scans the memory of a build without AddressSanitizer";
#elif !defined(__linux__)
  GTEST_SKIP() << "reads the server's memory through /proc";
#else
  ServerOptions options;
  if (is_tls(protocol())) options.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";
  ASSERT_NO_FATAL_FAILURE(start_server(server_, std::move(options)));

  std::vector<std::string> shares;
  if (std::get<0>(GetParam()) == FrontEnd::Api) {
    auto init = call("POST", "/v1/sys/init",
                     R"({"secret_shares":)" + std::to_string(kShares) + R"(,"secret_threshold":)" +
                         std::to_string(kThreshold) + "}",
                     {{"content-type", "application/json"}});
    ASSERT_EQ(init.status, 200) << init.error << init.body;
    shares = share_texts(init.body);
  } else {
    auto init = call("POST", "/gui/unseal/init",
                     form({{"shares", std::to_string(kShares)}, {"threshold", std::to_string(kThreshold)}}),
                     {{"content-type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(init.status, 200) << init.error << init.body;
    shares = page_share_texts(init.body);
  }
  ASSERT_EQ(shares.size(), static_cast<std::size_t>(kShares));
  for (const auto& s : shares) ASSERT_EQ(s.size(), 44u) << s;

  const char* paths[] = {"/v1/sys/seal-status", "/v1/sys/health", "/gui/unseal", "/gui/login"};
  for (int i = 0; i < kFurtherRequests; ++i) {
    auto r = call("GET", paths[i % std::size(paths)]);
    ASSERT_TRUE(r.ok()) << r.error;
  }

  // The server keeps its data directory's path: finding it shows that the scan reads its memory.
  std::vector<std::string> needles = shares;
  needles.push_back(server_->home().string());
  const ScanResult scan = scan_memory(server_->pid(), needles);
  ASSERT_GT(scan.copies.back(), 0u) << "the scan did not read the server's memory (" << scan.bytes_read
                                    << " bytes read)";
  int found = 0;
  std::string report;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (scan.copies[i] > 0) ++found;
    report += " share " + std::to_string(i + 1) + ": " + std::to_string(scan.copies[i]) + " copies;";
  }
  EXPECT_LT(found, kThreshold) << found << " of the " << kShares
                               << " share texts are in the server's memory:" << report;
#endif
}

std::string name(const ::testing::TestParamInfo<std::tuple<FrontEnd, Protocol>>& info) {
  const std::string face = std::get<0>(info.param) == FrontEnd::Api ? "api" : "gui";
  return face + "_" + protocol_name(::testing::TestParamInfo<Protocol>(std::get<1>(info.param), info.index));
}

INSTANTIATE_TEST_SUITE_P(AllModes, ShareMemory,
                         ::testing::Combine(::testing::Values(FrontEnd::Api, FrontEnd::Gui),
                                            ::testing::Values(Protocol::Http1, Protocol::Http2Prior,
                                                              Protocol::Https1, Protocol::Https2)),
                         name);

}  // namespace
}  // namespace qm::e2e

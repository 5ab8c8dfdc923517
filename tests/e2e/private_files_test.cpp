// Files and directories of the real binary are owner-only from the moment they exist, also when
// the process is started with a permissive umask: every entry it creates under its data directory
// is seen by inotify as it appears and its mode is taken at once, as another local account watching
// the directory would take it.
#include <gtest/gtest.h>

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef __linux__

// The mode bits another account could use: any permission of the group or of others.
constexpr unsigned kForeignBits = 077;

struct Sighting {
  fs::path path;
  std::optional<unsigned> mode;  // empty: gone again before it could be looked at
  const char* event;
};

// Watches `root` and every directory that appears below it, and records the permission bits of
// each entry when it is created, moved in or has its attributes changed. A directory's own
// entries made before its watch was added are picked up by listing it right after.
class CreationWatch {
 public:
  explicit CreationWatch(const fs::path& root) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::pipe(stop_) != 0) throw std::runtime_error("inotify unavailable");
    watch(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_directory()) watch(entry.path());
    thread_ = std::thread([this] { run(); });
  }
  ~CreationWatch() { stop(); }

  // Stops watching after the events already queued are read; everything seen. A full event queue
  // (entries lost) is a failure of the test.
  std::vector<Sighting> stop() {
    if (thread_.joinable()) {
      std::this_thread::sleep_for(200ms);
      (void)::write(stop_[1], "x", 1);
      thread_.join();
      ::close(fd_);
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    EXPECT_FALSE(overflowed_) << "inotify's queue overflowed";
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void watch(const fs::path& dir) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
    if (wd >= 0) dirs_[wd] = dir;
  }

  void record(const fs::path& path, const char* event) {
    struct stat st {};
    bool there = ::lstat(path.c_str(), &st) == 0;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({path, there ? std::optional<unsigned>(st.st_mode & 07777) : std::nullopt, event});
    }
    if (there && S_ISDIR(st.st_mode) && std::string_view(event) != "attrib") {
      watch(path);
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(path, ec)) record(entry.path(), "listed");
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      bool stopping = (fds[1].revents & POLLIN) != 0;
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) overflowed_ = true;
          auto dir = dirs_.find(ev->wd);
          if (dir == dirs_.end()) continue;
          fs::path path = ev->len > 0 ? dir->second / ev->name : dir->second;
          record(path, (ev->mask & IN_CREATE) ? "create" : (ev->mask & IN_MOVED_TO) ? "moved" : "attrib");
        }
      }
      if (stopping) return;
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::map<int, fs::path> dirs_;  // the watcher thread's alone once it runs
  bool overflowed_ = false;       // read after the thread has been joined
  std::mutex mutex_;
  std::vector<Sighting> seen_;
  std::thread thread_;
};

// Starts `server` with the given umask in force at the spawn, restoring the test's own after.
bool start_under_umask(ServerProcess& server, mode_t mask) {
  mode_t previous = ::umask(mask);
  bool started = server.start();
  ::umask(previous);
  return started;
}

HttpResponse tls_post(const ServerProcess& server, std::string_view path, const std::string& body,
                      const std::string& content_type) {
  HttpRequest r;
  r.method = "POST";
  r.url = server.url(path, true);
  r.protocol = Protocol::Https1;
  r.headers = {{"content-type", content_type}};
  r.body = body;
  return send(r);
}

// Writes that make SQLite open its journal (or WAL) files: init, unseal and the master's set-up.
void write_through_the_server(const ServerProcess& server) {
  auto init =
      tls_post(server, "/v1/sys/init", R"({"secret_shares":1,"secret_threshold":1})", "application/json");
  ASSERT_EQ(init.status, 200) << init.error << init.body;
  auto shares = share_texts(init.body);
  ASSERT_EQ(shares.size(), 1u) << init.body;
  auto unsealed = tls_post(server, "/v1/sys/unseal", R"({"key":")" + shares[0] + R"("})", "application/json");
  ASSERT_EQ(unsealed.status, 200) << unsealed.body;
  auto setup = tls_post(server, "/gui/setup", form({{"username", "admin"}, {"password", "master-password"}}),
                        "application/x-www-form-urlencoded");
  ASSERT_EQ(setup.status, 303) << setup.body;
}

#endif  // __linux__

struct ModeCase {
  const char* name;
  // The data directory, its database in WAL mode and an empty "tls" directory exist already; else
  // the data directory is missing.
  bool wal;
  std::vector<std::string> expected;  // names that must be seen appearing
};

class PrivateFiles : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PrivateFiles, EveryEntryCreatedIsOwnerOnlyFromItsFirstMoment) {
#ifndef __linux__
  GTEST_SKIP() << "watching entries as they appear needs inotify";
#else
  const auto& c = GetParam();
  TempDir root;
  fs::path home = c.wal ? root.path() / "home" : root.path() / "data" / "nested" / "home";
  if (c.wal) {
    // Both directories watched from the start, so that no entry made in them can be missed.
    fs::create_directories(home / "tls");
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(home / "tls", fs::perms::owner_all);
    sqlite_exec(home / "quillmere.db", "PRAGMA journal_mode = WAL; CREATE TABLE warm (x); DROP TABLE warm;");
    fs::remove(home / "query.sql");
    fs::permissions(home / "quillmere.db", fs::perms::owner_read | fs::perms::owner_write);
    auto header = read_file(home / "quillmere.db");
    ASSERT_GE(header.size(), 20u);
    ASSERT_EQ(header[18], 2) << "the file format's WAL marks";
    ASSERT_EQ(header[19], 2);
    ASSERT_FALSE(fs::exists(home / "quillmere.db-wal"));
  }

  ServerOptions o;
  o.config = "[server]\naddress = \"127.0.0.1\"\nport = {port}\ntls = true\n";
  o.env = {{"QUILLMERE_HOME", home.string()}};
  ServerProcess server(o);
  std::vector<Sighting> seen;
  {
    CreationWatch watch(root.path());
    ASSERT_TRUE(start_under_umask(server, 0)) << server.stdout_text() << server.stderr_text();
    write_through_the_server(server);
    seen = watch.stop();
  }

  // Short-lived entries (the journal, the temporary files) may be gone again before their mode can
  // be taken; each must at least be seen appearing, and every mode taken must be owner-only.
  std::set<std::string> named;
  for (const auto& s : seen) {
    named.insert(s.path.filename().string());
    if (!s.mode) continue;
    EXPECT_EQ(*s.mode & kForeignBits, 0u) << s.path << " was " << std::oct << *s.mode << " at " << s.event;
  }
  for (const auto& name : c.expected) EXPECT_TRUE(named.contains(name)) << name << " was not seen appearing";
  // And what is left at the end.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    auto perms = static_cast<unsigned>(entry.symlink_status().permissions());
    EXPECT_EQ(perms & kForeignBits, 0u) << entry.path() << " is " << std::oct << perms;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Starts, PrivateFiles,
                         ::testing::Values(ModeCase{"missing_data_directory_with_tls",
                                                    false,
                                                    {"data", "nested", "home", "quillmere.db",
                                                     "quillmere.db-journal", "tls", "key.pem", "cert.pem"}},
                                           ModeCase{"wal_database_and_tls_directory_exist",
                                                    true,
                                                    {"quillmere.db-wal", "quillmere.db-shm", "key.pem.tmp",
                                                     "key.pem", "cert.pem.tmp", "cert.pem"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::e2e

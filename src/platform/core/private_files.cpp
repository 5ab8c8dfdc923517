/*
 * Creates directories and files with owner-only permissions and reports failures as error codes.
 * create_private_directories() climbs from the requested path to the nearest existing ancestor,
 * collecting what is missing, then creates those levels from the outermost inwards.
 * create_private_file() opens a new file exclusively and hands it back as a stdio stream.
 */
#include "platform/core/private_files.hpp"

#include <cerrno>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define QM_POSIX_FILES 1
#endif

namespace qm {
namespace fs = std::filesystem;

namespace {

// A zero errno becomes EIO, because an error_code of 0 would read as success.
std::error_code last_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// One directory, as std::filesystem::create_directory: one that is already there is not an error.
std::error_code make_private_directory(const fs::path& dir) {
#ifdef QM_POSIX_FILES
  if (::mkdir(dir.c_str(), S_IRWXU) == 0) return {};
  std::error_code err = last_error();
  std::error_code ignored;
  // Something may have created the directory since the caller's check, so an existing one is
  // accepted; the separate error_code keeps err intact for the return.
  if (err == std::errc::file_exists && fs::is_directory(dir, ignored)) return {};
  return err;
#else
  std::error_code ec;
  if (!fs::create_directory(dir, ec) || ec) return ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return ec;
#endif
}

bool is_dot_name(const fs::path& name) {
  return name == "." || name == "..";
}

}  // namespace

std::error_code create_private_directories(const fs::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (fs::is_directory(st)) return {};
  // A missing path can also set ec, so only an unknown status counts as a failure here.
  if (ec && !fs::status_known(st)) return ec;
  if (fs::exists(st)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);

  // Walk up to the first directory that exists, remembering the missing ones.
  std::vector<fs::path> missing;
  fs::path p = dir;
  // "a/b/" becomes "a/b"; otherwise its empty last name would be recorded as a level to create.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // a trailing separator
  do {
    // "." and ".." name nothing to create and are stepped over: a missing "a/./b" records "a/./b"
    // and then "a".
    if (is_dot_name(p.filename())) {
      p = p.parent_path();
    } else {
      missing.push_back(p);
      if (missing.size() > kMaxMissingDirectories) return std::make_error_code(std::errc::filename_too_long);
      p = missing.back().parent_path();
    }
    // A relative path has run out of parents, so its outermost level is created in the current
    // directory.
    if (p.empty()) break;
    st = fs::status(p, ec);
    if (fs::exists(st)) {
      if (ec) return ec;
      if (!fs::is_directory(st)) return std::make_error_code(std::errc::not_a_directory);
    }
    if (ec && fs::exists(st)) return ec;
  } while (st.type() == fs::file_type::not_found);

  // The list runs from innermost to outermost, so it is walked backwards: mkdir needs the parent
  // to exist. The first error ends the walk and leaves the levels already made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (auto err = make_private_directory(*it)) return err;
  return {};
}

std::expected<std::FILE*, std::error_code> create_private_file(const fs::path& path) {
  errno = 0;
#ifdef QM_POSIX_FILES
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(last_error());
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    // Saved before close(), which may change errno.
    std::error_code err = last_error();
    ::close(fd);
    return std::unexpected(err);
  }
  return f;
#else
  // "x": exclusive creation; the mode is restricted before any byte is written.
  std::FILE* f = std::fopen(path.string().c_str(), "wbx");
  if (f == nullptr) return std::unexpected(last_error());
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) {
    std::fclose(f);
    fs::remove(path, ec);
    return std::unexpected(ec);
  }
  return f;
#endif
}

}  // namespace qm

#pragma once
// Files and directories that only their owner may read, private from the moment they exist: their
// mode is given when the operating system creates them, never restricted afterwards. POSIX systems;
// elsewhere the mode is restricted right after creation instead.
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qm {

// std::filesystem::create_directories refuses longer chains of missing directories with "File name
// too long"; so does create_private_directories.
inline constexpr std::size_t kMaxMissingDirectories = 1000;

// Creates `dir` and every missing directory above it, each new one with mode 0700 (owner only); an
// existing directory is fine and keeps its mode. The checks and their errors are those of
// std::filesystem::create_directories ("Not a directory" when something on the way is not a
// directory, and so on, at most kMaxMissingDirectories missing levels). Returns the error, or an
// empty error_code.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Creates the file `path` for writing with mode 0600, refused ("File exists") when anything, a
// link included, is already there; a link is never followed. The stream is the caller's to close.
std::expected<std::FILE*, std::error_code> create_private_file(const std::filesystem::path& path);

}  // namespace qm

#include "platform/core/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "unit/support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Runs `body` with the umask set to `mask`, then restores the test's own.
template <class F>
void under_umask(mode_t mask, F body) {
  mode_t previous = ::umask(mask);
  body();
  ::umask(previous);
}

fs::perms mode_of(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::all;
}

TEST(PrivateFiles, NewDirectoriesAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  test::TempDir dir;
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  under_umask(0, [&] {
    EXPECT_FALSE(create_private_directories(dir / "open/a/./b/../c/"));
    EXPECT_FALSE(create_private_directories(dir / "open/a"));  // already there
  });
  EXPECT_EQ(mode_of(dir / "open"), fs::perms::all);
  for (const char* made : {"open/a", "open/a/b", "open/a/c"})
    EXPECT_EQ(mode_of(dir / made), fs::perms::owner_all) << made;
}

// Every refusal is the one std::filesystem::create_directories gives for the same path.
TEST(PrivateFiles, DirectoryRefusalsAreThoseOfTheStandardLibrary) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::string deep;
  for (std::size_t i = 0; i <= kMaxMissingDirectories; ++i) deep += "d/";
  const std::vector<fs::path> paths = {
      "",                           // empty
      dir / "file",                 // a file where the directory should be
      dir / "file/sub/sub",         // a file on the way
      dir / deep,                   // one level more than the standard library creates
      dir / std::string(300, 'n'),  // a name longer than the file system allows
  };
  for (const auto& p : paths) {
    std::error_code standard;
    fs::create_directories(p, standard);
    ASSERT_TRUE(standard) << p;
    EXPECT_EQ(create_private_directories(p).message(), standard.message()) << p;
  }
  EXPECT_FALSE(fs::exists(dir / "d"));
  // One level less is created.
  EXPECT_FALSE(create_private_directories(dir / deep.substr(2)));
}

TEST(PrivateFiles, NewFileIsOwnerOnlyExclusiveAndFollowsNoLink) {
  test::TempDir dir;
  under_umask(0, [&] {
    auto f = create_private_file(dir / "key.tmp");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(std::fputs("secret", *f), 1);
    std::fclose(*f);
  });
  EXPECT_EQ(mode_of(dir / "key.tmp"), fs::perms::owner_read | fs::perms::owner_write);

  auto again = create_private_file(dir / "key.tmp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);

  // A link planted where the file goes, to a missing target and to an existing file: refused, and
  // nothing is created or written at the far end.
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  fs::create_symlink(dir / "key.tmp", dir / "pointing");
  for (const char* link : {"dangling", "pointing"}) {
    auto through = create_private_file(dir / link);
    ASSERT_FALSE(through) << link;
    EXPECT_EQ(through.error(), std::errc::file_exists) << link;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(fs::file_size(dir / "key.tmp"), 6u);

  auto missing = create_private_file(dir / "no/such/dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qm

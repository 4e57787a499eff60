/*
 * Checks that opening and creating below a held folder cannot be led outside by links, ".." or
 * absolute paths, even while another thread keeps exchanging a folder with a link. The fixture
 * builds an inside and an outside tree, and the tests judge by errno, by the text read and by what
 * appears in the outside folder. The open tests run once through OpenBeneath and once through
 * WalkBeneath, which must give the same errno for the same path. Folder creation, opening from "/"
 * and the error texts have tests of their own.
 */
#include "security/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "security/errors.h"
#include "security/paths.h"

namespace ardun::security {
namespace {

namespace fs = std::filesystem;

using Opener = UniqueFd (*)(int, std::string_view, int, mode_t);

// Reads at most 64 bytes from offset 0 without moving the file position. A failed read gives an
// empty string, which matches neither "inside" nor "OUTSIDE".
std::string ReadFd(int fd) {
  std::string out(64, '\0');
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Swaps a real folder and a link to the outside folder, again and again, with
// one atomic exchange each time, until it is destroyed.
class Swapper {
 public:
  // The paths are captured by value because the thread goes on using them after the constructor's
  // arguments are gone. Both names must exist already: RENAME_EXCHANGE swaps them in one step, so
  // neither is ever missing in between.
  Swapper(const fs::path& a, const fs::path& b)
      : thread_([a, b](std::stop_token stop) {
          while (!stop.stop_requested())
            (void)renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }) {}
  // Waits for the thread, so no exchange runs once the block ends. After an odd number of
  // exchanges the two names stay swapped, and "sub" is then the link.
  ~Swapper() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::jthread thread_;
};

// root/sub/secret.txt ("inside") is the folder the calls start from;
// outside/secret.txt ("OUTSIDE") must never be reached. Links in root:
// out_dir → outside, out_file → outside/secret.txt, in_link → root/sub.
// Each test runs with both forms of the open: openat2 and the walk.
class BeneathTest : public ::testing::TestWithParam<Opener> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "beneath-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may itself be reached through a link, which OpenNoLinks would refuse on
    // its way down from "/".
    base_ = fs::canonical(tmpl);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    std::ofstream(root_ / "sub" / "secret.txt") << "inside";
    std::ofstream(outside_ / "secret.txt") << "OUTSIDE";
    fs::create_directory_symlink(outside_, root_ / "out_dir");
    fs::create_symlink(outside_ / "secret.txt", root_ / "out_file");
    fs::create_directory_symlink(root_ / "sub", root_ / "in_link");
    // O_PATH gives a handle that only locates the folder, which is enough as the starting point of
    // the calls under test.
    dir_ = UniqueFd(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The errno of an open, 0 for success.
  int Err(std::string_view rel, int flags, mode_t mode = 0) {
    // Cleared so that a value left by an earlier call cannot pass for this one's result.
    errno = 0;
    UniqueFd fd = GetParam()(dir_.get(), rel, flags, mode);
    return fd ? 0 : errno;
  }

  fs::path base_, root_, outside_;
  UniqueFd dir_;
};

// The path "sub//./secret.txt" reduces to "sub/secret.txt", while any ".." gives EXDEV before a
// lookup starts. For "out_dir" with O_DIRECTORY the walk's own open reports ENOTDIR, which it
// turns into ELOOP to agree with openat2. For "out_file" with O_PATH the walk gets a handle on the
// link itself and must refuse it after fstat.
TEST_P(BeneathTest, OpensBelowTheFolderAndNeverThroughALink) {
  struct Case {
    std::string rel;
    int flags;
    int err;
  } cases[] = {
      {"sub/secret.txt", O_RDONLY, 0},
      {"sub//./secret.txt", O_RDONLY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {".", O_RDONLY | O_DIRECTORY, 0},
      {"sub", O_PATH | O_DIRECTORY, 0},
      {"out_dir/secret.txt", O_RDONLY, ELOOP},
      {"out_dir", O_RDONLY | O_DIRECTORY, ELOOP},
      {"out_dir", O_PATH | O_DIRECTORY, ELOOP},
      {"out_file", O_RDONLY, ELOOP},
      {"out_file", O_PATH, ELOOP},
      {"in_link/secret.txt", O_RDONLY, ELOOP},  // even a link that stays inside
      {"../outside/secret.txt", O_RDONLY, EXDEV},
      {"sub/../../outside/secret.txt", O_RDONLY, EXDEV},
      {"/etc/hostname", O_RDONLY, EXDEV},
      {"sub/missing", O_RDONLY, ENOENT},
      {"sub/secret.txt/x", O_RDONLY, ENOTDIR},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(c.rel, c.flags), c.err) << c.rel;

  // The mode is written out because default arguments are not part of a function pointer's type.
  UniqueFd fd = GetParam()(dir_.get(), "sub/secret.txt", O_RDONLY, 0);
  ASSERT_TRUE(fd);
  EXPECT_EQ(ReadFd(fd.get()), "inside");
}

TEST_P(BeneathTest, CreatesOnlyBelowTheFolder) {
  EXPECT_EQ(Err("sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
  EXPECT_TRUE(fs::exists(root_ / "sub" / "new.txt"));
  EXPECT_EQ(Err("out_dir/new.txt", O_WRONLY | O_CREAT, 0600), ELOOP);
  // A dangling link at the last component is not a way to create its target.
  fs::create_symlink(outside_ / "planted.txt", root_ / "dangling");
  // O_EXCL is left out on purpose: with it an existing link would fail anyway, while plain O_CREAT
  // would create the link's target if links were followed.
  EXPECT_EQ(Err("dangling", O_WRONLY | O_CREAT, 0600), ELOOP);
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
}

TEST_P(BeneathTest, AFolderSwappedForALinkIsNeverFollowed) {
  fs::create_directory_symlink(outside_, root_ / "swap");
  {
    Swapper swapper(root_ / "sub", root_ / "swap");
    for (int i = 0; i < 500; ++i) {
      // Whether this succeeds depends on the moment of the exchange, so failure is accepted and
      // only the content of a successful open is judged.
      UniqueFd fd = GetParam()(dir_.get(), "sub/secret.txt", O_RDONLY, 0);
      if (fd) {
        EXPECT_EQ(ReadFd(fd.get()), "inside");
      }
      // A new name each round, since O_EXCL would refuse one made before and the attempt would
      // prove nothing.
      const std::string made = "sub/made" + std::to_string(i);
      (void)GetParam()(dir_.get(), made, O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
  }
  size_t outside = 0;
  for (const auto& e : fs::directory_iterator(outside_)) outside += e.exists() ? 1 : 0;
  EXPECT_EQ(outside, 1u);  // secret.txt alone
}

// Index 0 is OpenBeneath, which itself falls back to the walk where openat2 is not available, so
// both runs may then take the same path.
INSTANTIATE_TEST_SUITE_P(BothForms, BeneathTest, ::testing::Values(&OpenBeneath, &WalkBeneath),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Openat2" : "Walk");
                         });

// Reuses the fixture's folders with TEST_F, so its tests run once and have no parameter. They must
// not call GetParam or Err, which depends on it.
class MakeDirsTest : public BeneathTest {};

TEST_F(MakeDirsTest, CreatesMissingFoldersBelowTheFolderOnly) {
  UniqueFd made = MakeDirsBeneath(dir_.get(), "a/b/c", 0750);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  struct stat st {};
  ASSERT_EQ(fstat(made.get(), &st), 0);
  struct stat want {};
  ASSERT_EQ(stat((root_ / "a/b/c").c_str(), &want), 0);
  // Equal inode numbers show that the returned descriptor is "c" itself and not one of its
  // parents.
  EXPECT_EQ(st.st_ino, want.st_ino);
  EXPECT_TRUE(MakeDirsBeneath(dir_.get(), "a/b", 0750));  // existing folders are kept
  EXPECT_TRUE(MakeDirsBeneath(dir_.get(), "", 0750));     // the folder itself

  errno = 0;
  EXPECT_FALSE(MakeDirsBeneath(dir_.get(), "out_dir/x/y", 0750));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(MakeDirsBeneath(dir_.get(), "sub/secret.txt/x", 0750));
  EXPECT_EQ(errno, ENOTDIR);
  // The ".." is found while the path is split, before any folder is made, so "escape" cannot
  // appear beside root.
  EXPECT_FALSE(MakeDirsBeneath(dir_.get(), "../escape", 0750));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fs::exists(outside_ / "x"));
  EXPECT_FALSE(fs::exists(base_ / "escape"));

  fs::create_directory_symlink(outside_, root_ / "swap");
  {
    // Once "sub" is open as a folder, "m0" and then "n" are made relative to descriptors, so an
    // exchange in between cannot redirect them. If "sub" is the link at that moment, the call
    // fails at its first step.
    Swapper swapper(root_ / "sub", root_ / "swap");
    for (int i = 0; i < 500; ++i)
      (void)MakeDirsBeneath(dir_.get(), "sub/m" + std::to_string(i) + "/n", 0750);
  }
  size_t outside = 0;
  for (const auto& e : fs::directory_iterator(outside_)) outside += e.exists() ? 1 : 0;
  EXPECT_EQ(outside, 1u);
}

TEST_F(MakeDirsTest, OpenNoLinksRefusesAnyLinkOnTheWay) {
  EXPECT_TRUE(OpenNoLinks((root_ / "sub" / "secret.txt").string(), O_RDONLY));
  errno = 0;
  EXPECT_FALSE(OpenNoLinks((root_ / "out_dir" / "secret.txt").string(), O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
  // A relative path is a caller's mistake, so it gets EINVAL instead of an errno that PathFailure
  // would report as a changed path.
  EXPECT_FALSE(OpenNoLinks("relative/path", O_RDONLY));
  EXPECT_EQ(errno, EINVAL);
}

TEST(PathFailureTest, LinksAndEscapesAreChangedPaths) {
  for (int err : {ELOOP, EXDEV}) {
    Error e = PathFailure("open", "/r/x", err, "the path changed while it was being moved");
    EXPECT_EQ(e.code(), "path_changed");
    EXPECT_EQ(e.message(), "security: path_changed: the path changed while it was being moved");
  }
  // An ordinary failure names the operation and path and is no security error, whereas the
  // refusals above carry only the given reason.
  Error e = PathFailure("open", "/r/x", ENOENT);
  EXPECT_FALSE(IsSecurityError(e));
  EXPECT_EQ(e.message(), "open /r/x: No such file or directory");
}

}  // namespace
}  // namespace ardun::security

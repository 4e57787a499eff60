#include "security/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "security/errors.h"

namespace ardun::security {
namespace {

namespace fs = std::filesystem;

// A real folder tree under a fresh temporary folder:
//   root/sub/file.txt    the allowed folder
//   other/               a second allowed folder
//   Root/, root2/        siblings that differ only in case or share a prefix
//   outside/secret.txt   not allowed
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sandbox-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl).string();
    for (const char* d : {"root/sub", "other", "Root", "root2", "outside", "home"}) {
      fs::create_directories(base_ + "/" + d);
    }
    Write("root/sub/file.txt", "hello");
    Write("outside/secret.txt", "secret");
    Write("other/x.txt", "x");
    root_ = base_ + "/root";
    other_ = base_ + "/other";
    roots_ = {root_, other_};
  }
  void TearDown() override { fs::remove_all(base_); }

  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(base_ + "/" + rel) << content;
  }
  std::string Code(std::string_view path) {
    auto r = SafePath(path, roots_);
    return r ? "" : r.error().code();
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string base_, root_, other_;
  std::vector<std::string> roots_;
};

TEST_F(PathsTest, AcceptsPathsInsideTheRoots) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {root_, root_},
      {root_ + "/", root_},
      {root_ + "/sub/file.txt", root_ + "/sub/file.txt"},
      {root_ + "//sub/./file.txt", root_ + "/sub/file.txt"},
      {"sub/file.txt", root_ + "/sub/file.txt"},             // relative: inside the first root
      {"file.txt", root_ + "/file.txt"},                     // a file that does not exist yet
      {root_ + "/new/a/b/c.txt", root_ + "/new/a/b/c.txt"},  // a missing chain
      {other_ + "/x.txt", other_ + "/x.txt"},
      {root_ + "/a..b", root_ + "/a..b"},
      {root_ + "/...", root_ + "/..."},
  };
  for (const Case& c : cases) {
    auto r = SafePath(c.in, roots_);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST_F(PathsTest, RefusesPathsOutsideTheRoots) {
  const std::string outside[] = {
      base_ + "/Root/x",   // differs only in letter case
      base_ + "/root2/x",  // shares the prefix "/root"
      base_ + "/rootx",   base_ + "/outside/secret.txt", base_, "/", "/tmp/whatever",
  };
  for (const std::string& p : outside) EXPECT_EQ(Code(p), "path_outside") << p;
}

TEST_F(PathsTest, RefusesForbiddenForms) {
  struct Case {
    std::string in, code;
  };
  const Case cases[] = {
      {"", "path_empty"},
      {std::string("a\0b", 3), "path_null"},
      {R"(\\?\C:\x)", "path_device"},
      {R"(\\.\pipe\x)", "path_device"},
      {"//./x", "path_device"},
      {"file.txt:hidden", "path_ads"},
      {"C:\\a\\b:c", "path_ads"},
      {"//server/share", "path_unc"},
      {R"(\\server\share)", "path_unc"},
      {"../outside/secret.txt", "path_traversal"},
      {"sub/../../outside", "path_traversal"},
      {R"(sub\..\x)", "path_traversal"},
      {root_ + "/..", "path_traversal"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code(c.in), c.code) << c.in;
  EXPECT_EQ(SafePath("x", {}).error().code(), "path_noroots");
  EXPECT_EQ(SafePath("", {}).error().code(), "path_empty");  // the order of the checks
}

TEST_F(PathsTest, LengthLimitIsInBytes) {
  // 4096 bytes pass the length test (and then fail later for being too long a name).
  std::string at_limit = root_ + "/";
  at_limit += std::string(4096 - at_limit.size(), 'a');
  EXPECT_NE(Code(at_limit), "path_long");
  EXPECT_EQ(Code(at_limit + "a"), "path_long");
}

TEST_F(PathsTest, LinksAreResolvedBeforeTheContainmentTest) {
  fs::create_directory_symlink(base_ + "/outside", root_ + "/link_out");
  fs::create_directory_symlink(other_, root_ + "/link_in");
  fs::create_symlink(base_ + "/outside/secret.txt", root_ + "/file_link");
  fs::create_symlink(base_ + "/outside/missing.txt", root_ + "/dangling");
  EXPECT_EQ(Code(root_ + "/link_out/secret.txt"), "path_outside");
  EXPECT_EQ(Code(root_ + "/link_out/new.txt"), "path_outside");
  EXPECT_EQ(Code(root_ + "/file_link"), "path_outside");
  // A dangling link cannot be used to create a file outside either.
  EXPECT_NE(Code(root_ + "/dangling"), "");
  auto r = SafePath(root_ + "/link_in/x.txt", roots_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, other_ + "/x.txt");  // the target's own path
  // A root that is itself a link is resolved too.
  fs::create_directory_symlink(root_, base_ + "/root_alias");
  auto via_alias = SafePath(root_ + "/sub/file.txt", {base_ + "/root_alias"});
  ASSERT_TRUE(via_alias.has_value());
  EXPECT_EQ(*via_alias, root_ + "/sub/file.txt");
}

TEST_F(PathsTest, ProtectedLocationsAreRefusedEvenInsideRoots) {
  for (const char* d : {".ssh", ".sshkeys", ".gnupg", ".config/google-chrome/Default", "ArdunAI",
                        "data", ".SSH", ".mozilla/firefox"}) {
    fs::create_directories(root_ + "/" + d);
  }
  const std::string sensitive[] = {
      root_ + "/.ssh",
      root_ + "/.ssh/id_ed25519",
      root_ + "/.SSH/config",
      root_ + "/.gnupg/pubring.kbx",
      root_ + "/.aws/credentials",
      root_ + "/.netrc",
      root_ + "/.git-credentials",
      root_ + "/.config/google-chrome/Default/Cookies",
      root_ + "/.config/gcloud/credentials.db",
      root_ + "/.mozilla/firefox/profiles.ini",
      root_ + "/.local/share/keyrings/login.keyring",
      root_ + "/ArdunAI/ardun.db",
      root_ + "/ArdunAI/ardun.db-wal",
      root_ + "/ArdunAI/ardun.db-shm",
      root_ + "/ArdunAI/vault.key",
      root_ + "/ArdunAI/vault/x",
      root_ + "/ArdunAI-Dev/ardun.db",
      root_ + "/ArdunAI-Dev/vault.key",
  };
  for (const std::string& p : sensitive) EXPECT_EQ(Code(p), "path_sensitive") << p;
  EXPECT_EQ(Code(root_ + "/.sshkeys/a"), "");
  EXPECT_EQ(Code(root_ + "/ArdunAI/notes.txt"), "");
  // The data folder named by ARDUN_DATA_DIR is protected whatever its name.
  setenv("ARDUN_DATA_DIR", (root_ + "/data").c_str(), 1);
  EXPECT_EQ(Code(root_ + "/data/ardun.db"), "path_sensitive");
  EXPECT_EQ(Code(root_ + "/data/vault.key"), "path_sensitive");
  EXPECT_EQ(Code(root_ + "/data/notes.md"), "");
  unsetenv("ARDUN_DATA_DIR");
  EXPECT_EQ(Code(root_ + "/data/ardun.db"), "");
}

TEST_F(PathsTest, SystemLocationsAreProtected) {
  const std::vector<std::string> everything = {"/"};
  for (const char* p :
       {"/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/sudoers", "/etc/sudoers.d/x",
        "/proc/self/environ", "/proc", "/sys/kernel", "/dev/sda", "/boot/vmlinuz"}) {
    auto r = SafePath(p, everything);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().code(), "path_sensitive") << p;
  }
  for (const char* p :
       {"/etc/hostname", "/usr/share", "/device", "/bootstrap", "/etc/shadows.txt"}) {
    EXPECT_TRUE(SafePath(p, everything).has_value()) << p;
  }
}

TEST_F(PathsTest, HomeExpansion) {
  const std::string home = base_ + "/home";
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(ExpandHome("~"), home);
  EXPECT_EQ(ExpandHome("~/"), home);
  EXPECT_EQ(ExpandHome("~/a//b/"), home + "/a/b");
  EXPECT_EQ(ExpandHome("~ann/x"), "~ann/x");
  EXPECT_EQ(ExpandHome("a/~/b"), "a/~/b");
  EXPECT_EQ(ExpandHome("/abs"), "/abs");
  auto r = SafePath("~/notes.txt", {home});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, home + "/notes.txt");
  r = SafePath("x.txt", {"~"});  // roots are home-expanded too
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, home + "/x.txt");
  EXPECT_EQ(Canonical("~/missing/y"), home + "/missing/y");
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(PathsTest, CanonicalNeverRefuses) {
  fs::create_directory_symlink(base_ + "/outside", root_ + "/link_out");
  EXPECT_EQ(Canonical(root_ + "/link_out/secret.txt"), base_ + "/outside/secret.txt");
  EXPECT_EQ(Canonical(root_ + "/sub/../sub/file.txt"), root_ + "/sub/file.txt");
  EXPECT_EQ(Canonical(root_ + "/nope/deeper"), root_ + "/nope/deeper");
  EXPECT_EQ(Canonical("/etc/shadow"), "/etc/shadow");
  EXPECT_TRUE(Canonical("relative").starts_with("/"));
}

TEST_F(PathsTest, VerifyOpenCatchesALinkSwappedAfterTheCheck) {
  const std::string path = root_ + "/sub/file.txt";
  auto checked = SafePath(path, roots_);
  ASSERT_TRUE(checked.has_value());
  {
    UniqueFd fd(open(checked->c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(VerifyOpen(fd.get(), roots_).has_value());
  }
  // An attacker replaces the file with a link after SafePath said yes.
  fs::remove(path);
  fs::create_symlink(base_ + "/outside/secret.txt", path);
  UniqueFd fd(open(checked->c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  Status s = VerifyOpen(fd.get(), roots_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "path_outside");

  // The same with a folder of the path swapped.
  fs::remove_all(root_ + "/sub");
  fs::create_directory_symlink(base_ + "/outside", root_ + "/sub");
  UniqueFd via_dir(open((root_ + "/sub/secret.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(via_dir);
  EXPECT_EQ(VerifyOpen(via_dir.get(), roots_).error().code(), "path_outside");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_EQ(VerifyOpen(r.get(), roots_).error().code(), "path_invalid");
  EXPECT_EQ(VerifyOpen(-1, roots_).error().code(), "path_invalid");
}

TEST_F(PathsTest, OpenForWriteModes) {
  const std::string path = root_ + "/sub/file.txt";
  auto f = OpenForWrite(path, roots_, WriteMode::kAppend);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->path, path);
  ASSERT_EQ(write(f->fd.get(), " world", 6), 6);
  f->fd = UniqueFd();
  EXPECT_EQ(Read(path), "hello world");

  f = OpenForWrite(path, roots_, WriteMode::kTruncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(write(f->fd.get(), "new", 3), 3);
  f->fd = UniqueFd();
  EXPECT_EQ(Read(path), "new");

  auto again = OpenForWrite(path, roots_, WriteMode::kCreateNew);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(IsSecurityError(again.error()));
  EXPECT_EQ(Read(path), "new");  // never replaced

  auto created = OpenForWrite("sub/fresh.txt", roots_, WriteMode::kCreateNew, 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  struct stat st {};
  ASSERT_EQ(fstat(created->fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  EXPECT_EQ(fcntl(created->fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(PathsTest, OpenForWriteRefusesWhatItMustNotTouch) {
  fs::create_symlink(base_ + "/outside/secret.txt", root_ + "/link");
  auto r = OpenForWrite(root_ + "/link", roots_, WriteMode::kTruncate);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "path_outside");
  EXPECT_EQ(Read(base_ + "/outside/secret.txt"), "secret");

  // A FIFO would block a plain open for writing; it is refused at once.
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  r = OpenForWrite(root_ + "/fifo", roots_, WriteMode::kTruncate);
  EXPECT_FALSE(r.has_value());

  r = OpenForWrite(root_ + "/sub", roots_, WriteMode::kTruncate);  // a folder
  EXPECT_FALSE(r.has_value());
  r = OpenForWrite(root_ + "/missing/dir/x.txt", roots_, WriteMode::kTruncate);
  EXPECT_FALSE(r.has_value());
  r = OpenForWrite(root_ + "/.ssh/authorized_keys", roots_, WriteMode::kAppend);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "path_sensitive");
}

TEST_F(PathsTest, AnchorSplitsAPathIntoItsAllowedFolderAndTheRest) {
  struct Case {
    std::string path, root, rel;
  } cases[] = {
      {root_ + "/sub/file.txt", root_, "sub/file.txt"},
      {root_, root_, ""},
      {root_ + "/new/x", root_, "new/x"},
      {other_ + "/x.txt", other_, "x.txt"},
  };
  for (const auto& c : cases) {
    auto a = Anchor(c.path, roots_);
    ASSERT_TRUE(a.has_value()) << c.path << ": " << a.error().message();
    EXPECT_EQ(a->root_path, c.root);
    EXPECT_EQ(a->rel, c.rel);
    EXPECT_EQ(a->path, c.path);
    struct stat held {
    }, named{};
    ASSERT_EQ(fstat(a->root.get(), &held), 0);
    ASSERT_EQ(stat(c.root.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
  }
  EXPECT_EQ(Anchor(base_ + "/outside/secret.txt", roots_).error().code(), "path_outside");
  // A root given through a link is anchored at the folder it names.
  fs::create_directory_symlink(root_, base_ + "/alias");
  auto a = Anchor(root_ + "/sub", {base_ + "/alias"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->root_path, root_);
  EXPECT_EQ(a->rel, "sub");
  // A root that is missing cannot be held.
  auto missing = Anchor(base_ + "/gone/x", {base_ + "/gone"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(IsSecurityError(missing.error()));
}

TEST(UniqueFdTest, ClosesOnceAndMoves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  UniqueFd a(fds[0]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), fds[0]);
  const int raw = b.Release();
  EXPECT_FALSE(b);
  EXPECT_NE(fcntl(raw, F_GETFD), -1);  // still open
  EXPECT_EQ(close(raw), 0);
}

}  // namespace
}  // namespace ardun::security

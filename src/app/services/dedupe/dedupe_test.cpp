// Moving files into the Trash: unique names that never replace anything,
// links that are moved or refused but never followed, and the copy across
// file systems.
#include "app/services/dedupe/dedupe.h"
#include "base/temp_dir_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ardun::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using testutil::ReadFile;

// Exercises the Trash functions directly on real temporary files, without the API, its lock or its
// audit. Most tests go through the fixture's Remove, which runs dedupeRemoveFiles with one allowed
// folder and a fixed time, and then read the Trash back by the names they expect. Others call
// openTrashSource, moveToTrash, uniqueTrashName or copyTrashFile themselves, to change something
// between two steps or to reach a single refusal. Existence is tested with lstat, so a link counts
// as present even when its target is missing.
bool DedupeFileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in `dir`, sorted; none when it does not exist.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form yields an empty range for a missing folder instead of throwing, so a Trash
  // that was never created reads as empty.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Lays out an allowed folder and a Trash beside it under one temporary folder, so files written
// elsewhere below dir_ are outside the allowed area. The Trash is not created here: the first move
// does that through openTrashDir. Because now_ is fixed, files with the same base name compete for
// the same Trash name.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dedupe_trash.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    files_ = dir_ + "/files";
    trash_ = dir_ + "/data/Trash";
    fs::create_directories(files_);
    // Computed with the function under test so that expected names match in whatever time zone the
    // tests run.
    stamp_ = trashStamp(now_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  Json Remove(const std::vector<std::string>& paths) {
    // files_ and trash_ are read at call time, so a derived fixture can redirect them in its
    // SetUp. The call only reads members, which lets two threads use it at once.
    return dedupeRemoveFiles(paths, {files_}, trash_, now_);
  }

  std::string dir_, files_, trash_, stamp_;
  system_clock::time_point now_ = system_clock::from_time_t(1767225600);
};

TEST_F(TrashTest, StampIsLocalDateAndTime) {
  // Eight date digits, a dash and six time digits make 15. Only the shape is checked, since the
  // digits depend on the local time zone.
  EXPECT_EQ(stamp_.size(), 15u);
  EXPECT_EQ(stamp_[8], '-');
  EXPECT_TRUE(std::all_of(stamp_.begin(), stamp_.end(),
                          [](char c) { return c == '-' || (c >= '0' && c <= '9'); }));
}

TEST_F(TrashTest, SameSecondNamesGetCountersBeforeTheExtension) {
  std::string a = Write(files_ + "/one/report.pdf", "first");
  std::string b = Write(files_ + "/two/report.pdf", "second");
  std::string c = Write(files_ + "/archive.tar.gz", "tar one");
  std::string d = Write(files_ + "/three/archive.tar.gz", "tar two");
  std::string e = Write(files_ + "/README", "plain");
  std::string f = Write(files_ + "/four/README", "plain two");
  // Paths are handled in the order given, so the first file of each pair keeps the plain name and
  // the second gets the counter.
  Json r = Remove({a, b, c, d, e, f});
  EXPECT_EQ(r["moved"], 6);
  EXPECT_EQ(r["freed"], 5 + 6 + 7 + 7 + 5 + 9);
  EXPECT_EQ(r["notes"], Json::array());
  EXPECT_EQ(ReadFile(trash_ + "/" + stamp_ + "_report.pdf"), "first");
  EXPECT_EQ(ReadFile(trash_ + "/" + stamp_ + "_report-2.pdf"), "second");
  EXPECT_EQ(ReadFile(trash_ + "/" + stamp_ + "_archive.tar.gz"), "tar one");
  // The name is split at its last dot, so "archive.tar.gz" becomes "archive.tar" and ".gz" with
  // the counter between them. README has no dot, so its counter goes at the end.
  EXPECT_EQ(ReadFile(trash_ + "/" + stamp_ + "_archive.tar-2.gz"), "tar two");
  EXPECT_EQ(ReadFile(trash_ + "/" + stamp_ + "_README"), "plain");
  EXPECT_EQ(ReadFile(trash_ + "/" + stamp_ + "_README-2"), "plain two");
  for (const auto& p : {a, b, c, d, e, f}) EXPECT_FALSE(DedupeFileExists(p)) << p;
  struct stat st {};
  ASSERT_EQ(::stat(trash_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrashTest, UniqueNameSkipsEveryTakenName) {
  fs::create_directories(trash_);
  int fd = ::open(trash_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(uniqueTrashName(fd, trash_, "x.txt"), trash_ + "/x.txt");
  // A dangling link still takes its name.
  ASSERT_EQ(::symlink("nowhere", (trash_ + "/x.txt").c_str()), 0);
  EXPECT_EQ(uniqueTrashName(fd, trash_, "x.txt"), trash_ + "/x-2.txt");
  // Takes all 998 counter names, from -2 to -999, while the link still holds x.txt.
  // uniqueTrashName then runs out of its loop and falls back to the time in nanoseconds, which has
  // far more digits than "1000".
  for (int n = 2; n <= 999; ++n) Write(trash_ + "/x-" + std::to_string(n) + ".txt", "");
  std::string last = uniqueTrashName(fd, trash_, "x.txt");
  EXPECT_TRUE(last.starts_with(trash_ + "/x-")) << last;
  EXPECT_TRUE(last.ends_with(".txt"));
  EXPECT_GT(last.size(), (trash_ + "/x-1000.txt").size());  // nanoseconds, not a counter
  ::close(fd);
}

TEST_F(TrashTest, ConcurrentMovesNeverReplaceEachOther) {
  // Two removals with the same stamp race for the same names.
  std::vector<std::string> left, right;
  for (int i = 0; i < 20; ++i) {
    // Each file has its own content, L0 to L19 and R0 to R19, so a replaced file would show up as
    // a missing one.
    left.push_back(Write(files_ + "/l" + std::to_string(i) + "/same.bin", "L" + std::to_string(i)));
    right.push_back(
        Write(files_ + "/r" + std::to_string(i) + "/same.bin", "R" + std::to_string(i)));
  }
  Json a, b;
  // All 40 files want the same stamped name. A thread that loses a name between the test and the
  // rename gets EEXIST from RENAME_NOREPLACE and picks again. The answer in a is read only after
  // the join.
  std::thread t([&] { a = Remove(left); });
  b = Remove(right);
  t.join();
  EXPECT_EQ(a["moved"].get<int>() + b["moved"].get<int>(), 40) << a.dump() << b.dump();
  std::vector<std::string> names = Names(trash_);
  ASSERT_EQ(names.size(), 40u);
  std::vector<std::string> contents;
  for (const auto& n : names) contents.push_back(ReadFile(trash_ + "/" + n));
  std::sort(contents.begin(), contents.end());
  // In a sorted list equal contents are neighbours, so unique returning the end means that no two
  // are alike.
  EXPECT_EQ(std::unique(contents.begin(), contents.end()), contents.end());
}

TEST_F(TrashTest, EachPathGetsItsNote) {
  std::string kept = Write(files_ + "/kept.txt", "12345");
  std::string outside = Write(dir_ + "/outside/secret.txt", "outside");
  std::string target = Write(files_ + "/target.txt", "target");
  ASSERT_EQ(::symlink(target.c_str(), (files_ + "/shortcut.txt").c_str()), 0);
  fs::create_directories(files_ + "/folder");
  // The first path is trimmed and moved; the second resolves to the same file and, like the empty
  // one, is skipped without a note. The relative "shortcut.txt" is looked up below files_, the
  // first allowed folder. The remaining paths each leave one note, in input order.
  Json r = Remove({"  " + kept + "\t", kept, "", "shortcut.txt", outside, files_ + "/gone.txt",
                   files_ + "/folder", files_, "/"});
  EXPECT_EQ(r["moved"], 1);
  EXPECT_EQ(r["freed"], 5);
  // A folder gets the same words as a missing file because openTrashSource answers "not found" for
  // anything but a regular file, and for the allowed folder itself.
  EXPECT_EQ(r["notes"],
            (Json{"shortcut.txt stayed: it is a shortcut, not the file itself",
                  "secret.txt stayed: security: path_outside: path is outside the "
                  "allowed folders",
                  "gone.txt stayed: it is no longer there", "folder stayed: it is no longer there",
                  "files stayed: it is no longer there",
                  "/ stayed: security: path_outside: path is outside the allowed "
                  "folders"}));
  EXPECT_EQ(ReadFile(outside), "outside");
  EXPECT_EQ(ReadFile(target), "target");
  EXPECT_TRUE(DedupeFileExists(files_ + "/shortcut.txt"));
  EXPECT_EQ(Names(trash_), std::vector<std::string>{stamp_ + "_kept.txt"});
}

TEST_F(TrashTest, FileSwappedForALinkIsNeverFollowed) {
  std::string victim = Write(dir_ + "/outside/precious.txt", "precious");
  std::string copy = Write(files_ + "/copy.txt", "dup");
  // Replaced by a link before the removal: the link stays, so does its target.
  ASSERT_TRUE(fs::remove(copy));
  ASSERT_EQ(::symlink(victim.c_str(), copy.c_str()), 0);
  // Here the lstat check in dedupeRemoveFiles stops the removal before the path is resolved.
  Json r = Remove({copy});
  EXPECT_EQ(r["moved"], 0);
  EXPECT_EQ(r["notes"][0], "copy.txt stayed: it is a shortcut, not the file itself");

  // Replaced after it was examined: the move refuses instead of taking the link.
  std::string other = Write(files_ + "/other.txt", "dup");
  // Opening the source by hand leaves a gap between the examination and the move, in which the
  // file can be swapped.
  auto src = openTrashSource(other, {files_});
  ASSERT_TRUE(src) << src.error().message();
  ASSERT_TRUE(fs::remove(other));
  ASSERT_EQ(::symlink(victim.c_str(), other.c_str()), 0);
  // StillSame looks at the entry again and finds a link. Its regular-file check refuses even if
  // the link was given the inode number the removed file had.
  Status moved = moveToTrash(trash_, *src, now_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "security: path_changed: the file changed while it was being moved");
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(other), "precious");  // the link is still in its place
  // moveToTrash opens the Trash before it checks the source, so the folder may exist by now, but
  // nothing was put in it.
  EXPECT_TRUE(Names(trash_).empty());

  // A folder on the way swapped for a link is not entered.
  std::string deep = Write(dir_ + "/outside/sub/deep.txt", "deep");
  fs::create_directories(files_ + "/sub");
  ASSERT_TRUE(fs::remove(files_ + "/sub"));
  ASSERT_EQ(::symlink((dir_ + "/outside/sub").c_str(), (files_ + "/sub").c_str()), 0);
  // Called directly, without the SafePath step that dedupeRemoveFiles runs first, so that the
  // refusal has to come from opening the parent folder beneath the allowed one.
  auto through = openTrashSource(files_ + "/sub/deep.txt", {files_});
  ASSERT_FALSE(through);
  EXPECT_EQ(ReadFile(deep), "deep");
}

TEST_F(TrashTest, CopyNeverOverwritesAnExistingFile) {
  std::string src = Write(files_ + "/src", "new");
  std::string dst = Write(trash_ + "/taken", "old");
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int dir = ::open(trash_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(dir, 0);
  // O_EXCL makes the create fail before anything is read or written, so the old content stays and
  // the source descriptor can be used again below.
  EXPECT_FALSE(copyTrashFile(in, dir, "taken", 0644));
  EXPECT_EQ(ReadFile(dst), "old");
  // The link points at the source itself. O_EXCL refuses a name held by a link without looking at
  // its target, so the source is neither truncated nor written.
  ASSERT_EQ(::symlink(src.c_str(), (trash_ + "/link").c_str()), 0);
  EXPECT_FALSE(copyTrashFile(in, dir, "link", 0644));
  EXPECT_EQ(ReadFile(src), "new");
  ::close(in);
  ::close(dir);
}

// The source and the Trash on two file systems: the Trash on /dev/shm when
// that is another one than the temporary folder (the sandbox refuses files
// under /dev, so only the Trash can go there), else the source on a tmpfs
// mounted for the test (needs root); without either the test is skipped.
class CrossDeviceTest : public TrashTest {
 protected:
  void SetUp() override {
    TrashTest::SetUp();
    struct stat tmp {
    }, shm{};
    ASSERT_EQ(::stat(dir_.c_str(), &tmp), 0);
    // Differing device numbers mean that a rename between the two folders fails with EXDEV, which
    // is what sends moveToTrash into CopyAcross.
    if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != tmp.st_dev) {
      char tmpl[] = "/dev/shm/dedupe_cross.XXXXXX";
      if (mkdtemp(tmpl) != nullptr) {
        shm_ = tmpl;
        trash_ = shm_ + "/Trash";
        return;
      }
    }
    std::string mnt = dir_ + "/mnt";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "no second file system: /dev/shm is not one and tmpfs cannot be mounted";
    }
    // The mount becomes the allowed folder while the Trash stays on the temporary file system, so
    // the two are still on different devices.
    files_ = mnt;
    mounted_ = true;
  }
  void TearDown() override {
    // The mount has to go before the base class deletes dir_, because a folder that is still a
    // mount point cannot be removed. The folder in /dev/shm lies outside dir_ and needs its own
    // removal.
    if (mounted_) ::umount(files_.c_str());
    if (!shm_.empty()) fs::remove_all(shm_);
    TrashTest::TearDown();
  }
  std::string shm_;
  bool mounted_ = false;
};

TEST_F(CrossDeviceTest, CopiesThenRemoves) {
  std::string src = Write(files_ + "/photo.jpg", std::string(3 << 10, 'p'));
  // Read-only bits show that the copy adds only owner write: 0440 becomes 0640. The source can
  // still be removed, since that takes write permission on its folder, not on the file.
  ASSERT_EQ(::chmod(src.c_str(), 0440), 0);
  struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), ts, 0), 0);
  // A file already under the wished name stays as it is.
  Write(trash_ + "/" + stamp_ + "_photo.jpg", "older");
  Json r = Remove({src});
  EXPECT_EQ(r["moved"], 1) << r.dump();
  EXPECT_EQ(r["freed"], 3 << 10);
  EXPECT_FALSE(DedupeFileExists(src));
  EXPECT_EQ(ReadFile(trash_ + "/" + stamp_ + "_photo.jpg"), "older");
  // The older file holds the plain name, so the copy takes the first counter.
  std::string moved = trash_ + "/" + stamp_ + "_photo-2.jpg";
  EXPECT_EQ(ReadFile(moved), std::string(3 << 10, 'p'));
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the source's bits plus owner write
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST(DedupeTextTest, ShortNamesAndMinimumSizes) {
  const std::string long_path(70, 'x');
  // "/a/b/" loses its trailing slash before the base name is taken. "" and "///" have no usable
  // base name and come back whole. ".." does count as a base name, so that path of more than 60
  // characters is not shortened.
  struct {
    std::string in, want;
  } names[] = {
      {"/a/b/report.pdf", "report.pdf"}, {"/a/b/", "b"}, {"", ""}, {"/", "/"},
      {"/" + long_path + "/..", ".."},   {"///", "///"},
  };
  for (const auto& c : names) EXPECT_EQ(shortName(c.in), c.want) << c.in;
  // Only a path without a usable base name can be cut: 61 characters become 59 and an ellipsis,
  // while exactly 60 are kept.
  EXPECT_EQ(shortName(std::string(61, '/')), std::string(59, '/') + "…");
  EXPECT_EQ(shortName(std::string(60, '/')), std::string(60, '/'));

  // Both limits are tried from either side: 1023 is raised and 1024 kept, 1 GiB is kept and 2 GiB
  // cut. The LL suffix matters because 2 << 30 does not fit in a 32-bit int.
  struct {
    int64_t in, want;
  } sizes[] = {{0, 4096},    {-5, 4096},       {100, 1024},        {1023, 1024},
               {1024, 1024}, {102400, 102400}, {1 << 30, 1 << 30}, {2LL << 30, 1 << 30}};
  for (const auto& c : sizes) EXPECT_EQ(dedupeMinSize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ardun::app

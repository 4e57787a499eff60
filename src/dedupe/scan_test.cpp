// The duplicate finder over real temporary folders: sizes, partial and full
// hashes, hard links, links that must not be followed, roots and limits.
#include "dedupe/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ardun::dedupe {
namespace {

namespace fs = std::filesystem;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dedupe_scan.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `bytes` to dir_/rel (making its folders) with the given mtime.
  std::string Write(const std::string& rel, const std::string& bytes, time_t mtime = 1700000000) {
    std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  }

  ardun::Result<Result> Run(std::vector<std::string> roots, int64_t min = 0, int64_t files = 0,
                            int64_t groups = 0, int64_t budget = 0) {
    return Scan(Context::Background(), roots, min, files, groups, budget);
  }

  // The paths of each group, in the group's order.
  static std::vector<std::vector<std::string>> Paths(const Result& r) {
    std::vector<std::vector<std::string>> out;
    for (const Group& g : r.Groups) {
      out.emplace_back();
      for (const File& f : g.Files) out.back().push_back(f.Path);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(ScanTest, DefaultMinimumSizeDecidesWhatIsCompared) {
  Write("small/a", std::string(4095, 'x'));
  Write("small/b", std::string(4095, 'x'));
  Write("big/a", std::string(4096, 'y'));
  std::string b = Write("big/b", std::string(4096, 'y'), 1600000000);
  auto r = Run({dir_});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Groups.size(), 1u);
  const Group& g = r->Groups[0];
  EXPECT_EQ(g.Size, 4096);
  EXPECT_EQ(g.Hash, "303cad2cadff9d212d037b5464b63177a659fab11bdb9dc2da47dc09564bc199");
  // The oldest copy comes first.
  EXPECT_EQ(Paths(*r), (std::vector<std::vector<std::string>>{{b, dir_ + "/big/a"}}));
  EXPECT_EQ(g.Files[0].ModTime, 1600000000);
  EXPECT_EQ(r->Scanned, 4);
  EXPECT_EQ(r->Candidates, 2);
  EXPECT_EQ(r->Hashed, 2);
  EXPECT_EQ(r->BytesRead, 4 * 4096);  // small files are read in both passes
  EXPECT_EQ(r->Duplicates(), 1);
  EXPECT_EQ(r->Wasted(), 4096);
  EXPECT_FALSE(r->Truncated);
}

TEST_F(ScanTest, EmptyFilesAreNeverReported) {
  Write("a", "");
  Write("b", "");
  Write("c", "1");
  Write("d", "1");
  auto r = Run({dir_}, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(Paths(*r).size(), 1u);
  EXPECT_EQ(r->Groups[0].Size, 1);
  EXPECT_EQ(r->Scanned, 4);
}

TEST_F(ScanTest, GroupsAreOrderedByWasteThenBySize) {
  std::string ten(10000, 'a'), twenty(20000, 'b'), five(5000, 'c');
  for (int i = 0; i < 3; ++i) Write("ten" + std::to_string(i), ten, 1700000000 + i);
  for (int i = 0; i < 2; ++i) Write("twenty" + std::to_string(i), twenty);
  for (int i = 0; i < 2; ++i) Write("five" + std::to_string(i), five);
  auto r = Run({dir_}, 1024);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Groups.size(), 3u);
  // 20000 and 10000 × 2 tie on waste: the bigger files come first.
  EXPECT_EQ(r->Groups[0].Size, 20000);
  EXPECT_EQ(r->Groups[1].Size, 10000);
  EXPECT_EQ(r->Groups[1].Files.size(), 3u);
  EXPECT_EQ(r->Groups[2].Size, 5000);
  EXPECT_EQ(r->Duplicates(), 4);
  EXPECT_EQ(r->Wasted(), 20000 + 20000 + 5000);

  // The group limit keeps the most wasteful ones and says it cut.
  auto cut = Run({dir_}, 1024, 0, 2);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->Groups.size(), 2u);
  EXPECT_EQ(cut->Groups[1].Size, 10000);
  EXPECT_TRUE(cut->Truncated);
}

TEST_F(ScanTest, EqualStartDifferentEndIsNoGroup) {
  std::string a(70000, 'z'), b = a;
  b.back() = 'q';
  Write("a", a);
  Write("b", b);
  // Same content but a different size is never even a candidate.
  Write("c", a + "z");
  auto r = Run({dir_});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Groups.empty());
  EXPECT_EQ(r->Candidates, 2);
  EXPECT_EQ(r->Hashed, 2);
  EXPECT_EQ(r->BytesRead, 2 * 65536 + 2 * 70000);
}

TEST_F(ScanTest, HardLinksAreOneFile) {
  std::string content(5000, 'h');
  std::string a = Write("links/a", content);
  ASSERT_EQ(::link(a.c_str(), (dir_ + "/links/b").c_str()), 0);
  auto only_links = Run({dir_});
  ASSERT_TRUE(only_links);
  EXPECT_TRUE(only_links->Groups.empty());
  EXPECT_EQ(only_links->Hashed, 2);

  // A real copy (newer) joins the first link's path; the second link is the
  // same file as the first and is left out.
  std::string copy = Write("copy", content, 1800000000);
  auto r = Run({dir_});
  ASSERT_TRUE(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::vector<std::string>>{{a, copy}}));
}

TEST_F(ScanTest, LinksAreNeverFollowed) {
  std::string content(5000, 'l');
  Write("root/real", content);
  // Outside the root: a copy and a folder of copies, reachable only by links.
  std::string outside = Write("outside/copy", content);
  Write("outside/more/copy2", content);
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/root/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/root/dir-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/root/pipe").c_str(), 0600), 0);
  auto r = Run({dir_ + "/root"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Groups.empty());
  EXPECT_EQ(r->Scanned, 1);

  // A root that is itself a link is not a folder to scan.
  auto via_link = Run({dir_ + "/root/dir-link"});
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message(), "none of those folders could be opened");
}

TEST_F(ScanTest, RootsAreCleanedAndCounted) {
  std::string content(5000, 'r');
  Write("data/a", content);
  Write("data/photos/b", content);
  // The nested root and a repeat with a trailing slash are walked once; the
  // missing one is counted and the rest still walked.
  auto r = Run({dir_ + "/data/photos", dir_ + "/data/", dir_ + "/missing", " "});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Scanned, 2);
  EXPECT_EQ(r->Skipped, 1);
  EXPECT_EQ(Paths(*r).size(), 1u);
  EXPECT_EQ(r->Groups[0].Files[0].Path.rfind(dir_ + "/data/", 0), 0u);

  auto none = Run({"", "  "});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no folders to scan");
  Write("plain-file", "x");
  auto unopened = Run({dir_ + "/missing", dir_ + "/plain-file"});
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message(), "none of those folders could be opened");
}

TEST(CleanRootsTest, KeepsTheFirstFormOfEachFolder) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"/a/b", "/a"}, {"/a"}},
      {{"/a", "/a/b", "/a/"}, {"/a"}},
      {{"/a/b", "/c", "/a"}, {"/c", "/a"}},
      {{"/a/./b/../b/", " /x "}, {"/a/b", "/x"}},
      {{"/data", "/database"}, {"/data", "/database"}},
      // Byte-exact: two spellings that differ in case are two folders.
      {{"/Data", "/data/photos"}, {"/Data", "/data/photos"}},
      {{"rel"}, {cwd + "/rel"}},
      {{"/", "/etc"}, {"/"}},
      {{"", "\t"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanRoots(c.in), c.want) << testing::PrintToString(c.in);
  }
  EXPECT_TRUE(isUnder("/a/b", "/a"));
  EXPECT_FALSE(isUnder("/a", "/a"));
  EXPECT_FALSE(isUnder("/ab", "/a"));
  EXPECT_TRUE(isUnder("/a", "/"));
}

TEST_F(ScanTest, LimitsTruncateInsteadOfFailing) {
  std::string content(5000, 'f');
  for (int i = 0; i < 5; ++i) Write("f" + std::to_string(i), content);
  // The file limit stops the walk at the file that passes it.
  auto files = Run({dir_}, 0, 3);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Scanned, 4);
  EXPECT_TRUE(files->Truncated);
  ASSERT_EQ(files->Groups.size(), 1u);
  EXPECT_EQ(files->Groups[0].Files.size(), 3u);

  // The byte budget is checked before each read, so one read passes it.
  auto bytes = Run({dir_}, 0, 0, 0, 1);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->BytesRead, 5000);
  EXPECT_TRUE(bytes->Groups.empty());
  EXPECT_TRUE(bytes->Truncated);
}

TEST_F(ScanTest, CancelledScanStops) {
  for (int i = 0; i < 3; ++i) Write("c" + std::to_string(i), std::string(5000, 'c'));
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Scan(ctx, {dir_}, 0, 0, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().message();
}

TEST_F(ScanTest, HashFileReadsBelowTheFolderWithoutLinks) {
  Write("sub/f", "hello");
  ::symlink((dir_ + "/sub/f").c_str(), (dir_ + "/link").c_str());
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HashOutcome whole = hashFile(Context::Background(), fd, "sub/f", 0);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.hex, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(whole.bytes, 5);
  HashOutcome part = hashFile(Context::Background(), fd, "sub/f", 2);
  EXPECT_EQ(part.bytes, 2);
  EXPECT_EQ(part.hex, "372f7e2fd2d01ce2a1d71dc072acbba4c6fd25a1087cd7f153f4ec0ce37e1ede");
  EXPECT_TRUE(hashFile(Context::Background(), fd, "link", 0).error);
  EXPECT_TRUE(hashFile(Context::Background(), fd, "missing", 0).error);
  ::close(fd);
}

}  // namespace
}  // namespace ardun::dedupe

#include "tools/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "platform/datadir.h"
#include "security/errors.h"

namespace ardun::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A real temporary tree: `root` is the one allowed folder, `outside` a
// sibling that is not allowed, `trash` the Trash folder (not created yet).
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ardun-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    env_.roots = [root = root_.string()] { return std::vector<std::string>{root}; };
    env_.trash_dir = (base_ / "data" / "Trash").string();
    env_.clock = &clock_;
    for (auto& t : FileTools(env_)) tools_[t.name] = t;
  }
  void TearDown() override {
    unsetenv("ARDUN_DATA_DIR");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Builds the tools again, after a change of `env_` or of the data folder.
  void Rebuild() {
    tools_.clear();
    for (auto& t : FileTools(env_)) tools_[t.name] = t;
  }

  Outcome Run(const std::string& tool, Json args) {
    return tools_.at(tool).handler(Context::Background(), Args(std::move(args)));
  }

  fs::path base_, root_, outside_;
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767269096))};
  Env env_;
  std::map<std::string, Tool> tools_;
};

TEST_F(FilesTest, EveryToolRefusesPathsOutsideTheAllowedFolders) {
  WriteFile(outside_ / "secret.txt", "outside");
  WriteFile(root_ / "inside.txt", "inside");
  fs::create_symlink(outside_ / "secret.txt", root_ / "link.txt");
  fs::create_symlink(outside_, root_ / "linkdir");
  const std::string out = (outside_ / "secret.txt").string();
  const std::string in = (root_ / "inside.txt").string();
  struct Case {
    std::string tool;
    Json args;
    std::string code;
  } cases[] = {
      {"fs.list", {{"path", outside_.string()}}, "path_outside"},
      {"fs.list", {{"path", (root_ / "linkdir").string()}}, "path_outside"},
      {"fs.read", {{"path", out}}, "path_outside"},
      {"fs.read", {{"path", (root_ / "link.txt").string()}}, "path_outside"},
      {"fs.read", {{"path", "../outside/secret.txt"}}, "path_traversal"},
      {"fs.write", {{"path", (root_ / "link.txt").string()}, {"content", "x"}}, "path_outside"},
      {"fs.write",
       {{"path", (root_ / "linkdir" / "new.txt").string()}, {"content", "x"}},
       "path_outside"},
      {"fs.mkdir", {{"path", (outside_ / "made").string()}}, "path_outside"},
      {"fs.move", {{"path", out}, {"dest", (root_ / "stolen.txt").string()}}, "path_outside"},
      {"fs.move", {{"path", in}, {"dest", (outside_ / "moved.txt").string()}}, "path_outside"},
      {"fs.move", {{"path", in}, {"dest", (root_ / "linkdir").string()}}, "path_outside"},
      {"fs.delete", {{"path", out}}, "path_outside"},
      {"fs.delete", {{"path", (root_ / "link.txt").string()}}, "path_outside"},
      {"fs.delete", {{"path", root_.string()}}, "delete_root"},
      {"fs.delete", {{"path", root_.string() + "/"}}, "delete_root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    Outcome o = Run(c.tool, c.args);
    ASSERT_TRUE(o.failed());
    EXPECT_EQ(o.error->code(), c.code) << o.error->message();
  }
  // Nothing outside changed and nothing was made there.
  EXPECT_EQ(ReadAll(outside_ / "secret.txt"), "outside");
  EXPECT_EQ(ReadAll(root_ / "inside.txt"), "inside");
  EXPECT_FALSE(fs::exists(outside_ / "made"));
  EXPECT_FALSE(fs::exists(outside_ / "moved.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
}

TEST_F(FilesTest, WithoutAllowedFoldersNothingIsReachable) {
  env_.roots = nullptr;
  auto tools = FileTools(env_);
  Outcome o = tools[0].handler(Context::Background(), Args(Json{{"path", root_.string()}}));
  ASSERT_TRUE(o.failed());
  EXPECT_EQ(o.error->code(), "path_noroots");
}

TEST_F(FilesTest, ReadReturnsTextAndRefusesBinaryAndFolders) {
  WriteFile(root_ / "a.txt", "héllo\n");
  WriteFile(root_ / "zero.bin", std::string("ab\0cd", 5));
  WriteFile(root_ / "latin1.txt", "caf\xe9");
  fs::create_directories(root_ / "sub");

  Outcome o = Run("fs.read", {{"path", (root_ / "a.txt").string()}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_TRUE(o.result.ok);
  EXPECT_EQ(o.result.output, "héllo\n");
  EXPECT_TRUE(o.result.data.is_null());

  // A relative path is taken against the first allowed folder.
  EXPECT_EQ(Run("fs.read", {{"path", "a.txt"}}).result.output, "héllo\n");

  for (const char* name : {"zero.bin", "latin1.txt"}) {
    o = Run("fs.read", {{"path", (root_ / name).string()}});
    ASSERT_TRUE(o.failed()) << name;
    EXPECT_EQ(o.error->message(), "binary file; only text files can be read");
  }
  o = Run("fs.read", {{"path", (root_ / "sub").string()}});
  ASSERT_TRUE(o.failed());
  EXPECT_EQ(o.error->message(), "that is a folder; use fs.list");
  o = Run("fs.read", {{"path", (root_ / "nope.txt").string()}});
  ASSERT_TRUE(o.failed());
  EXPECT_THAT(o.error->message(), HasSubstr("No such file"));
}

TEST_F(FilesTest, ReadCutsLargeFilesWithoutCallingThemBinary) {
  // 600 KB of ASCII, and a file whose 2-byte character straddles the limit.
  std::string ascii(600000, 'a');
  WriteFile(root_ / "big.txt", ascii);
  std::string straddle(kReadLimit - 1, 'b');
  straddle += "é";  // bytes kReadLimit-1 and kReadLimit
  straddle += std::string(1000, 'c');
  WriteFile(root_ / "straddle.txt", straddle);
  std::string zero_late(kReadLimit + 10, 'd');
  zero_late[kReadLimit + 5] = '\0';  // beyond what is read
  WriteFile(root_ / "zero_late.txt", zero_late);

  Outcome o = Run("fs.read", {{"path", (root_ / "big.txt").string()}});
  ASSERT_FALSE(o.failed());
  EXPECT_EQ(o.result.output, std::string(kReadLimit, 'a') + "\n…(truncated)");

  o = Run("fs.read", {{"path", (root_ / "straddle.txt").string()}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(o.result.output, std::string(kReadLimit - 1, 'b') + "\n…(truncated)");

  o = Run("fs.read", {{"path", (root_ / "zero_late.txt").string()}});
  ASSERT_FALSE(o.failed());
  EXPECT_THAT(o.result.output, testing::EndsWith("\n…(truncated)"));
}

TEST_F(FilesTest, WriteCreatesOverwritesAppendsAndEmpties) {
  const std::string path = (root_ / "new" / "deep" / "f.txt").string();
  Outcome o = Run("fs.write", {{"path", path}, {"content", "hello"}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(o.result.output, "Wrote 5 bytes to " + path);
  EXPECT_EQ(ReadAll(path), "hello");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  ASSERT_FALSE(Run("fs.write", {{"path", path}, {"content", " world"}, {"append", true}}).failed());
  EXPECT_EQ(ReadAll(path), "hello world");
  ASSERT_FALSE(Run("fs.write", {{"path", path}, {"append", "true"}}).failed());
  EXPECT_EQ(ReadAll(path), "hello world");
  ASSERT_FALSE(Run("fs.write", {{"path", path}, {"content", "new"}}).failed());
  EXPECT_EQ(ReadAll(path), "new");
  o = Run("fs.write", {{"path", path}});
  ASSERT_FALSE(o.failed());
  EXPECT_EQ(o.result.output, "Wrote 0 bytes to " + path);
  EXPECT_EQ(ReadAll(path), "");

  o = Run("fs.write", {{"path", path}, {"content", std::string(kWriteLimit + 1, 'x')}});
  ASSERT_TRUE(o.failed());
  EXPECT_EQ(o.error->message(), "content too large");
  o = Run("fs.write", {{"path", (root_ / "new").string()}, {"content", "x"}});
  EXPECT_TRUE(o.failed());  // a folder is not a file to write
}

TEST_F(FilesTest, MkdirCreatesParentsAndAcceptsAnExistingFolder) {
  const std::string path = (root_ / "a" / "b" / "c").string();
  Outcome o = Run("fs.mkdir", {{"path", path}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(o.result.output, "Created " + path);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(Run("fs.mkdir", {{"path", path}}).failed());
  WriteFile(root_ / "file", "x");
  EXPECT_TRUE(Run("fs.mkdir", {{"path", (root_ / "file").string()}}).failed());
}

TEST_F(FilesTest, MoveRenamesMovesIntoFoldersAndNeverReplaces) {
  WriteFile(root_ / "a.txt", "A");
  WriteFile(root_ / "b.txt", "B");
  fs::create_directories(root_ / "dir");

  Outcome o =
      Run("fs.move", {{"path", (root_ / "a.txt").string()}, {"dest", (root_ / "dir").string()}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(o.result.output, "Moved to " + (root_ / "dir" / "a.txt").string());
  EXPECT_EQ(ReadAll(root_ / "dir" / "a.txt"), "A");

  o = Run("fs.move",
          {{"path", (root_ / "b.txt").string()}, {"dest", (root_ / "dir" / "a.txt").string()}});
  ASSERT_TRUE(o.failed());
  EXPECT_EQ(o.error->message(), "destination already exists");
  EXPECT_EQ(ReadAll(root_ / "dir" / "a.txt"), "A");
  EXPECT_EQ(ReadAll(root_ / "b.txt"), "B");

  o = Run("fs.move",
          {{"path", (root_ / "b.txt").string()}, {"dest", (root_ / "x" / "y" / "c.txt").string()}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(ReadAll(root_ / "x" / "y" / "c.txt"), "B");

  o = Run("fs.move",
          {{"path", (root_ / "gone.txt").string()}, {"dest", (root_ / "z.txt").string()}});
  EXPECT_TRUE(o.failed());
}

TEST_F(FilesTest, DeleteMovesIntoTheTrashAndKeepsNameClashes) {
  WriteFile(root_ / "r.txt", "first");
  Outcome o = Run("fs.delete", {{"path", (root_ / "r.txt").string()}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  // The stamp is local time; compute it the same way the test's zone sees it.
  std::time_t secs = 1767269096;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const fs::path trash = env_.trash_dir;
  const fs::path first = trash / (std::string(stamp) + "_r.txt");
  EXPECT_EQ(o.result.output, "Moved to Ardun Trash: " + first.string());
  EXPECT_EQ(ReadAll(first), "first");
  EXPECT_FALSE(fs::exists(root_ / "r.txt"));
  EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);

  // The same name again within the same second must not replace the first.
  WriteFile(root_ / "r.txt", "second");
  o = Run("fs.delete", {{"path", (root_ / "r.txt").string()}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(ReadAll(first), "first");
  EXPECT_THAT(o.result.output, HasSubstr(std::string(stamp) + "-2_r.txt"));

  // Folders go to the Trash whole.
  WriteFile(root_ / "d" / "inner.txt", "x");
  ASSERT_FALSE(Run("fs.delete", {{"path", (root_ / "d").string()}}).failed());
  EXPECT_EQ(ReadAll(trash / (std::string(stamp) + "_d") / "inner.txt"), "x");

  env_.trash_dir.clear();
  auto tools = FileTools(env_);
  WriteFile(root_ / "s.txt", "s");
  o = tools[5].handler(Context::Background(), Args(Json{{"path", (root_ / "s.txt").string()}}));
  ASSERT_TRUE(o.failed());
  EXPECT_EQ(o.error->message(), "trash not configured");
  EXPECT_TRUE(fs::exists(root_ / "s.txt"));
}

TEST_F(FilesTest, ListShowsFoldersFirstAndCapsTheRows) {
  WriteFile(root_ / "b.txt", "12345");
  WriteFile(root_ / "A.txt", "");
  fs::create_directories(root_ / "zdir");
  Outcome o = Run("fs.list", {{"path", root_.string()}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(o.result.output, "[dir]  zdir\n       A.txt  (0 B)\n       b.txt  (5 B)\n");
  ASSERT_EQ(o.result.data.size(), 3u);
  const Json& row = o.result.data[2];
  EXPECT_EQ(row["name"], "b.txt");
  EXPECT_EQ(row["rel"], "b.txt");
  EXPECT_EQ(row["path"], (root_ / "b.txt").string());
  EXPECT_EQ(row["dir"], false);
  EXPECT_EQ(row["size"], 5);
  EXPECT_GT(row["modified"].get<int64_t>(), 1500000000000);

  fs::create_directories(root_ / "many");
  for (int i = 0; i < 2500; ++i) WriteFile(root_ / "many" / ("f" + std::to_string(i)), "");
  fs::create_directories(root_ / "many" / "sub");
  auto rows = ListDir((root_ / "many").string(), false, kListLimit);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2000u);
  o = Run("fs.list", {{"path", (root_ / "many").string()}, {"recursive", true}});
  ASSERT_FALSE(o.failed());
  EXPECT_EQ(o.result.data.size(), 2000u);
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_GE((*rows)[i - 1].dir, (*rows)[i].dir);
}

TEST_F(FilesTest, RecursiveListingSkipsToolFoldersHiddenFoldersAndLinks) {
  WriteFile(root_ / ".env", "x");
  WriteFile(root_ / ".git" / "HEAD", "x");
  WriteFile(root_ / ".cache" / "c", "x");
  WriteFile(root_ / "node_modules" / "m" / "i.js", "x");
  WriteFile(root_ / "venv" / "bin" / "python", "x");
  WriteFile(root_ / "__pycache__" / "x.pyc", "x");
  WriteFile(root_ / "dist" / "app.js", "x");
  WriteFile(root_ / "src" / "Main.cpp", "x");
  WriteFile(outside_ / "o.txt", "x");
  fs::create_symlink(outside_, root_ / "src" / "out");
  fs::create_symlink(outside_ / "o.txt", root_ / "o-link.txt");

  auto rows = ListDir(root_.string(), true, kListLimit);
  ASSERT_TRUE(rows);
  std::vector<std::string> rels;
  for (const auto& r : *rows) rels.push_back(r.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"dist", "src", ".env", "dist/app.js", "src/Main.cpp"}));

  // A flat listing shows everything, links included, without following them.
  rows = ListDir(root_.string(), false, kListLimit);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 9u);

  rows = ListDir((root_ / "missing").string(), true, kListLimit);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  rows = ListDir((root_ / "missing").string(), false, kListLimit);
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().message(), HasSubstr("No such file"));
}

TEST_F(FilesTest, DescriberSummarisesTheCall) {
  struct Case {
    std::string tool;
    Json args;
    std::string summary;
  } cases[] = {
      {"fs.write",
       {{"path", "/r/a.txt"}, {"content", "abc"}},
       "Write /r/a.txt [overwrite, 3 bytes]: \"abc\""},
      {"fs.write",
       {{"path", "/r/a.txt"}, {"content", ""}, {"append", true}},
       "Write /r/a.txt [append, 0 bytes]"},
      {"fs.write",
       {{"path", "/r/a.txt"}, {"content", "x\n\n  y"}},
       "Write /r/a.txt [overwrite, 6 bytes]: \"x y\""},
      {"fs.move", {{"path", "/r/a"}, {"dest", "/r/b"}}, "Move /r/a → /r/b"},
      {"fs.delete", {{"path", "/r/a"}}, "Delete /r/a"},
      {"fs.mkdir", {{"path", "/r/n"}, {"content", 5}}, "Create folder /r/n"},
  };
  for (const auto& c : cases) {
    auto d = tools_.at(c.tool).describe(Args(c.args));
    EXPECT_EQ(d.summary, c.summary);
    EXPECT_EQ(d.target, c.args["path"].get<std::string>());
  }
  // Secrets in the content never reach the approval card.
  auto d =
      tools_.at("fs.write")
          .describe(Args(Json{{"path", "/r/.env"},
                              {"content", "OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwxyz012345"}}));
  EXPECT_THAT(d.summary, Not(HasSubstr("sk-abcdefghijklmnop")));
}

TEST_F(FilesTest, WriteSummaryRedactsBeforeItCuts) {
  // The key block is longer than the summary's 160 characters: cut first, its
  // end marker would be gone and the body would no longer look like a key.
  const std::string body(400, 'Q');
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "\n-----END OPENSSH PRIVATE KEY-----\n";
  auto d = tools_.at("fs.write").describe(Args(Json{{"path", "/r/id"}, {"content", pem}}));
  EXPECT_THAT(d.summary, Not(HasSubstr("QQQQ")));
  EXPECT_THAT(d.summary, HasSubstr("[REDACTED]"));
  EXPECT_THAT(d.summary, HasSubstr("[overwrite, " + std::to_string(pem.size()) + " bytes]"));
}

// Swaps a real folder and a link to the outside folder, again and again, with
// one atomic exchange each time, until it is destroyed.
class Swapper {
 public:
  Swapper(const fs::path& a, const fs::path& b)
      : thread_([a, b, this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
              swaps_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~Swapper() {
    thread_.request_stop();
    thread_.join();
  }
  long swaps() const { return swaps_.load(); }

 private:
  std::atomic<long> swaps_{0};
  std::jthread thread_;
};

// While root/sub flips between a real folder and a link to `outside`, a tool
// must never act outside: whatever the interleaving, each call either works
// inside or is refused. The checks afterwards look only at what happened to
// the outside folder, so the outcome is the same on every run.
class FilesRaceTest : public FilesTest {
 protected:
  static constexpr int kRounds = 300;

  void SetUp() override {
    FilesTest::SetUp();
    fs::create_directories(root_ / "sub");
    WriteFile(root_ / "sub" / "inside.txt", "inside");
    WriteFile(outside_ / "outside-only.txt", "OUTSIDE");
    WriteFile(outside_ / "secret.txt", "OUTSIDE");
    WriteFile(root_ / "sub" / "secret.txt", "inside");
    fs::create_directory_symlink(outside_, root_ / "swap");
  }

  // Runs `round` kRounds times under a swapping thread and puts root/sub
  // back to the real folder afterwards.
  template <typename F>
  void Race(F round) {
    {
      Swapper swapper(root_ / "sub", root_ / "swap");
      for (int i = 0; i < kRounds; ++i) round(i);
    }
    if (fs::is_symlink(root_ / "sub")) {
      ASSERT_EQ(renameat2(AT_FDCWD, (root_ / "sub").c_str(), AT_FDCWD, (root_ / "swap").c_str(),
                          RENAME_EXCHANGE),
                0);
    }
  }

  std::vector<std::string> OutsideNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_))
      names.push_back(fs::relative(e.path(), outside_).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const std::vector<std::string> kOutside = {"outside-only.txt", "secret.txt"};

  std::string sub(std::string_view rest) {
    return (root_ / "sub").string() + "/" + std::string(rest);
  }
};

TEST_F(FilesRaceTest, ListNeverShowsTheOutsideFolder) {
  Race([&](int i) {
    Outcome o = Run("fs.list", {{"path", (root_ / "sub").string()}, {"recursive", i % 2 == 1}});
    if (!o.failed()) {
      EXPECT_THAT(o.result.output, Not(HasSubstr("outside-only")));
    } else {
      EXPECT_TRUE(security::IsSecurityError(*o.error)) << o.error->message();
    }
  });
}

TEST_F(FilesRaceTest, ReadNeverReturnsAnOutsideFile) {
  Race([&](int) {
    Outcome o = Run("fs.read", {{"path", sub("secret.txt")}});
    if (!o.failed()) {
      EXPECT_EQ(o.result.output, "inside");
    }
  });
  EXPECT_EQ(OutsideNames(), kOutside);
}

TEST_F(FilesRaceTest, WriteIntoANewFolderNeverCreatesOutside) {
  Race([&](int i) {
    (void)Run("fs.write", {{"path", sub("new" + std::to_string(i) + "/f.txt")}, {"content", "x"}});
  });
  EXPECT_EQ(OutsideNames(), kOutside);
  EXPECT_EQ(ReadAll(outside_ / "secret.txt"), "OUTSIDE");
}

TEST_F(FilesRaceTest, MkdirNeverCreatesOutside) {
  Race([&](int i) {
    (void)Run("fs.mkdir", {{"path", sub("made" + std::to_string(i) + "/deep")}});
  });
  EXPECT_EQ(OutsideNames(), kOutside);
}

TEST_F(FilesRaceTest, MoveNeverPullsInNorPushesOut) {
  for (int i = 0; i < kRounds; ++i) WriteFile(root_ / ("push" + std::to_string(i)), "pushed");
  Race([&](int i) {
    const std::string n = std::to_string(i);
    // Only the outside folder has "outside-only.txt": any success pulled it in.
    Outcome in = Run("fs.move", {{"path", sub("outside-only.txt")},
                                 {"dest", (root_ / ("pulled" + n)).string()}});
    EXPECT_TRUE(in.failed());
    (void)Run("fs.move", {{"path", (root_ / ("push" + n)).string()}, {"dest", sub("push" + n)}});
  });
  EXPECT_EQ(OutsideNames(), kOutside);
}

TEST_F(FilesRaceTest, DeleteNeverTakesAnOutsideItem) {
  Race([&](int) {
    Outcome o = Run("fs.delete", {{"path", sub("outside-only.txt")}});
    EXPECT_TRUE(o.failed());
  });
  EXPECT_EQ(OutsideNames(), kOutside);
  EXPECT_FALSE(fs::exists(env_.trash_dir) && !fs::is_empty(env_.trash_dir));
}

// The data folder, however it is named or reached, and the folders that hold it.
class DataFolderTest : public FilesTest {
 protected:
  // Fills a data folder with what the database and the vault keep there.
  void Populate(const fs::path& dir) {
    WriteFile(dir / "vault.key", "KEY");
    WriteFile(dir / "vault.key.unreadable-1", "OLDKEY");
    WriteFile(dir / "ardun.db", "DB");
    WriteFile(dir / "ardun.db-wal", "WAL");
    WriteFile(dir / "notes.txt", "mine");
  }

  void ExpectRefused(const std::string& tool, const Json& args) {
    SCOPED_TRACE(tool + " " + args.dump());
    Outcome o = Run(tool, args);
    ASSERT_TRUE(o.failed());
    EXPECT_TRUE(security::IsSecurityError(*o.error)) << o.error->message();
  }
};

TEST_F(DataFolderTest, DataFolderAndItsAncestorsAreNeverMovedOrDeleted) {
  // Named by ARDUN_DATA_DIR, and found by the configuration folder's rule.
  struct Style {
    std::string name;
    fs::path data;
  };
  const Style styles[] = {
      {"ARDUN_DATA_DIR", root_ / "nest" / "appdata"},
      {"XDG_CONFIG_HOME", root_ / "cfg" / std::string(platform::AppName())},
  };
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  for (const auto& style : styles) {
    SCOPED_TRACE(style.name);
    if (style.name == "ARDUN_DATA_DIR") {
      setenv("ARDUN_DATA_DIR", style.data.c_str(), 1);
    } else {
      unsetenv("ARDUN_DATA_DIR");
      setenv("XDG_CONFIG_HOME", style.data.parent_path().c_str(), 1);
    }
    Populate(style.data);
    Rebuild();
    const std::string data = style.data.string();
    const std::string parent = style.data.parent_path().string();
    for (const std::string& item : {data, parent}) {
      ExpectRefused("fs.move", {{"path", item}, {"dest", (root_ / "stolen").string()}});
      ExpectRefused("fs.delete", {{"path", item}});
    }
    // Renamed in place, or moved into another folder.
    ExpectRefused("fs.move", {{"path", data}, {"dest", data + "-renamed"}});
    ExpectRefused("fs.move", {{"path", parent}, {"dest", (root_ / "other" / "x").string()}});
    for (const char* name : {"vault.key", "vault.key.unreadable-1", "ardun.db", "ardun.db-wal"}) {
      ExpectRefused("fs.read", {{"path", data + "/" + name}});
      ExpectRefused("fs.move", {{"path", data + "/" + name}, {"dest", (root_ / "k").string()}});
      ExpectRefused("fs.delete", {{"path", data + "/" + name}});
    }
    EXPECT_EQ(ReadAll(style.data / "vault.key"), "KEY");
    EXPECT_EQ(ReadAll(style.data / "ardun.db"), "DB");
    EXPECT_FALSE(fs::exists(root_ / "stolen"));
    // The rest of the data folder is the user's to read.
    Outcome o = Run("fs.read", {{"path", data + "/notes.txt"}});
    ASSERT_FALSE(o.failed()) << o.error->message();
    EXPECT_EQ(o.result.output, "mine");
  }
  if (old_xdg) {
    setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(DataFolderTest, ARenamedDataFolderIsStillRecognised) {
  const fs::path data = root_ / "nest" / "appdata";
  setenv("ARDUN_DATA_DIR", data.c_str(), 1);
  Populate(data);
  Rebuild();
  // Renamed behind the tools' back (by another program): neither its name nor
  // ARDUN_DATA_DIR points at it any more.
  const fs::path renamed = root_ / "nest" / "plain";
  fs::rename(data, renamed);
  const std::string r = renamed.string();
  ExpectRefused("fs.read", {{"path", r + "/vault.key"}});
  ExpectRefused("fs.read", {{"path", r + "/ardun.db-wal"}});
  ExpectRefused("fs.write", {{"path", r + "/vault.key"}, {"content", "evil"}});
  ExpectRefused("fs.write", {{"path", r + "/ardun.db-shm"}, {"content", "evil"}});
  ExpectRefused("fs.move", {{"path", r}, {"dest", (root_ / "moved").string()}});
  ExpectRefused("fs.move",
                {{"path", (root_ / "nest").string()}, {"dest", (root_ / "n2").string()}});
  ExpectRefused("fs.move", {{"path", r + "/vault.key"}, {"dest", (root_ / "k").string()}});
  ExpectRefused("fs.move", {{"path", r + "/notes.txt"}, {"dest", r + "/vault.key.new"}});
  ExpectRefused("fs.mkdir", {{"path", r + "/ardun.db-journal"}});
  ExpectRefused("fs.delete", {{"path", r}});
  EXPECT_EQ(ReadAll(renamed / "vault.key"), "KEY");
  EXPECT_FALSE(fs::exists(renamed / "ardun.db-shm"));
  EXPECT_FALSE(fs::exists(renamed / "ardun.db-journal"));
  EXPECT_FALSE(fs::exists(renamed / "vault.key.new"));
  EXPECT_FALSE(fs::exists(env_.trash_dir) && !fs::is_empty(env_.trash_dir));
}

TEST_F(DataFolderTest, HardLinksToProtectedFilesAreNeitherReadNorWritten) {
  // The data folder the core hands over as the Trash's parent, outside every root.
  const fs::path data = fs::path(env_.trash_dir).parent_path();
  Populate(data);
  Rebuild();
  struct Link {
    std::string target, name;
  } links[] = {
      {"vault.key", "innocent.txt"}, {"vault.key.unreadable-1", "old.txt"}, {"ardun.db", "db.txt"}};
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(link((data / l.target).c_str(), (root_ / l.name).c_str()), 0);
    const std::string p = (root_ / l.name).string();
    ExpectRefused("fs.read", {{"path", p}});
    ExpectRefused("fs.write", {{"path", p}, {"content", "evil"}});
    ExpectRefused("fs.write", {{"path", p}, {"content", "evil"}, {"append", true}});
  }
  EXPECT_EQ(ReadAll(data / "vault.key"), "KEY");
  EXPECT_EQ(ReadAll(data / "vault.key.unreadable-1"), "OLDKEY");
  EXPECT_EQ(ReadAll(data / "ardun.db"), "DB");
}

// A hard link inside an allowed folder to a file outside (a private key) is
// neither read nor written, by any of its names; once the file has one name
// again it is an ordinary file.
TEST_F(FilesTest, FilesWithOtherHardLinksAreNeitherReadNorWritten) {
  WriteFile(outside_ / ".ssh" / "id_rsa", "-----BEGIN PRIVATE KEY-----");
  ASSERT_EQ(link((outside_ / ".ssh" / "id_rsa").c_str(), (root_ / "notes.txt").c_str()), 0);
  const std::string p = (root_ / "notes.txt").string();
  const std::string refusal =
      "security: path_linked: " + p +
      " has other hard links, which may lie outside the allowed folders; copy the file to read "
      "or change it here";
  for (Json args : {Json{{"path", p}}}) {
    Outcome o = Run("fs.read", args);
    ASSERT_TRUE(o.failed());
    EXPECT_EQ(o.error->message(), refusal);
    EXPECT_TRUE(o.result.output.empty());
  }
  for (Json args : {Json{{"path", p}, {"content", "evil"}},
                    Json{{"path", p}, {"content", "evil"}, {"append", true}}}) {
    Outcome o = Run("fs.write", args);
    ASSERT_TRUE(o.failed());
    EXPECT_EQ(o.error->message(), refusal);
  }
  EXPECT_EQ(ReadAll(outside_ / ".ssh" / "id_rsa"), "-----BEGIN PRIVATE KEY-----");

  fs::remove(outside_ / ".ssh" / "id_rsa");
  EXPECT_EQ(Run("fs.read", {{"path", p}}).result.output, "-----BEGIN PRIVATE KEY-----");
  ASSERT_FALSE(Run("fs.write", {{"path", p}, {"content", "mine"}}).failed());
  EXPECT_EQ(ReadAll(p), "mine");
}

}  // namespace
}  // namespace ardun::tools

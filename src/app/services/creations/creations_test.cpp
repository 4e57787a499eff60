/*
 * Exercises the creations functions on a real file system: derived names, file modes, the exact
 * index text, removal, damaged input, failed writes and concurrent use. Each fixture test gets its
 * own temporary root and works in a folder two levels below it, which does not exist until a store
 * or the test itself makes it. No test moves the fake clock on, so stores share one second and
 * their ids differ only in the random part. The fixture also collects what the callback receives,
 * which shows whether and in what order it ran.
 */
#include "app/services/creations/creations.h"
#include "base/temp_dir_test_util.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace ardun::app {
namespace {

namespace fs = std::filesystem;

using testutil::ReadFile;

// Keeps only the permission bits, so the result compares directly with an octal mode.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class CreationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
    char tmpl[] = "/tmp/creations_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data/creations";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The prompt is made from the title but differs from it, so swapped fields would show. The media
  // type is recorded as given, while the extension is derived from it.
  Result<Creation> Store(std::string title, std::string bytes = "data",
                         std::string mime = "image/png") {
    return storeCreation(dir_, clock_, "image", title, "prompt: " + title, mime, extFor(mime),
                         "model-x", CreationContent{std::move(bytes), ""},
                         [this](const Creation& c) { stored_.push_back(c); });
  }
  std::string Index() { return ReadFile(dir_ + "/creations.json"); }

  // The fraction ends in zeros on purpose for the checks below: it is expected in text as .12345,
  // and reading it back has to restore 123450000 nanoseconds.
  FakeClock clock_{Clock::TimePoint(std::chrono::nanoseconds(1767225600123450000))};
  std::string root_, dir_;
  std::vector<Creation> stored_;
};

TEST(CreationNames, SlugExtensionAndTitle) {
  // Letters outside a-z are dropped, not replaced by a plain one: "Café" gives "caf" and "Été"
  // leaves only "t". In the case with groups of four, the 40-byte cut falls right after the eighth
  // hyphen (8 × 5 = 40), so the second trim leaves 39 bytes.
  struct SlugCase {
    std::string title, want;
  } slugs[] = {
      {"Café au lait 😀 — Été, 2026!", "caf-au-lait-t-2026"},
      {"Привет мир", "creation"},
      {"", "creation"},
      {"../../etc/passwd", "etc-passwd"},
      {"abcd efgh ijkl mnop qrst uvwx yzab cdef ghij klmn opqr stuv",
       "abcd-efgh-ijkl-mnop-qrst-uvwx-yzab-cdef"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"--Hello__World--", "hello-world"},
  };
  for (const auto& c : slugs) {
    std::string s = slug(c.title);
    EXPECT_EQ(s, c.want) << c.title;
    EXPECT_LE(s.size(), 40u);
    EXPECT_FALSE(s.starts_with("-") || s.ends_with("-")) << s;
  }
  struct ExtCase {
    std::string mime, want;
  } exts[] = {{"IMAGE/JPEG", ".jpg"},  {"image/jpg", ".jpg"}, {"image/png", ".png"},
              {"image/webp", ".webp"}, {"video/mp4", ".mp4"}, {"video/webm", ".webm"},
              {"image/gif", ".bin"},   {"", ".bin"}};
  for (const auto& c : exts) EXPECT_EQ(extFor(c.mime), c.want) << c.mime;

  // The no-break space and U+2003 count as white space just like the tab and new line, and a mixed
  // run still becomes one space.
  EXPECT_EQ(titleFrom("  a\n\tcat \u00a0 on\u2003a mat "), "a cat on a mat");
  std::string long_words;
  // 40 words with 39 spaces between them make 79 characters, enough to pass the limit of 60.
  for (int i = 0; i < 40; ++i) long_words += "é ";
  // 60 characters: 30 of them "é" (two bytes each) and 30 spaces, the last one kept.
  EXPECT_EQ(titleFrom(long_words).size(), 30u * 2 + 30u);
}

TEST_F(CreationsTest, StoreWritesFileAndIndexNewestFirst) {
  auto a = Store("First <one> & more");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = Store("Second", "bytes-two", "IMAGE/JPEG");
  ASSERT_TRUE(b.has_value()) << b.error().message();

  // Same second, different random parts.
  EXPECT_NE(a->id, b->id);
  // The first 15 characters are the date, a hyphen and the time: 8 + 1 + 6.
  EXPECT_EQ(a->id.substr(0, 15), b->id.substr(0, 15));
  EXPECT_TRUE(RE2::FullMatch(a->id, R"(\d{8}-\d{6}-[0-9a-f]{8})")) << a->id;
  EXPECT_EQ(b->file, b->id + "-second.jpg");
  EXPECT_EQ(b->size, 9);
  // The text carries the machine's local offset, so this round trip must give the clock's instant
  // in whatever zone the test runs.
  EXPECT_EQ(createdNanos(a->created), 1767225600123450000);
  EXPECT_TRUE(
      RE2::FullMatch(a->created, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.12345(Z|[+-]\d\d:\d\d))"))
      << a->created;

  EXPECT_EQ(ReadFile(dir_ + "/" + b->file), "bytes-two");
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(dir_ + "/" + b->file), 0600u);
  EXPECT_EQ(Mode(dir_ + "/creations.json"), 0600u);
  // The index is newest first, while the callback list grows in call order, so the two
  // expectations are reversed.
  EXPECT_EQ(loadCreations(dir_), (std::vector<Creation>{*b, *a}));
  EXPECT_EQ(stored_, (std::vector<Creation>{*a, *b}));

  // One space per level, HTML characters escaped, no final new line.
  std::string want = "[\n {\n  \"id\": \"" + b->id +
                     "\",\n  \"kind\": \"image\",\n  \"title\": \"Second\",\n"
                     "  \"prompt\": \"prompt: Second\",\n  \"file\": \"" +
                     b->file +
                     "\",\n  \"mime\": \"IMAGE/JPEG\",\n  \"size\": 9,\n"
                     "  \"model\": \"model-x\",\n  \"created\": \"" +
                     b->created + "\"\n },\n {\n  \"id\": \"" + a->id +
                     "\",\n  \"kind\": \"image\",\n"
                     "  \"title\": \"First \\u003cone\\u003e \\u0026 more\",\n";
  // The comparison stops after the older record's title; the next check covers how the text ends.
  EXPECT_EQ(Index().substr(0, want.size()), want);
  EXPECT_TRUE(Index().ends_with("\"\n }\n]"));
}

TEST_F(CreationsTest, RemoveKeepsOrderAndEndsWithAnEmptyArray) {
  auto a = Store("a");
  auto b = Store("b");
  auto c = Store("c");
  ASSERT_TRUE(a && b && c);
  // Taking the middle one of three shows that both neighbours stay and keep their order.
  ASSERT_TRUE(removeCreation(dir_, b->id).has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/" + b->file));
  EXPECT_EQ(loadCreations(dir_), (std::vector<Creation>{*c, *a}));

  // A file already gone does not stop the record's removal.
  fs::remove(dir_ + "/" + a->file);
  ASSERT_TRUE(removeCreation(dir_, a->id).has_value());
  ASSERT_TRUE(removeCreation(dir_, c->id).has_value());
  // Removing the last record writes an empty array; the index file itself stays.
  EXPECT_EQ(Index(), "[]");

  auto again = removeCreation(dir_, c->id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsNotFound(again.error()));
  EXPECT_TRUE(IsNotFound(creationPath(dir_, "nope").error()));
}

TEST_F(CreationsTest, RecordedFileNamesNeverLeaveTheFolder) {
  fs::create_directories(dir_);
  std::vector<Creation> list;
  // These records go straight through saveCreations, because storeCreation builds its file names
  // itself and would not produce such ones.
  for (std::string file : {"../../outside.png", "sub/dir/pic.png", "/etc/passwd", "..", "a/"}) {
    Creation c;
    c.id = "id-" + std::to_string(list.size());
    c.file = file;
    list.push_back(c);
  }
  ASSERT_TRUE(saveCreations(dir_, list).has_value());
  struct Case {
    std::string id, want;  // "" means not found
  } cases[] = {{"id-0", dir_ + "/outside.png"},
               {"id-1", dir_ + "/pic.png"},
               {"id-2", dir_ + "/passwd"},
               {"id-3", ""},
               {"id-4", dir_ + "/a"}};
  // None of these files exist, which does not matter: creationPath works from the recorded name
  // only.
  for (const auto& c : cases) {
    auto p = creationPath(dir_, c.id);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value()) << c.id;
      EXPECT_TRUE(IsNotFound(p.error()));
    } else {
      ASSERT_TRUE(p.has_value()) << c.id;
      EXPECT_EQ(p->first, c.want);
    }
  }
  // Removing ".." deletes nothing outside, and the record goes.
  ASSERT_TRUE(removeCreation(dir_, "id-3").has_value());
  // Seen from the creations folder, ".." is this data folder, so it must still be there.
  EXPECT_TRUE(fs::exists(root_ + "/data"));
  EXPECT_EQ(loadCreations(dir_).size(), 4u);
}

TEST_F(CreationsTest, DamagedIndexReadsEmptyAndIsReplaced) {
  fs::create_directories(dir_);
  for (std::string bad : {"{not json", "{\"id\": 1}", "[{\"size\": \"big\"}]"}) {
    // Opening the stream truncates the former text, and the temporary closes at the end of the
    // statement, so the load below sees the complete new content.
    std::ofstream(dir_ + "/creations.json") << bad;
    // The three texts fail in different ways: one does not parse, one is an object instead of an
    // array, and one has text where a number belongs, which surfaces as an exception.
    EXPECT_TRUE(loadCreations(dir_).empty()) << bad;
  }
  // The damaged index reads as empty, so the store goes through and its record is the only one
  // afterwards.
  auto a = Store("fresh");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(loadCreations(dir_), std::vector<Creation>{*a});
}

TEST_F(CreationsTest, FailedIndexWriteKeepsTheFileAndSendsNoEvent) {
  // A file cannot be renamed over a directory, so the index write fails, but only after the
  // creation's own file has been written.
  fs::create_directories(dir_ + "/creations.json/blocker");
  auto a = Store("kept");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(stored_.empty());
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    // Counting by extension leaves out the directory that stands in the index's place.
    if (e.path().extension() == ".png") ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(CreationsTest, DownloadedFileIsMovedIntoPlace) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/.download-1") << "VIDEO";
  // The nullptr makes an empty std::function, which storeCreation must test before calling.
  auto v = storeCreation(dir_, clock_, "video", "Waves", "waves", "video/mp4", ".mp4", "m",
                         CreationContent{"", dir_ + "/.download-1"}, nullptr);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // For a moved file the size is read from disk after the rename; "VIDEO" is 5 bytes.
  EXPECT_EQ(v->size, 5);
  EXPECT_FALSE(fs::exists(dir_ + "/.download-1"));
  EXPECT_EQ(ReadFile(dir_ + "/" + v->file), "VIDEO");

  // A file from elsewhere is refused and removed.
  std::ofstream(root_ + "/.download-2") << "X";
  auto w = storeCreation(dir_, clock_, "video", "Waves", "waves", "video/mp4", ".mp4", "m",
                         CreationContent{"", root_ + "/.download-2"}, nullptr);
  ASSERT_FALSE(w.has_value());
  EXPECT_FALSE(fs::exists(root_ + "/.download-2"));
  // The refusal comes before the index is loaded, so only the first record is there.
  EXPECT_EQ(loadCreations(dir_).size(), 1u);
}

TEST_F(CreationsTest, ConcurrentStoresAndRemovesLoseNothingAndNeverTearTheIndex) {
  // Gives the reader an index to parse from its first round on.
  ASSERT_TRUE(Store("seed").has_value());
  stored_.clear();
  constexpr int kThreads = 6, kEach = 12;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Reads the raw text, because loadCreations would turn a damaged index into an empty list
      // and hide the damage.
      std::string raw = Index();
      auto parsed = json::Parse(raw);
      if (!parsed || !parsed->is_array()) ++torn;
    }
  });
  std::vector<std::thread> workers;
  std::vector<std::vector<std::string>> kept(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop goes on changing it while the threads run. Each thread
    // appends only to its own kept[t], and the outer vector already has its final size, so this
    // needs no lock.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto c = storeCreation(dir_, clock_, "image", "t" + std::to_string(t), "p", "image/png",
                               ".png", "m", CreationContent{"x", ""}, nullptr);
        if (!c) {
          ++failures;
          continue;
        }
        // Every other one is removed again by its own thread.
        if (i % 2 == 1) {
          if (!removeCreation(dir_, c->id)) ++failures;
        } else {
          kept[t].push_back(c->id);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so the reader runs alongside all their writes.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);

  std::set<std::string> want;
  for (const auto& ids : kept) want.insert(ids.begin(), ids.end());
  std::set<std::string> got;
  for (const Creation& c : loadCreations(dir_)) {
    // The seed was not made by a worker and is missing from `want`, so it is left out here too.
    if (c.title != "seed") got.insert(c.id);
    EXPECT_TRUE(fs::exists(dir_ + "/" + c.file)) << c.file;
  }
  EXPECT_EQ(got, want);
  int pngs = 0;
  for (const auto& e : fs::directory_iterator(dir_)) pngs += e.path().extension() == ".png";
  // Half of the 6 × 12 stores are kept, which is 36, and the seed makes 37. A higher count would
  // mean that a removal left its file behind.
  EXPECT_EQ(pngs, kThreads * kEach / 2 + 1);
}

}  // namespace
}  // namespace ardun::app

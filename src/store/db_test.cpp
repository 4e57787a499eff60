/*
 * Checks the database wrapper, the id generator and the whole-file writers against real files in
 * temporary folders. Tests on the `DBTest` fixture start from a freshly opened database with a
 * hand-driven clock, so stored times can be compared exactly. The others open their own handles or
 * call the free functions directly. Several tests plant stale temporary files or wide permissions
 * first, then inspect the folder afterwards, because correct file contents alone would not show
 * leftovers or wrong rights.
 */
#include "base/temp_dir_test_util.h"
#include "store/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/utf8.h"
#include "store/files.h"

namespace ardun::store {
namespace {

namespace fs = std::filesystem;

using TempDir = ardun::testutil::TempDir;

// `SetUp` runs before each test, so no rows or clock movement carry over from one test to the
// next.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The `data` folder does not exist yet, so each fixture test also relies on `Open` creating
    // it.
    auto db = DB::Open(dir_ / "data/ardun.db", clock_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  TempDir dir_;
  FakeClock clock_;
  // Declared last and therefore destroyed first, while the folder and clock handed to `Open` still
  // exist.
  std::unique_ptr<DB> db_;
};

TEST_F(DBTest, OpenCreatesPrivateFolderAndFileInWalMode) {
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "data/ardun.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db_->QueryRow("PRAGMA journal_mode")->Text(0), "wal");
  EXPECT_EQ(db_->QueryRow("PRAGMA foreign_keys")->Int(0), 1);
  EXPECT_EQ(db_->QueryRow("PRAGMA secure_delete")->Int(0), 1);
}

// In an SQLite URI filename `?` starts the parameters and `#` the fragment. Taken literally as a
// URI, this path would lose its tail and pick up `mode=ro`; the write and the existence check
// together show that neither happens.
TEST(DBOpenTest, QuestionMarkAndHashInTheFolderNameDoNotChangeWhatIsOpened) {
  TempDir dir;
  std::string path = dir / "odd?mode=ro#x/ardun.db";
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->PutJSON("k", 1));
  EXPECT_TRUE(fs::exists(path));
}

// SQLite cannot use WAL for an in-memory database, so the journal mode stays "memory". The key
// written through `a` must be missing in `b`, and no file named after the special path may appear
// in the working folder.
TEST(DBOpenTest, MemoryDatabaseWorksWithoutWalAndIsPrivatePerHandle) {
  auto a = DB::Open(":memory:");
  auto b = DB::Open(":memory:");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->PutJSON("k", "a"));
  Json v;
  EXPECT_TRUE(IsNotFound((*b)->GetJSON("k", v).error()));
  EXPECT_EQ((*a)->QueryRow("PRAGMA journal_mode")->Text(0), "memory");
  EXPECT_FALSE(fs::exists(":memory:-wal"));
}

// The target starts with content of its own, so a read that cleared it before finding the key
// missing would be noticed.
TEST_F(DBTest, GetJSONOfMissingKeyIsNotFoundAndLeavesTargetUnchanged) {
  Json target = {{"keep", true}};
  auto s = db_->GetJSON("never.written", target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "not found");
  EXPECT_TRUE(IsNotFound(s.error()));
  EXPECT_EQ(target, (Json{{"keep", true}}));
}

TEST_F(DBTest, PutJSONUpsertsOneRowWithTheSecondValueAndTime) {
  ASSERT_TRUE(db_->PutJSON("settings.v1", {{"a", 1}}));
  // Moving the clock between the writes gives them different times; without it a stale `updated`
  // value would pass the comparison below.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(db_->PutJSON("settings.v1", {{"a", 2}}));
  auto rows = db_->Query("SELECT v, updated FROM kv WHERE k='settings.v1'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), R"({"a":2})");
  EXPECT_EQ((*rows)[0].Int(1), clock_.UnixMillis());
  Json got;
  ASSERT_TRUE(db_->GetJSON("settings.v1", got));
  EXPECT_EQ(got["a"], 2);
}

// The defaults differ from what the test stores, which shows whether a member came from the JSON
// or was left alone.
struct Rec {
  std::string name = "d";
  int n = 1;
};
void from_json(const Json& j, Rec& r) {
  json::GetTo(j, "name", r.name);
  json::GetTo(j, "n", r.n);
}

// Decoding merges into the record: the stored object has only `n`, so `name` keeps "d" while `n`
// goes from 1 to 5. A member of the wrong type is an error, not a skipped field.
TEST_F(DBTest, GetJSONDecodesOverAnExistingRecord) {
  ASSERT_TRUE(db_->PutJSON("rec", Json{{"n", 5}}));
  Rec r;
  ASSERT_TRUE(db_->GetJSON("rec", r));
  EXPECT_EQ(r.name, "d");
  EXPECT_EQ(r.n, 5);
  ASSERT_TRUE(db_->PutJSON("rec", Json{{"n", "five"}}));
  EXPECT_FALSE(db_->GetJSON("rec", r));
}

TEST_F(DBTest, DeleteKeyOfAbsentKeySucceeds) {
  EXPECT_TRUE(db_->DeleteKey("nothing"));
  ASSERT_TRUE(db_->PutJSON("x", 1));
  EXPECT_TRUE(db_->DeleteKey("x"));
  Json v;
  EXPECT_FALSE(db_->GetJSON("x", v));
}

// The limit applies to bytes and the ellipsis comes on top of it. The straddling text has 1999 + 3
// = 2002 bytes, so cutting at 2000 would split the last character; the cut moves back to 1999
// instead. Exactly 2000 bytes stay unmarked. Rows come back newest first, so index 2 is the first
// one written.
TEST_F(DBTest, AuditDetailIsCutAt2000BytesOnACharacterBoundary) {
  std::string exact(2000, 'a');
  std::string over(2001, 'b');
  // 1999 ASCII bytes then a 3-byte character straddling the limit.
  std::string straddle = std::string(1999, 'c') + "\xE2\x82\xAC";
  db_->Audit("user", "a", exact, "ok");
  db_->Audit("user", "b", over, "ok");
  db_->Audit("user", "c", straddle, "ok");
  auto rows = db_->RecentAudit(3);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].detail, exact);
  EXPECT_EQ((*rows)[1].detail, std::string(2000, 'b') + "…");
  EXPECT_EQ((*rows)[0].detail, std::string(1999, 'c') + "…");
  EXPECT_TRUE(utf8::Valid((*rows)[0].detail));
  EXPECT_EQ((*rows)[0].ts, clock_.UnixMillis());
}

TEST_F(DBTest, RecentAuditLimitsAndOrder) {
  // 1100 rows exceed both the fallback of 200 and the maximum of 1000, so each limit is seen to
  // cut. One transaction spares a commit per row.
  ASSERT_TRUE(db_->Transaction([&](Tx& tx) -> Status {
    for (int i = 0; i < 1100; ++i) {
      TRY(tx.Exec("INSERT INTO audit(ts,actor,action,detail,outcome) VALUES(?,?,?,?,?)",
                  {i, "system", "n" + std::to_string(i), nullptr, "ok"}));
    }
    return Ok();
  }));
  // A limit outside 1 to 1000 falls back to 200 rather than being clamped: 1001 yields 200 rows,
  // not 1000.
  for (int bad : {0, -3, 1001}) {
    auto rows = db_->RecentAudit(bad);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 200u) << bad;
  }
  auto all = db_->RecentAudit(1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().action, "n1099");
  EXPECT_EQ(all->front().detail, "");  // NULL reads as empty
  EXPECT_GT(all->front().id, (*all)[1].id);
}

// The error quotes only the first 60 bytes of the failing statement, hence the overlong SQL. There
// is no rollback across the list: `first_t` remains usable, while `third_t` was never created.
TEST_F(DBTest, ExecAllStopsAtTheFirstFailureAndNamesTheStatement) {
  std::string second =
      "CREATE TABLE broken (this is not valid sql at all, and it is longer than sixty characters)";
  auto s = db_->ExecAll({"CREATE TABLE first_t (a)", second, "CREATE TABLE third_t (a)"});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(" (in " + second.substr(0, 60) + ")"), std::string::npos)
      << s.error().message();
  EXPECT_TRUE(db_->Exec("INSERT INTO first_t VALUES (1)"));
  EXPECT_FALSE(db_->Exec("INSERT INTO third_t VALUES (1)"));
}

TEST_F(DBTest, TransactionRollsBackAFailedBody) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (a INTEGER)"));
  auto s = db_->Transaction([](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO t VALUES (1)"));
    return Error("stop");
  });
  EXPECT_EQ(s.error().message(), "stop");
  // An aggregate yields a row even for an empty table, so this reads 0, whereas the plain select
  // below has no row and reports not found.
  EXPECT_EQ(db_->QueryRow("SELECT count(*) FROM t")->Int(0), 0);
  EXPECT_TRUE(IsNotFound(db_->QueryRow("SELECT a FROM t").error()));
}

TEST_F(DBTest, CancelledContextInterruptsALongStatement) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // An endless recursive query; only the interrupt can stop it.
  auto r = db_->Query(ctx,
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                      "SELECT count(*) FROM c");
  // Joined before the assertions, because a failed `ASSERT` returns at once and destroying a
  // joinable thread terminates the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().message();
  // The connection stays usable.
  EXPECT_TRUE(db_->QueryRow("SELECT 1"));
}

TEST_F(DBTest, CallsAfterCloseFail) {
  db_->Close();
  auto r = db_->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is closed");
  Json v;
  EXPECT_FALSE(db_->GetJSON("k", v));
  db_->Audit("a", "b", "c", "d");  // silently dropped
  // Closing twice must be harmless; the test passes by getting through this call.
  db_->Close();
}

TEST_F(DBTest, IntegrityCheckAndSnapshotWithAStaleTemporaryFile) {
  EXPECT_TRUE(db_->IntegrityCheck());
  ASSERT_TRUE(db_->PutJSON("k", "v"));
  std::string target = dir_ / "snap/copy.db";
  fs::create_directories(dir_ / "snap");
  std::ofstream(target + ".tmp") << "stale";
  std::ofstream(target) << "an older snapshot, readable by all";
  fs::permissions(target, fs::perms(0644));
  const mode_t old_mask = ::umask(022);  // the usual mask, under which SQLite would make 0644
  // The result is kept and asserted only after the mask is restored, since an early return would
  // leave the changed mask to the tests that follow.
  Status snap = db_->SnapshotTo(target);
  ::umask(old_mask);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto copy = DB::Open(target);
  ASSERT_TRUE(copy);
  EXPECT_TRUE((*copy)->IntegrityCheck());
  Json v;
  ASSERT_TRUE((*copy)->GetJSON("k", v));
  EXPECT_EQ(v, "v");
}

// An id is the prefix, an underscore, 16 hex digits of nanoseconds, another underscore, the
// counter and 8 more hex digits. The first 19 characters are thus 2 + 16 + 1, and the slice
// between them and the last 8 is the counter, which rises by one per call.
TEST(NewIDTest, FormatAndCounter) {
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));
  std::string a = NewID("n", clock);
  std::string b = NewID("n", clock);
  // Same nanosecond: the counter part differs.
  ASSERT_EQ(a.substr(0, 19), "n_18867251edfa0000_");
  ASSERT_EQ(b.substr(0, 19), "n_18867251edfa0000_");
  EXPECT_NE(a, b);
  std::string ca = a.substr(19, a.size() - 19 - 8), cb = b.substr(19, b.size() - 19 - 8);
  EXPECT_EQ(std::stoull(cb, nullptr, 16), std::stoull(ca, nullptr, 16) + 1);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 19), std::string::npos);
}

TEST(NewIDTest, ConcurrentCallersNeverRepeat) {
  // Sized up front so that each thread appends only to its own inner vector and needs no lock. The
  // set drops duplicates, so 4 × 2000 ids must still count 8000.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) got[t].push_back(NewID("r"));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(FilesTest, WriteToDiskReplacesAtomicallyAndRefusesRelativePaths) {
  TempDir dir;
  std::string path = dir / "a/b/out.txt";
  ASSERT_TRUE(WriteToDisk(path, "one"));
  ASSERT_TRUE(WriteToDisk(path, "two"));
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& e : fs::directory_iterator(dir / "a/b")) EXPECT_EQ(e.path().filename(), "out.txt");
  EXPECT_EQ(WriteToDisk("relative/x", "x").error().message(), "path must be absolute");
  // The explicit length keeps the NUL byte inside the string. Built from the literal alone it
  // would end at `/tmp/a`, a valid absolute path, and the check would not be reached.
  EXPECT_EQ(WriteToDisk(std::string("/tmp/a\0b", 8), "x").error().message(),
            "path must be absolute");
  // A target that is a folder fails and leaves no temporary file.
  fs::create_directories(dir / "a/dirtarget");
  // The temporary file is already written when the rename onto a folder fails, so this exercises
  // the cleanup after a late error.
  EXPECT_FALSE(WriteToDisk(dir / "a/dirtarget", "x"));
  for (auto& e : fs::directory_iterator(dir / "a"))
    EXPECT_EQ(e.path().filename().string().rfind(".ardun-tmp-", 0), std::string::npos);
}

TEST(FilesTest, AtomicWriteGoesThroughDotTmp) {
  TempDir dir;
  std::string path = dir / "creations.json";
  // A leftover temporary file with wider rights is replaced, not reused.
  std::ofstream(path + ".tmp") << "stale and readable by all";
  fs::permissions(path + ".tmp", fs::perms(0644));
  ASSERT_TRUE(atomicWrite(path, "[]"));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode given to `open` counts only when a file is created, so truncating the 0644 leftover
  // would have kept its rights.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "[]");
}

TEST(FilesTest, TempNamesAreOursOnly) {
  EXPECT_TRUE(IsTempName(".ardun-tmp-0123456789abcdef"));
  EXPECT_TRUE(IsTempName(std::string(kTempPrefix) + "a"));
  // Each name breaks one part of the rule: no digits, upper-case letters, a slash, no leading dot,
  // an unrelated name, text before the prefix, or a suffix after the digits.
  for (const char* other : {".ardun-tmp-", ".ardun-tmp-XYZ", ".ardun-tmp-12/x", "ardun-tmp-12",
                            "vault.key", "x.ardun-tmp-12", ".ardun-tmp-12.bak"}) {
    EXPECT_FALSE(IsTempName(other)) << other;
  }
}

TEST(FilesTest, RemoveStaleTempsTakesOnlyOurLeftovers) {
  TempDir dir;
  const std::string stale = dir / ".ardun-tmp-00112233aabbccdd";
  std::ofstream(stale) << "raw key bytes";
  std::ofstream(dir / ".ardun-tmp-ff") << "";
  fs::create_symlink(dir / "elsewhere", dir / ".ardun-tmp-0a");  // dangling link
  fs::create_directories(dir / ".ardun-tmp-abcd");               // a folder is left alone
  std::ofstream(dir / "vault.key") << "k";
  std::ofstream(dir / ".ardun-tmp-notours") << "x";
  std::ofstream(dir / "export.json.tmp") << "x";
  // The three are the two regular files and the dangling link, which is found only because links
  // are not followed. `.ardun-tmp-notours` survives because `n` is not a hex digit.
  EXPECT_EQ(RemoveStaleTemps(dir.path()), 3);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".ardun-tmp-abcd", "vault.key", ".ardun-tmp-notours",
                                         "export.json.tmp"}));
  EXPECT_EQ(RemoveStaleTemps(dir / "missing"), 0);
  // A later write still works and leaves no temporary file of its own.
  ASSERT_TRUE(WriteToDisk(dir / "vault.key", "new"));
  EXPECT_EQ(RemoveStaleTemps(dir.path()), 0);
}

}  // namespace
}  // namespace ardun::store

// The duplicate finder's bound methods: the lock, the clamped minimum size,
// the shape of both answers, the batch limits and the audit rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/api_test_util.h"
#include "app/app_test_util.h"
#include "app/services/dedupe/dedupe.h"

namespace ardun::app {
namespace {

namespace fs = std::filesystem;

// Calls DedupeScan, DedupeRemove and OpenTrash by name against a temporary allowed folder and
// checks the JSON that comes back, the audit rows written and what is left on disk. The tests
// write files below files_, send a call through Call and read the Reply. Its error holds an
// outright refusal, such as a locked program, while a scan that ran into trouble or a rejected
// batch reports an "error" key inside the result. The setup allows files_ first and then binds the
// methods to a fresh API object, so a test that needs other folders patches the settings again.
class DedupeAPITest : public APIFixture {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Make();
    files_ = root_ + "/files";
    fs::create_directories(files_);
    // The path is pasted into the JSON text unescaped, so it must not contain quotes or
    // backslashes.
    ASSERT_TRUE(app_->Settings->Patch(R"({"allowedRoots":[")" + files_ + R"("]})"));
    api_ = std::make_unique<API>(*app_);
    // The method table is given a plain pointer to the API object, so api_ has to be created first
    // and must outlive it.
    table_ = std::make_unique<rpc::Methods<API>>(api_.get());
    RegisterAPI(*table_);
  }
  std::string Write(const std::string& rel, const std::string& bytes) {
    std::string path = files_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a scan or a move can look at it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Audit rows of `action`, newest first.
  std::vector<store::AuditEntry> Rows(const std::string& action) {
    std::vector<store::AuditEntry> out;
    for (auto& e : Audit(*app_->DB))
      if (e.action == action) out.push_back(e);
    return out;
  }
  // A scan answer with every key at its initial value for `roots` and `min`.
  static Json Initial(const std::vector<std::string>& roots, int64_t min) {
    // Tests compare whole answers with this object, so a key added to or dropped from the scan
    // answer fails them until it is changed here too. "note" and "error" are left out because they
    // appear only in some answers; the tests that expect them add them.
    return Json{{"groups", Json::array()},
                {"roots", roots},
                {"minSize", min},
                {"scanned", 0},
                {"candidates", 0},
                {"hashed", 0},
                {"groupsFound", 0},
                {"duplicates", 0},
                {"wasted", 0},
                {"truncated", false},
                {"skipped", 0}};
  }

  std::string files_;
};

TEST_F(DedupeAPITest, ScanShapesTheGroupsForThePage) {
  std::string a = Write("a/copy.bin", std::string(2000, 'd'));
  std::string b = Write("b/copy.bin", std::string(2000, 'd'));
  Write("c/other.bin", std::string(2000, 'e'));
  struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
  // Giving b the older time puts it ahead of a in the expected group, although a's path sorts
  // first.
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), old, 0), 0);
  Reply r = Call("DedupeScan", {100});
  ASSERT_EQ(r.error, "");
  // The call asked for 100, and dedupeMinSize raises anything from 1 to 1023 to 1024. The
  // 2000-byte files still pass that limit.
  Json want = Initial({files_}, 1024);
  want["groups"] =
      Json::array({Json{{"size", 2000},
                        {"waste", 2000},
                        {"files", Json::array({
                                      {{"path", b}, {"modTime", 1500000000}, {"size", 2000}},
                                  })}}});
  // The second file's time is whatever the file system gave it.
  want["groups"][0]["files"].push_back(
      {{"path", a}, {"modTime", r.result["groups"][0]["files"][1]["modTime"]}, {"size", 2000}});
  want["scanned"] = 3;
  // All three files are 2000 bytes long, so sharing a size makes each one a candidate, including
  // the one with different content.
  want["candidates"] = 3;
  want["hashed"] = 2;  // the lone other.bin is never read in full
  want["groupsFound"] = 1;
  want["duplicates"] = 1;
  // One copy of the pair counts as needed, so the waste is 2000 * (2 - 1) = 2000.
  want["wasted"] = 2000;
  want["note"] =
      "Only files inside your allowed folders are compared. A file that another program is "
      "writing is skipped for that scan.";
  EXPECT_EQ(r.result, want);
  // A scan that succeeds leaves no audit row.
  EXPECT_TRUE(Rows("dedupe-scan").empty());

  // The page's sizes are clamped before the scan and shown as used.
  for (auto [asked, used] :
       {std::pair<int64_t, int64_t>{0, 4096}, {-1, 4096}, {2147483648, 1073741824}}) {
    Reply c = Call("DedupeScan", {asked});
    EXPECT_EQ(c.result["minSize"], used) << asked;
    EXPECT_EQ(c.result["groupsFound"], 0) << asked;
  }
}

TEST_F(DedupeAPITest, ScanFailuresStayInTheAnswer) {
  ASSERT_TRUE(app_->Settings->Patch(R"({"allowedRoots":[]})"));
  Reply none = Call("DedupeScan", {0});
  // The call itself succeeds; the page finds the problem in the result's "error" key, next to the
  // other keys at their initial values.
  ASSERT_EQ(none.error, "");
  Json want = Initial({}, 4096);
  want["error"] =
      "No folders are allowed yet. Add Desktop, Documents or Downloads under Security → Access & "
      "permissions.";
  EXPECT_EQ(none.result, want);
  EXPECT_TRUE(Rows("dedupe-scan").empty());

  // Roots that exist when allowed but are gone by the scan: the scan's own
  // failure, written to the audit log.
  const std::string gone = root_ + "/gone", also = root_ + "/also";
  fs::create_directories(gone);
  fs::create_directories(also);
  ASSERT_TRUE(app_->Settings->Patch(R"({"allowedRoots":[")" + gone + R"(",")" + also + R"("]})"));
  // The expected audit detail is built from the paths as the settings hold them, not from the
  // strings passed in. Two folders are used so that the ", " between them is checked as well.
  std::vector<std::string> roots = app_->Settings->Get().allowed_roots;
  fs::remove_all(gone);
  fs::remove_all(also);
  Reply failed = Call("DedupeScan", {0});
  EXPECT_EQ(failed.result["error"], "none of those folders could be opened");
  auto rows = Rows("dedupe-scan");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "user");
  EXPECT_EQ(rows[0].detail, roots[0] + ", " + roots[1]);
  EXPECT_EQ(rows[0].outcome, "failed: none of those folders could be opened");
}

TEST_F(DedupeAPITest, RemoveMovesIntoTheTrashAndAudits) {
  std::string a = Write("a/x.txt", "12345");
  std::string b = Write("b/x.txt", "1234567");
  // The outer array is the argument list and the inner one its single argument, the paths. The
  // repeated a is dropped without a note, so two files move and 5 + 7 = 12 bytes are freed.
  Reply r = Call("DedupeRemove", Json::array({Json{a, b, a}}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result, (Json{{"moved", 2}, {"freed", 12}, {"notes", Json::array()}}));
  // The stamp comes from the fixture's clock, the same time the move has to use for these names to
  // match. Both files are called x.txt and share the stamp, so the second one gets "-2" before its
  // extension.
  const std::string stamp = trashStamp(clock_.Now());
  EXPECT_TRUE(fs::exists(dir_ + "/Trash/" + stamp + "_x.txt"));
  EXPECT_TRUE(fs::exists(dir_ + "/Trash/" + stamp + "_x-2.txt"));
  auto rows = Rows("dedupe-remove");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].detail, "2 file(s)");
  EXPECT_EQ(rows[0].outcome, "moved 12 bytes to the Ardun Trash");

  // Nothing moved: notes only, no audit row.
  Reply again = Call("DedupeRemove", Json::array({Json::array({a})}));
  EXPECT_EQ(again.result["moved"], 0);
  EXPECT_EQ(again.result["notes"], Json{"x.txt stayed: it is no longer there"});
  // The count is still 1, the row of the first removal.
  EXPECT_EQ(Rows("dedupe-remove").size(), 1u);
}

TEST_F(DedupeAPITest, RemoveRefusesWholeBatches) {
  std::string keep = Write("keep.txt", "k");
  Reply empty = Call("DedupeRemove", Json::array({Json::array()}));
  EXPECT_EQ(empty.result, (Json{{"moved", 0},
                                {"freed", 0},
                                {"notes", Json::array()},
                                {"error", "Nothing was picked, so nothing moved."}}));
  // One more than kDedupeBatch. The same path is repeated on purpose: the limit counts the paths
  // as sent, before repeats are dropped, otherwise this batch would shrink to one file and move
  // it.
  std::vector<std::string> many(501, keep);
  Reply big = Call("DedupeRemove", Json::array({Json(many)}));
  EXPECT_EQ(big.result["error"],
            "That is 501 files in one go. Move them in batches of 500 or fewer.");
  EXPECT_EQ(big.result["moved"], 0);
  EXPECT_TRUE(fs::exists(keep));
}

TEST_F(DedupeAPITest, LockedMethodsDoNothing) {
  std::string keep = Write("keep.txt", std::string(5000, 'k'));
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  // Asserted because the refusals below mean nothing unless the lock really took hold.
  ASSERT_TRUE(app_->Lock());
  // The refusal names no allowed folder.
  Reply scan = Call("DedupeScan", {0});
  EXPECT_EQ(scan.error, kLocked);
  EXPECT_EQ(scan.result, nullptr);
  Reply remove = Call("DedupeRemove", Json::array({Json::array({keep})}));
  EXPECT_EQ(remove.error, kLocked);
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_EQ(Call("OpenTrash").error, kLocked);
  // Neither the removal nor OpenTrash got as far as creating the folder, so the lock is checked
  // before any work on disk.
  EXPECT_FALSE(fs::exists(dir_ + "/Trash"));
}

TEST_F(DedupeAPITest, OpenTrashMakesThePrivateFolderFirst) {
  // The test options' desktop refuses to open anything.
  EXPECT_EQ(Call("OpenTrash").error, "no desktop in tests");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/Trash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ardun::app

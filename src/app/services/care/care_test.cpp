// Ardun Guard and Ardun Tune: ClamAV scans with a test-only signature file,
// the quarantine, the cleanable folders and the memory answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <cstring>

#include "app/api.h"
#include "app/app_test_util.h"
#include "app/services/care/antivirus.h"
#include "app/services/care/tune.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/temp_dir_test_util.h"
#include "platform/process.h"

namespace ardun::app {
namespace {

namespace fs = std::filesystem;

// The standard harmless antivirus test file.
const std::string kTestString =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The stream is a temporary, so the file is flushed and closed when the statement ends, and the
// next line can already read, scan or move it. Existing content is replaced.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
using testutil::ReadFile;
// `lstat` looks at the entry itself, so a link counts as existing even when its target is gone.
// The temporary-folder test needs this: its "link" outlives the file it points to.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One constant moment, 15:06:40 UTC on 15 June 2025. Every isolation made with it falls into the
// same second, which forces the names to collide.
std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::from_time_t(1750000000);
}

// Each test calls `MakeGuard` first: before that, `files_` is empty and `api_` is null. Passing a
// program path that does not exist gives an App whose antivirus is unavailable but whose
// quarantine works.
class GuardTest : public AppTest {
 protected:
  // An App whose allowed folder is root_/files and whose antivirus is ClamAV
  // run as `program` with a signature file matching only the test string.
  App& MakeGuard(const std::string& program) {
    files_ = root_ + "/files";
    fs::create_directories(files_);
    sigs_ = root_ + "/test.hsb";
    // A ClamAV hash signature is one line of the form hash:size:name. It matches a file whose
    // whole content has this SHA-256 and length, so longer files that merely contain the string
    // are not found. The digest is 32 raw bytes and lives until the end of the statement, long
    // enough for the view on it.
    WriteFile(sigs_, encoding::HexEncode(std::string_view(
                         reinterpret_cast<const char*>(crypto::SHA256(kTestString).data()), 32)) +
                         ":" + std::to_string(kTestString.size()) + ":Ardun.Test.Signature\n");
    Options o = TestOptions();
    // The factory reads `sigs_` through `this` when it is called, so the path is set and the file
    // written before `Make`. `program` is copied into it.
    o.antivirus = [this, program](App& a) {
      return std::make_unique<ClamAV>(a, ClamAV::Options{program, sigs_});
    };
    App& a = Make(std::move(o));
    // The path goes into the JSON text as it is, so the test root must not contain quotes or
    // backslashes.
    auto patched = a.Settings->Patch(R"({"allowedRoots":[")" + files_ + R"("]})");
    EXPECT_TRUE(patched.has_value()) << (patched ? "" : patched.error().message());
    api_ = std::make_unique<API>(a);
    return a;
  }
  // Looks for one entry in which all three texts match exactly, anywhere in the log; neither its
  // position nor the number of matches is checked.
  bool AuditHas(std::string_view action, std::string_view detail, std::string_view result) {
    for (const auto& e : Audit(*app_->DB)) {
      if (e.action == action && e.detail == detail && e.outcome == result) return true;
    }
    return false;
  }

  std::string files_, sigs_;
  std::unique_ptr<API> api_;
};

TEST_F(GuardTest, ScanFindsTestStringQuarantinesAndRestores) {
  if (!platform::LookPath("clamscan")) GTEST_SKIP() << "clamscan is not installed";
  MakeGuard("clamscan");
  fs::create_directories(files_ + "/sub");
  // The infected file lies in a subfolder, so finding it also shows that the walk goes below the
  // chosen folder.
  const std::string bad = files_ + "/sub/sample.com";
  const std::string good = files_ + "/notes.txt";
  WriteFile(bad, kTestString);
  WriteFile(good, "nothing to see");

  ASSERT_TRUE(api_->AVScan("custom", files_));
  // This does not depend on how fast the scan is: the record just made by `AVScan` keeps
  // "scanning" true even if clamscan has already finished.
  Json st = api_->AVStatus();
  EXPECT_EQ(st["scanScope"], "custom");
  EXPECT_EQ(st["scanPath"], files_);
  EXPECT_EQ(st["scanning"], true);
  // `Wait` belongs to `ClamAV` and not to the interface the App holds, hence the cast. Everything
  // checked below is the work of the scan thread, so it must have ended first.
  dynamic_cast<ClamAV&>(*app_->AV).Wait();

  EXPECT_FALSE(Exists(bad));
  EXPECT_EQ(ReadFile(good), "nothing to see");
  Json list = api_->AVQuarantineList();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["original"], bad);
  EXPECT_EQ(list[0]["name"], "sample.com");
  EXPECT_EQ(list[0]["size"], kTestString.size());
  EXPECT_TRUE(AuditHas("av-scan", "custom", "found 1, isolated 1"));
  EXPECT_EQ(api_->AVStatus()["quarantined"], 1);

  // The id from the list is all a restore needs; the place comes from the record file. Afterwards
  // both the isolated file and its record are gone, so the list is empty again.
  ASSERT_TRUE(api_->AVRestore(list[0]["id"].get<std::string>()));
  EXPECT_EQ(ReadFile(bad), kTestString);
  EXPECT_TRUE(api_->AVQuarantineList().empty());
  EXPECT_TRUE(AuditHas("av-restore", "sample.com", "restored"));
}

// The scanner only judges files our own walk listed, and a finding isolates
// only the file it names byte for byte: a name holding a line feed cannot make
// a clean neighbour look infected, and the record keeps every name exactly.
TEST_F(GuardTest, ScanIsolatesOnlyTheExactFilesTheScannerNamed) {
  if (!platform::LookPath("clamscan")) GTEST_SKIP() << "clamscan is not installed";
  MakeGuard("clamscan");
  const std::string clean = files_ + "/victim.txt";
  // In a line-based list or report this name would break into two lines, the second one reading
  // like the clean neighbour's name.
  const std::string odd = files_ + "/x\nvictim.txt";
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so the record has to carry the name
  // through JSON without replacing them.
  const std::string raw = files_ + "/\xff\xfe.bin";  // not valid UTF-8
  // A carriage return is a control character as well, so this file takes the one-at-a-time path
  // and shows that a clean exit code there isolates nothing.
  const std::string clean_odd = files_ + "/ok\rvictim.txt";
  WriteFile(clean, "nothing to see");
  WriteFile(clean_odd, "nothing to see either");
  for (const std::string& f : {odd, raw}) WriteFile(f, kTestString);
  // A link to an infected file elsewhere is not followed.
  fs::create_directories(root_ + "/elsewhere");
  WriteFile(root_ + "/elsewhere/bad.com", kTestString);
  // The link leads out of the scanned folder to a file that would match. It must neither be
  // isolated nor counted, which the total of 2 below confirms.
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (files_ + "/link").c_str()), 0);

  ASSERT_TRUE(api_->AVScan("custom", files_));
  dynamic_cast<ClamAV&>(*app_->AV).Wait();

  EXPECT_EQ(ReadFile(clean), "nothing to see");
  EXPECT_EQ(ReadFile(clean_odd), "nothing to see either");
  EXPECT_EQ(ReadFile(root_ + "/elsewhere/bad.com"), kTestString);
  for (const std::string& f : {odd, raw}) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_TRUE(AuditHas("av-scan", "custom", "found 2, isolated 2"));
  Json list = api_->AVQuarantineList();
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> originals;
  // The list is sorted by id, which says nothing useful about these two names, so they are
  // compared as a set.
  for (const Json& it : list) originals.insert(it["original"].get<std::string>());
  EXPECT_EQ(originals, (std::set<std::string>{odd, raw}));

  // Each goes back to its exact name.
  for (const Json& it : list) ASSERT_TRUE(api_->AVRestore(it["id"].get<std::string>()));
  for (const std::string& f : {odd, raw}) EXPECT_EQ(ReadFile(f), kTestString) << f;
  EXPECT_EQ(ReadFile(clean), "nothing to see");
}

TEST_F(GuardTest, StatusAndScanWithoutClamAV) {
  MakeGuard(root_ + "/missing/clamscan");
  Json st = api_->AVStatus();
  EXPECT_EQ(st["supported"], true);
  // The failed status leaves the default empty object, while "supported" stays true: the feature
  // exists, only the program is absent.
  EXPECT_EQ(st["defender"], Json::object());
  EXPECT_EQ(st["scanning"], false);
  EXPECT_EQ(st["external"], Json::array());
  // The antivirus itself says "on this PC"; the wording "here" comes from `friendlyAVErr`, so this
  // checks that the translated text reaches the page.
  EXPECT_NE(st["error"].get<std::string>().find("ClamAV is not available here"), std::string::npos);

  auto scan = api_->AVScan("custom", files_);
  ASSERT_FALSE(scan);
  EXPECT_NE(scan.error().message().find("ClamAV is not available here"), std::string::npos);
  // The audit entry carries the same text the user saw.
  EXPECT_TRUE(AuditHas("av-scan", "custom", "failed: " + scan.error().message()));
  // A scan that never started must not leave a record, or the page would show it as running.
  EXPECT_FALSE(api_->AVStatus().contains("scanScope"));

  // Isolating files works without any antivirus.
  WriteFile(files_ + "/a.txt", "x");
  EXPECT_TRUE(api_->AVQuarantine(files_ + "/a.txt"));
  EXPECT_EQ(api_->AVQuarantineList().size(), 1u);
}

TEST_F(GuardTest, PathsOutsideAllowedFoldersAreRefusedAndAudited) {
  MakeGuard(root_ + "/missing/clamscan");
  fs::create_directories(root_ + "/elsewhere");
  WriteFile(root_ + "/elsewhere/x.txt", "x");

  auto scan = api_->AVScan("custom", root_ + "/elsewhere");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(),
            "choose a folder inside your allowed folders (Settings → Security → Allowed folders)");
  auto iso = api_->AVQuarantine(root_ + "/elsewhere/x.txt");
  ASSERT_FALSE(iso);
  EXPECT_TRUE(Exists(root_ + "/elsewhere/x.txt"));
  // Each refusal writes exactly one entry starting with "blocked: ", one for the scan and one for
  // the isolation. The comparison yields 0 or 1, so adding it up counts them.
  int blocked = 0;
  for (const auto& e : Audit(*app_->DB)) blocked += e.outcome.starts_with("blocked: ");
  EXPECT_EQ(blocked, 2);
  // The scope is checked before the path, so the empty path plays no part in this refusal.
  EXPECT_EQ(api_->AVScan("full", "").error().message(), "scan scope must be quick or custom");
}

TEST_F(GuardTest, RestoreRefusesTakenPlacesAndPlacesOutsideAllowedFolders) {
  MakeGuard(root_ + "/missing/clamscan");
  const std::string f = files_ + "/doc.txt";
  WriteFile(f, "one");
  ASSERT_TRUE(api_->AVQuarantine(f));
  const std::string id = api_->AVQuarantineList()[0]["id"];

  // A new file now occupies the old place. The restore must leave it as it is and keep the
  // isolated one, so the list still has its entry.
  WriteFile(f, "new");
  auto r = api_->AVRestore(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a file with that name is already back in " + files_);
  EXPECT_EQ(ReadFile(f), "new");
  EXPECT_EQ(api_->AVQuarantineList().size(), 1u);

  // The allowed folders changed since the isolation: the old place is no
  // longer one the program may write to.
  fs::remove(f);
  fs::create_directories(root_ + "/other");
  ASSERT_TRUE(app_->Settings->Patch(R"({"allowedRoots":[")" + root_ + R"(/other"]})"));
  r = api_->AVRestore(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the recorded location of this file is not safe");
  EXPECT_FALSE(Exists(f));

  // Deleting does not look at where the file came from, so it still works after the allowed
  // folders changed.
  ASSERT_TRUE(api_->AVDeleteQuarantined(id));
  EXPECT_TRUE(api_->AVQuarantineList().empty());
  // The id is still well formed, so the second attempt fails on the missing file and not on the
  // name check.
  EXPECT_EQ(api_->AVDeleteQuarantined(id).error().message(),
            "that quarantined file is no longer here");
}

TEST_F(GuardTest, LockedProgramAnswersDefaultsAndRefuses) {
  App& a = MakeGuard(root_ + "/missing/clamscan");
  WriteFile(files_ + "/a.txt", "x");
  // Isolated before locking, so the zero and the empty list below show that the contents are
  // withheld, not that there are none.
  ASSERT_TRUE(api_->AVQuarantine(files_ + "/a.txt"));
  ASSERT_TRUE(a.Settings->SetPIN("1234").has_value());
  ASSERT_TRUE(a.Lock());

  Json st = api_->AVStatus();
  EXPECT_EQ(st["error"], ErrLocked().message());
  EXPECT_EQ(st["quarantined"], 0);
  EXPECT_TRUE(api_->AVQuarantineList().empty());
  // Neither this file nor the id "x" exists. Getting the lock's message shows that the lock is
  // checked before the arguments.
  EXPECT_EQ(api_->AVQuarantine(files_ + "/b").error().message(), ErrLocked().message());
  EXPECT_EQ(api_->AVDeleteQuarantined("x").error().message(), ErrLocked().message());
  EXPECT_EQ(api_->CleanScan()["items"], Json::array());
  EXPECT_EQ(api_->CleanScan()["error"], ErrLocked().message());
  EXPECT_EQ(api_->RAMStatus()["supported"], false);
  EXPECT_EQ(api_->RAMClean()["error"], ErrLocked().message());
}

TEST(QuarantineNames, ReducedNamesAndValidIds) {
  // Record files end in ".json", so an isolated file must not. Without the added "-file" the
  // reduced name would also fail `validQuarantineName`, and the file could be neither restored nor
  // deleted.
  EXPECT_EQ(quarantineFileName("report.JSON"), "report.JSON-file");
  // The spaces, the parentheses and both accented letters drop out, leaving "myrsum1.pdf". With
  // nothing left, as in the next line, the name becomes "v".
  EXPECT_EQ(quarantineFileName("my résumé (1).pdf"), "myrsum1.pdf");
  EXPECT_EQ(quarantineFileName("ééé"), "v");
  // 74 characters go in and the last 60 are kept: 56 letters and the four of ".exe". Cutting at
  // the front preserves the extension.
  EXPECT_EQ(quarantineFileName(std::string(70, 'a') + ".exe"), std::string(56, 'a') + ".exe");

  // The two long ids sit on either side of the limit of 120 bytes. The ".json" cases keep a record
  // file from being addressed as if it were an isolated file.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {{"20250101-120000-a.txt", true},
               {"a/b", false},
               {"a..b", false},
               {"x.json", false},
               {"x.JSON", false},
               {std::string(120, 'a'), true},
               {std::string(121, 'a'), false},
               {"", false},
               {"a b", false}};
  for (const auto& c : cases) EXPECT_EQ(validQuarantineName(c.id), c.valid) << c.id;
}

TEST(Quarantine, NamingRecordAndFiftyAlternativesPerSecond) {
  // `mkdtemp` writes the chosen name into its argument, so this has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/quarantine_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, q = root + "/Quarantine";

  WriteFile(root + "/report.JSON", "{}");
  auto first = isolateFile(q, root + "/report.JSON", FixedTime());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->name.ends_with("-report.JSON-file")) << first->name;
  // Only the length is compared, because the time in the name is local and its digits depend on
  // the zone of the machine.
  EXPECT_EQ(first->name.size(), std::string("20250615-150000-report.JSON-file").size());
  struct stat st {};
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  // The quarantine folder is created by the first isolation and is open to its owner only; the
  // record file next to the isolated one is readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((q + "/" + first->name + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = json::Parse(ReadFile(q + "/" + first->name + ".json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["original"], root + "/report.JSON");
  EXPECT_EQ((*rec)["reason"], "Isolated by Ardun Guard");

  // Each round moves the file away, so it is written anew. Round 0 gets the plain name and rounds
  // 1 to 49 the numbered alternatives, which uses up every name for this second.
  for (int i = 0; i < 50; ++i) {
    WriteFile(root + "/same.txt", std::to_string(i));
    auto r = isolateFile(q, root + "/same.txt", FixedTime());
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  WriteFile(root + "/same.txt", "51st");
  auto last = isolateFile(q, root + "/same.txt", FixedTime());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "too many files of that name are already isolated");
  // Running out of names must leave the original where it was, unchanged.
  EXPECT_EQ(ReadFile(root + "/same.txt"), "51st");
  // The 50 files named same.txt and the report from the start.
  EXPECT_EQ(listQuarantine(q).size(), 51u);

  fs::create_directories(root + "/dir");
  EXPECT_EQ(isolateFile(q, root + "/dir", FixedTime()).error().message(),
            "pick a single file to isolate");
  EXPECT_EQ(isolateFile(q, root + "/gone", FixedTime()).error().message(),
            "that file is not available");
  fs::remove_all(root);
}

// ---- Tune.

class TuneTest : public ::testing::Test {
 protected:
  // Besides the two roots this makes "sub" and the empty "sub/deeper" inside the target. The
  // removal counts in the tests below include these folders. "outside" lies next to the target and
  // is reached only through links.
  void SetUp() override {
    char tmpl[] = "/tmp/tune_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    target_ = root_ + "/target";
    outside_ = root_ + "/outside";
    fs::create_directories(target_ + "/sub/deeper");
    fs::create_directories(outside_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, target_, outside_;
};

TEST_F(TuneTest, MeasureStopsAtItsCapAndFollowsNoLinks) {
  // Large on purpose: following either link would push the total far above the 8 bytes expected
  // from "12345" and "123".
  WriteFile(outside_ + "/big", std::string(100000, 'x'));
  ASSERT_EQ(::symlink(outside_.c_str(), (target_ + "/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/big").c_str(), (target_ + "/link-file").c_str()), 0);
  WriteFile(target_ + "/sub/a", "12345");
  WriteFile(target_ + "/sub/deeper/b", "123");

  // Only the time is given, and files written a moment ago are counted, so no minimum age applies
  // here.
  const TunePolicy any{.now = std::chrono::system_clock::now()};
  TuneMeasure all = tuneMeasure(target_, any);
  ASSERT_FALSE(all.error);
  EXPECT_EQ(all.bytes, 8u);
  EXPECT_EQ(all.files, 2u);
  EXPECT_FALSE(all.capped);

  for (int i = 0; i < 600; ++i) WriteFile(target_ + "/sub/f" + std::to_string(1000 + i), "1");
  // The target holds over 600 entries, more than the cap of 500. The bounds accept 401 to 499
  // files, since the folders and links met on the way are not files and the order of a directory
  // is not fixed.
  TuneMeasure capped = tuneMeasure(target_, any, 500);
  EXPECT_TRUE(capped.capped);
  EXPECT_LT(capped.files, 500u);
  EXPECT_GT(capped.files, 400u);

  // A missing folder and a path that is a file both fail, but with different texts: `CleanScan`
  // turns only the first kind into a harmless note.
  TuneMeasure missing = tuneMeasure(root_ + "/nope", any);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(friendlyTuneErr(&*missing.error), "That folder is not on this PC.");
  TuneMeasure file = tuneMeasure(outside_ + "/big", any);
  ASSERT_TRUE(file.error);
  EXPECT_EQ(friendlyTuneErr(&*file.error), "That path is not a folder Ardun Tune can empty.");
}

TEST_F(TuneTest, CleaningTouchesNothingOutsideTheTarget) {
  WriteFile(outside_ + "/keep", "outside");
  fs::create_directories(outside_ + "/tree");
  WriteFile(outside_ + "/tree/keep2", "outside");
  ASSERT_EQ(::symlink(outside_.c_str(), (target_ + "/link-dir").c_str()), 0);
  // One link sits at the top and one a level down, so both the first level and the descent have to
  // leave links alone.
  ASSERT_EQ(::symlink((outside_ + "/tree").c_str(), (target_ + "/sub/inner-link").c_str()), 0);
  WriteFile(target_ + "/sub/a", "12345");
  WriteFile(target_ + "/top", "12");

  TuneClean c = cleanContents(target_, {.now = std::chrono::system_clock::now()});
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.removed, 3u);  // sub/a, sub/deeper, top
  EXPECT_EQ(c.kept, 2u);     // the links stay, and so "sub" that holds one
  // The 5 bytes of "sub/a" and the 2 of "top"; removed folders add nothing.
  EXPECT_EQ(c.freed, 7u);
  // Only the contents go. The target folder itself has to survive, since programs expect it to be
  // there.
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(fs::is_symlink(target_ + "/link-dir"));
  EXPECT_TRUE(fs::is_symlink(target_ + "/sub/inner-link"));
  EXPECT_FALSE(Exists(target_ + "/top"));
  EXPECT_EQ(ReadFile(outside_ + "/keep"), "outside");
  EXPECT_EQ(ReadFile(outside_ + "/tree/keep2"), "outside");
}

TEST_F(TuneTest, EntriesOfOtherUsersStay) {
  // Only root may give files away with `chown`. The test's own files then belong to root, and the
  // two changed ones to somebody else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  WriteFile(target_ + "/theirs", "t");
  WriteFile(target_ + "/sub/theirs-inside", "t");
  WriteFile(target_ + "/mine", "m");
  ASSERT_EQ(::chown((target_ + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((target_ + "/sub/theirs-inside").c_str(), 65534, 65534), 0);

  TuneClean c = cleanContents(target_, {.now = std::chrono::system_clock::now()});
  ASSERT_FALSE(c.error);
  // "sub" cannot go while it holds a foreign file, yet it appears in neither count: only the entry
  // that blocks it is counted as kept.
  EXPECT_EQ(c.removed, 2u);  // "mine" and the empty "sub/deeper"
  EXPECT_EQ(c.kept, 2u);     // "theirs" and "sub/theirs-inside"
  EXPECT_TRUE(Exists(target_ + "/theirs"));
  EXPECT_TRUE(Exists(target_ + "/sub/theirs-inside"));
  EXPECT_FALSE(Exists(target_ + "/mine"));
}

TEST(TuneMemory, HintAboveEightyPercentAndNeverNegativeRecovery) {
  // With a total of 1000, one percent is 10 units: 81 gives 810 used and 190 available, so the
  // percentages come out without rounding.
  auto at = [](uint64_t used_pct) {
    platform::MemoryStatus m;
    m.total = 1000;
    m.used = used_pct * 10;
    m.available = m.total - m.used;
    return Result<platform::MemoryStatus>(m);
  };
  Json s81 = ramStatusMap(at(81));
  EXPECT_EQ(s81["usedPercent"], 81);
  EXPECT_EQ(s81["availablePercent"], 19);
  EXPECT_TRUE(s81.contains("hint"));
  // Exactly 80 percent gives no hint; the limit itself still counts as normal.
  EXPECT_FALSE(ramStatusMap(at(80)).contains("hint"));
  Json failed = ramStatusMap(Error("Linux did not report the memory state"));
  EXPECT_EQ(failed["supported"], false);
  EXPECT_EQ(failed["error"], "Linux did not report the memory state");

  // Use rose from 500 to 600 during the trim, as other programs can cause at any time. The
  // difference of -100 is reported as 0, and the trim still counts as successful. The reverse case
  // below gives 100.
  Json shrank = ramCleanMap(at(50), Ok(), at(60));
  EXPECT_EQ(shrank["recovered"], 0);
  EXPECT_EQ(shrank["ok"], true);
  Json grew = ramCleanMap(at(60), Ok(), at(50));
  EXPECT_EQ(grew["recovered"], 100);
}

// Points the temporary and cache folders into the test's own root, so that `CleanApply`, which
// really deletes, works there and not in the folders of the user running the tests. The old values
// are put back afterwards because the environment is shared by the whole process.
class TuneAPITest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Copied into strings, because a pointer from `getenv` may become invalid once `setenv`
    // changes the variable. An empty text stands for "was not set" in `TearDown`.
    old_tmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    old_cache_ = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
    fs::create_directories(root_ + "/tmp");
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    // This folder is deliberately not created: the test below needs a target that is missing.
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmp_.c_str(), 1);
    if (old_cache_.empty())
      unsetenv("XDG_CACHE_HOME");
    else
      setenv("XDG_CACHE_HOME", old_cache_.c_str(), 1);
    AppTest::TearDown();
  }
  std::string old_tmp_, old_cache_;
};

TEST_F(TuneAPITest, ScanAndCleanTheChosenFolders) {
  // File times come from the real clock, so the App's clock is moved instead: a file written now
  // looks two days old and passes the minimum age of 24 hours.
  clock_.Set(std::chrono::system_clock::now() + std::chrono::hours(48));
  API api(Make());
  WriteFile(root_ + "/tmp/t1", "1234");
  Json scan = api.CleanScan();
  ASSERT_EQ(scan["items"].size(), 3u);
  EXPECT_EQ(scan["items"][0]["id"], "temp");
  EXPECT_EQ(scan["items"][0]["bytes"], 4);
  EXPECT_EQ(scan["items"][1]["id"], "cache");
  EXPECT_EQ(scan["items"][1]["exists"], false);
  EXPECT_EQ(scan["items"][1]["note"], "Nothing is waiting in this folder");
  EXPECT_EQ(scan["total"], 4);

  const size_t audits = Audit(*app_->DB).size();
  // The long id is shortened and the other is unknown, so neither matches a target. The answer
  // keeps its defaults and the audit log does not grow.
  Json none = api.CleanApply({std::string(45, 't'), "nope"});
  EXPECT_EQ(none["cleaned"], Json::array());
  EXPECT_EQ(none["freed"], 0);
  EXPECT_EQ(Audit(*app_->DB).size(), audits);

  // The spaces around "temp" are trimmed before the lookup. "cache" is a known target without a
  // folder, so it fails without holding up the other one.
  Json done = api.CleanApply({" temp ", "cache"});
  EXPECT_EQ(done["freed"], 4);
  EXPECT_EQ(done["deleted"], 1);
  EXPECT_EQ(done["cleaned"], Json::array({"Temporary files (your user)"}));
  ASSERT_EQ(done["notes"].size(), 1u);
  // The scan calls a missing folder empty, whereas cleaning it on request reports the failure.
  EXPECT_EQ(done["notes"][0], "Cached files (your user): That folder is not on this PC.");
  EXPECT_FALSE(Exists(root_ + "/tmp/t1"));
  auto rows = Audit(*app_->DB);
  // The log lists the newest entry first: the summary is written at the end, after the failure
  // entry for "cache".
  EXPECT_EQ(rows[0].detail, "Temporary files (your user)");
  EXPECT_EQ(rows[0].outcome, "freed 4 bytes, 1 removed, 0 left");
  EXPECT_EQ(rows[1].detail, "cache");

  Json drivers = api.DriversReport();
  EXPECT_EQ(drivers["supported"], true);
  // `ClamAV` has no device list, so the report takes its error path and still carries the default
  // keys.
  EXPECT_TRUE(drivers.contains("error"));
}

// The shared temporary folder: only abandoned files of this user go. A file a
// running program holds open, a live socket, a pipe, a link, a file changed
// within the day and a folder a program keeps a socket or a lock in all stay,
// and the scan shows exactly what the cleaning then frees.
TEST_F(TuneAPITest, CleaningTheTemporaryFolderLeavesWhatIsInUse) {
  const std::string tmp = root_ + "/tmp";
  WriteFile(tmp + "/old.txt", "12345");
  fs::create_directories(tmp + "/old-folder/empty");
  WriteFile(tmp + "/old-folder/left.bin", "123");
  WriteFile(tmp + "/held.log", "held by another program");
  fs::create_directories(tmp + "/app-socket");
  WriteFile(tmp + "/app-socket/state", "state of a running program");
  fs::create_directories(tmp + "/app-lock");
  WriteFile(tmp + "/app-lock/data", "data of a running program");
  // No process of this test has the file open or locked. The whole folder has to stay, including
  // the "data" file beside it.
  WriteFile(tmp + "/app-lock/instance.lock", "1234");
  ASSERT_EQ(::mkfifo((tmp + "/pipe").c_str(), 0600), 0);
  // The link's target is removed later, so the check at the end finds a dangling link, which
  // `Exists` still reports.
  ASSERT_EQ(::symlink((tmp + "/old.txt").c_str(), (tmp + "/link").c_str()), 0);
  // Live sockets: one in the folder itself, one inside a program's folder.
  std::vector<int> sockets;
  for (const std::string& path : {tmp + "/live.sock", tmp + "/app-socket/ctl"}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `sun_path` is a fixed array, so the path and its ending zero have to fit; the copy below
    // takes one byte more than the length to include that zero.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ASSERT_EQ(::listen(fd, 1), 0);
    sockets.push_back(fd);
  }
  // Another program with the log open.
  platform::Command holder;
  // The path is passed as `$0`, so the shell needs no quoting for it. The first `exec` opens the
  // log on descriptor 3, and the second replaces the shell with `sleep`, which keeps both the
  // descriptor and the process id.
  holder.argv = {"/bin/sh", "-c", "exec 3<\"$0\"; exec sleep 60", tmp + "/held.log"};
  auto child = platform::Child::Start(holder);
  ASSERT_TRUE(child);
  const std::string fd3 = "/proc/" + std::to_string(child->pid()) + "/fd/3";
  // The child opens the file some time after the start. Waiting up to 500 times 10 ms for the
  // entry in /proc makes sure the log is really held before the cleaning looks for open files.
  for (int i = 0; i < 500 && !Exists(fd3); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Exists(fd3));

  // An hour later everything is fresh: nothing counts and nothing goes.
  clock_.Set(std::chrono::system_clock::now() + std::chrono::hours(1));
  API api(Make());
  EXPECT_EQ(api.CleanScan()["items"][0]["bytes"], 0);
  EXPECT_EQ(api.CleanApply({"temp"})["deleted"], 0);
  EXPECT_EQ(ReadFile(tmp + "/old.txt"), "12345");

  // Two days later the abandoned files count, and only they.
  clock_.Set(std::chrono::system_clock::now() + std::chrono::hours(48));
  Json scan = api.CleanScan()["items"][0];
  EXPECT_EQ(scan["id"], "temp");
  // 5 and 3 bytes. The held log and the files in the two program folders are just as old but not
  // counted, so the scan promises no more than the cleaning frees.
  EXPECT_EQ(scan["bytes"], 8);  // old.txt and old-folder/left.bin
  EXPECT_EQ(scan["files"], 2);
  EXPECT_EQ(scan["minAgeHours"], 24);
  Json done = api.CleanApply({"temp"});
  EXPECT_EQ(done["freed"], 8);
  EXPECT_EQ(done["deleted"], 4);  // the two files, "empty" and "old-folder"
  EXPECT_FALSE(Exists(tmp + "/old.txt"));
  EXPECT_FALSE(Exists(tmp + "/old-folder"));
  // Checks the contents of the program folders one by one: a socket or lock file protects its
  // neighbours too, not just itself.
  for (const std::string& kept :
       {"held.log", "live.sock", "pipe", "link", "app-socket/state", "app-socket/ctl",
        "app-lock/data", "app-lock/instance.lock"}) {
    EXPECT_TRUE(Exists(tmp + "/" + kept)) << kept;
  }
  // A protected folder counts as one kept item, however many files it holds: four single entries
  // and two folders make 6.
  EXPECT_EQ(done["kept"], 6);  // held.log, live.sock, pipe, link, app-socket, app-lock
  ASSERT_EQ(done["notes"].size(), 1u);
  EXPECT_EQ(done["notes"][0],
            "Temporary files (your user): 6 item(s) are still in use or outside Ardun's reach, "
            "so they stayed");
  // The held file is open still and the socket still answers.
  EXPECT_EQ(ReadFile(tmp + "/held.log"), "held by another program");
  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (tmp + "/live.sock").c_str());
  // Connecting works only while the path still leads to the listening socket, which the mere
  // presence of a file of that name would not prove.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(client);

  // Ends the sleeping child, which would otherwise hold the log open for up to a minute after the
  // test.
  platform::KillTree(*child);
  for (int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace ardun::app

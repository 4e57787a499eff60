/*
 * Exercises the manager against a real database in a temporary folder, and the start-up swap
 * against small text files. The manager tests build archives, read them back with libzip and
 * compare folder listings, so a left-over or misplaced file makes them fail. The swap tests need
 * no database, since the swap only renames and deletes files: the text in each one tells where it
 * came from. Two last tests cover backup names and the whole-file write on their own.
 */
#include "backup/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "backup/backup_test_util.h"
#include "backup/envelope.h"
#include "base/json.h"

namespace ardun::backup {
namespace {

namespace fs = std::filesystem;
using testutil::MakeZip;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Every file name below `dir`, relative, recursively.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

struct Entry {
  std::string name;
  int method = -1;
  uint16_t dtime = 1, ddate = 1;
  std::string content;
};

// The entries of an archive as a standard reader sees them.
std::vector<Entry> ReadZip(const std::string& bytes) {
  // ZIP_CHECKCONS makes libzip compare the central directory with the local headers, so an
  // inconsistent archive comes back as an empty vector, which an entry count then reveals.
  std::vector<Entry> out;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  zip_error_fini(&ze);
  if (za == nullptr) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e;
    e.name = st.name;
    e.method = st.comp_method;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    e.content.resize(st.size);
    zip_fread(f, e.content.data(), st.size);
    zip_fclose(f);
    out.push_back(e);
  }
  zip_discard(za);
  return out;
}

// Gives each test a live database whose "marker" reads "before", and a manager with a fixed
// version and a fake clock. Data folder and backup folder lie side by side under one temporary
// folder, so a test can watch both or only the data folder.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/data";
    fs::create_directories(data_);
    auto db = store::DB::Open(data_ + "/ardun.db", clock_);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(db_->PutJSON("marker", Json{{"v", "before"}}));
    mgr_ = Manager::New(*db_, data_, clock_);
    mgr_->Version = "1.2.2";
    loc_ = dir_.path() + "/backups";
  }

  // A plain archive of the current database.
  std::string PlainArchive() {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failed build yields an empty string.
    auto b = mgr_->Build("", "");
    EXPECT_TRUE(b) << b.error().message();
    return b ? b->bytes : "";
  }

  std::string Put(const std::string& name, std::string_view bytes) {
    const std::string p = dir_.path() + "/" + name;
    WriteFile(p, bytes);
    return p;
  }

  // Members are destroyed in reverse order: the manager goes before the database and clock it
  // refers to, and the temporary folder goes last.
  TempDir dir_;
  FakeClock clock_;
  std::string data_, loc_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, PlainArchiveHasItsThreeEntriesAndPassesUnzip) {
  ASSERT_TRUE(db_->PutJSON("note", Json{{"v", std::string(20000, 'x')}}));
  auto b = mgr_->Build("", "");
  ASSERT_TRUE(b) << b.error().message();
  const std::string path = Put("plain.zip", b->bytes);
  // unzip -t unpacks every entry and checks its CRC, which gives a second reader's view; the tool
  // must be installed where the tests run.
  const std::string cmd = "unzip -tq '" + path + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  auto entries = ReadZip(b->bytes);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "ardun.db");
  EXPECT_EQ(entries[2].name, "README.txt");
  for (const Entry& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  // The fixed length catches an edit to kReadme itself, which the comparison with the constant
  // would let through.
  EXPECT_EQ(entries[2].content.size(), 155u);
  EXPECT_EQ(entries[2].content, kReadme);

  // Compared as text, so key order, one-space indentation and the absence of a final newline are
  // fixed as well.
  const std::string want =
      "{\n \"format\": \"ardun.backup.v1\",\n \"created\": " + std::to_string(clock_.UnixMillis()) +
      ",\n \"app\": \"Ardun AI\",\n \"version\": \"1.2.2\",\n"
      " \"encrypted\": false,\n \"dbSize\": " +
      std::to_string(entries[1].content.size()) + ",\n \"note\": \"\"\n}";
  EXPECT_EQ(entries[0].content, want);
  EXPECT_EQ(b->manifest.DBSize, static_cast<int64_t>(entries[1].content.size()));

  // No time stamps, no comments: the central directory holds zero DOS dates.
  const std::string& z = b->bytes;
  size_t at = 0;
  int headers = 0;
  // Looks for central directory signatures. At offsets from each one, 12 holds time and date, 30
  // the extra field's length and 32 the comment's length. The count after the loop shows that the
  // checks really ran, once for each entry.
  while ((at = z.find("PK\x01\x02", at)) != std::string::npos) {
    EXPECT_EQ(z.substr(at + 12, 4), std::string(4, '\0'));  // time, date
    EXPECT_EQ(z.substr(at + 30, 2), std::string(2, '\0'));  // no extra fields (times)
    EXPECT_EQ(z.substr(at + 32, 2), std::string(2, '\0'));  // comment length
    at += 4;
    ++headers;
  }
  EXPECT_EQ(headers, 3);
  // Nothing of the build is left in the data folder.
  EXPECT_EQ(Tree(data_), (std::set<std::string>{"ardun.db", "ardun.db-shm", "ardun.db-wal"}));
}

// Passwords are measured in bytes, so the two cases of three characters fall on different sides of
// 8. An empty password means a plain archive rather than an error.
TEST_F(ManagerTest, BuildPasswordRules) {
  struct Case {
    std::string password;
    bool sealed;
    const char* error;
  };
  const Case cases[] = {
      {"", false, nullptr},
      {"1234567", false, "backup password must be at least 8 characters"},
      {"\u00e9\u00e9\u00e9", false, "backup password must be at least 8 characters"},  // 6 bytes
      {"\u2192\u2192\u2192", true, nullptr},  // three characters, nine bytes
  };
  for (const Case& c : cases) {
    auto b = mgr_->Build(c.password, "n");
    if (c.error != nullptr) {
      ASSERT_FALSE(b) << c.password;
      EXPECT_EQ(b.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->manifest.Encrypted, c.sealed);
    std::string plain = b->bytes;
    if (c.sealed) {
      auto opened = decrypt(b->bytes, c.password);
      ASSERT_TRUE(opened);
      plain = *opened;
      EXPECT_EQ(b->bytes.size(), plain.size() + 52);
    }
    auto entries = ReadZip(plain);
    ASSERT_EQ(entries.size(), 3u);
    auto m = Json::parse(entries[0].content);
    EXPECT_EQ(m["encrypted"], c.sealed);
    EXPECT_EQ(m["note"], "n");
  }
  // The three files are the live database and its companions. The refused cases count too: Build
  // rejects a short password only after the snapshot, so the temporary folder must also go on that
  // path.
  EXPECT_EQ(Tree(data_).size(), 3u);
}

TEST_F(ManagerTest, BuildFailsWhenSnapshotFailsAndLeavesNothing) {
  // A closed database makes the snapshot fail after the temporary folder has been made, which is
  // the case that needs the clean-up.
  db_->Close();
  auto b = mgr_->Build("", "");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("snapshot failed: ")) << b.error().message();
  for (const auto& name : Tree(data_)) EXPECT_FALSE(name.starts_with("bk-")) << name;
}

// A valid folder is set before the refusals, so each one can be shown to leave it in place.
TEST_F(ManagerTest, SetLocationChecksAndCleans) {
  struct Case {
    std::string folder;
    const char* error;
  };
  WriteFile(dir_.path() + "/afile", "x");
  // The explicit length 8 keeps the NUL and the "b" after it; a plain C string would end at
  // "/tmp/a".
  const Case cases[] = {
      {"", "choose an absolute folder for backups"},
      {"   ", "choose an absolute folder for backups"},
      {"relative/dir", "choose an absolute folder for backups"},
      {std::string("/tmp/a\0b", 8), "choose an absolute folder for backups"},
      {dir_.path() + "/afile/sub", "cannot create backup folder: "},
  };
  ASSERT_TRUE(mgr_->SetLocation(loc_));
  for (const Case& c : cases) {
    Status s = mgr_->SetLocation(c.folder);
    ASSERT_FALSE(s) << c.folder;
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
    EXPECT_EQ(mgr_->Location(), loc_);
  }
  // Covers trimming, ".." and the trailing slash in one path. The folder "x" does not exist and
  // need not, as ".." is resolved in the text.
  ASSERT_TRUE(mgr_->SetLocation("  " + dir_.path() + "/x/../nested/deep/  "));
  EXPECT_EQ(mgr_->Location(), dir_.path() + "/nested/deep");
  EXPECT_EQ(fs::status(mgr_->Location()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(mgr_->Location() + "/.ardun-write-test"));
}

TEST_F(ManagerTest, CreateBackupNamesListsAndPrunes) {
  auto none = mgr_->CreateBackup("", "", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "choose a backup location first");

  ASSERT_TRUE(mgr_->SetLocation(loc_));
  const char* older[] = {"ardun-backup-20200101-000001.zip",
                         "ardun-backup-20200101-000002.ardunbak",
                         "ardun-backup-20200101-000003.zip", "ardun-backup-20200101-000004.zip",
                         "ardun-backup-20200101-000005.zip"};
  for (const char* n : older) WriteFile(loc_ + "/" + n, "old");
  WriteFile(loc_ + "/notes.zip", "not a backup");

  // With five older files this is the sixth; keep 3 leaves it and the stamps ending in 000005 and
  // 000004.
  auto info = mgr_->CreateBackup("", "manual", 3);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Name, BackupName(clock_.Now(), false));
  EXPECT_EQ(info->Path, loc_ + "/" + info->Name);
  EXPECT_EQ(info->Created, clock_.UnixMillis());
  EXPECT_EQ(info->Size, static_cast<int64_t>(fs::file_size(info->Path)));
  EXPECT_FALSE(info->Encrypted);

  auto list = mgr_->List();
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{info->Name, "ardun-backup-20200101-000005.zip",
                                             "ardun-backup-20200101-000004.zip"}));
  EXPECT_TRUE(fs::exists(loc_ + "/notes.zip"));

  // One second later gives a larger stamp. At an equal stamp ".ardunbak" would sort after ".zip"
  // and the new backup would not be first.
  clock_.Advance(std::chrono::seconds(1));
  auto sealed = mgr_->CreateBackup("long enough", "", 0);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->Name.ends_with(".ardunbak"));
  EXPECT_TRUE(sealed->Encrypted);
  list = mgr_->List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, sealed->Name);
  EXPECT_TRUE(list[0].Encrypted);

  // Listed by name alone: renamed to ".zip" it reads as plain, yet a restore
  // still recognises the envelope by its magic.
  const std::string renamed = loc_ + "/ardun-backup-29990101-000000.zip";
  fs::rename(sealed->Path, renamed);
  EXPECT_FALSE(mgr_->List()[0].Encrypted);
  auto r = mgr_->Restore(renamed, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this backup is encrypted; enter its password");
  auto wrong = mgr_->Restore(renamed, "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "wrong password or corrupted backup");
  auto ok = mgr_->Restore(renamed, "long enough");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->Encrypted);

  auto audit = db_->RecentAudit(10);
  ASSERT_TRUE(audit);
  // A multiset keeps repeats, so the counts show that the refused backup and the two refused
  // restores left no such entry.
  std::multiset<std::string> actions;
  for (const auto& a : *audit) actions.insert(a.action);
  EXPECT_EQ(actions.count("create"), 2u);
  EXPECT_EQ(actions.count("restore-staged"), 1u);
}

TEST_F(ManagerTest, RestoreStagesATestedCopyAndLeavesTheLiveDatabase) {
  const std::string archive = PlainArchive();
  // Changed after the archive was made, so the two databases can be told apart: live reads
  // "after", staged reads "before".
  ASSERT_TRUE(db_->PutJSON("marker", Json{{"v", "after"}}));
  auto m = mgr_->Restore(Put("b.zip", archive), "ignored for a plain archive");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Format, "ardun.backup.v1");
  EXPECT_FALSE(fs::exists(mgr_->PendingPath() + ".tmp"));
  EXPECT_FALSE(fs::exists(mgr_->PendingPath() + "-wal"));

  Json live;
  ASSERT_TRUE(db_->GetJSON("marker", live));
  EXPECT_EQ(live["v"], "after");
  auto staged = store::DB::Open(mgr_->PendingPath(), clock_);
  ASSERT_TRUE(staged);
  Json old;
  ASSERT_TRUE((*staged)->GetJSON("marker", old));
  EXPECT_EQ(old["v"], "before");
}

// Each bad backup is tried while a good one is already staged; its bytes must stay the same and no
// staging file may remain.
TEST_F(ManagerTest, RestoreRefusesBadBackupsAndKeepsAnEarlierStagedOne) {
  const std::string good = PlainArchive();
  ASSERT_TRUE(mgr_->Restore(Put("good.zip", good), ""));
  const std::string staged = ReadFile(mgr_->PendingPath());

  const std::string manifest = ReadZip(good)[0].content;
  const std::string dbbytes = ReadZip(good)[1].content;
  Json other = Json::parse(manifest);
  other["format"] = "ardun.backup.v2";
  // The padding alone fills the whole allowance, so the manifest is cut inside the string and is
  // no longer valid JSON.
  std::string big =
      "{\"format\": \"ardun.backup.v1\", \"pad\": \"" + std::string(kMaxManifest, 'a') + "\"}";
  std::string corrupt = dbbytes;
  // Leaves the first 4096 bytes alone, so the SQLite header stays intact and the damage sits
  // further in.
  for (size_t i = 4096; i < corrupt.size(); i += 97) corrupt[i] = '\x5a';
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // The damaged database is matched only by "backup ", because either opening it or the integrity
  // check may be the step that refuses it.
  const Case cases[] = {
      {"not a zip", "hello, this is text", "not a valid Ardun backup"},
      {"empty file", "", "not a valid Ardun backup"},
      {"no database", MakeZip({{"manifest.json", manifest}}),
       "backup is missing its manifest or database"},
      {"no manifest", MakeZip({{"ardun.db", dbbytes}}),
       "backup is missing its manifest or database"},
      {"other format", MakeZip({{"manifest.json", other.dump()}, {"ardun.db", dbbytes}}),
       "backup is missing its manifest or database"},
      {"manifest over 1 MiB", MakeZip({{"manifest.json", big}, {"ardun.db", dbbytes}}),
       "security: json_invalid"},
      {"database is text", MakeZip({{"manifest.json", manifest}, {"ardun.db", "not sqlite"}}),
       "backup database cannot be opened: "},
      {"database damaged", MakeZip({{"manifest.json", manifest}, {"ardun.db", corrupt}}),
       "backup "},
  };
  for (const Case& c : cases) {
    auto r = mgr_->Restore(Put("bad.zip", c.bytes), "");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.what << ": " << r.error().message();
    EXPECT_EQ(ReadFile(mgr_->PendingPath()), staged) << c.what;
    for (const char* suffix : {".tmp", ".tmp-wal", ".tmp-shm"}) {
      EXPECT_FALSE(fs::exists(mgr_->PendingPath() + suffix)) << c.what << suffix;
    }
  }

  auto rel = mgr_->Restore("relative.zip", "");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "path must be absolute");
}

// The names climb out of the folder in several ways. From the data folder "../escaped" is the same
// file as `outside`, so an extraction by name would appear in the listing.
TEST_F(ManagerTest, RestoreNeverUsesEntryNamesAsPaths) {
  const std::string good = PlainArchive();
  const auto entries = ReadZip(good);
  const std::string outside = dir_.path() + "/escaped";
  const std::string hostile = MakeZip({
      {"../escaped", "x"},
      {"../../escaped", "x"},
      {outside, "x"},
      {"sub/../../ardun.db", "x"},
      {"manifest.json", entries[0].content},
      {"ardun.db", entries[1].content},
  });
  // Taken before hostile.zip is written, so that file and the staged database are the two expected
  // additions removed below.
  const auto before = Tree(dir_.path());
  auto m = mgr_->Restore(Put("hostile.zip", hostile), "");
  ASSERT_TRUE(m) << m.error().message();
  auto after = Tree(dir_.path());
  after.erase("hostile.zip");
  after.erase("data/restore.pending.db");
  std::set<std::string> want = before;
  EXPECT_EQ(after, want);

  // A database entry only under a climbing name is no database at all.
  auto r = mgr_->Restore(Put("climb.zip", MakeZip({{"manifest.json", entries[0].content},
                                                   {"../ardun.db", entries[1].content}})),
                         "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backup is missing its manifest or database");
}

TEST_F(ManagerTest, RestoreDoesNotFollowALinkAtTheStagingName) {
  const std::string victim = dir_.path() + "/victim";
  WriteFile(victim, "keep me");
  fs::create_symlink(victim, mgr_->PendingPath() + ".tmp");
  auto r = mgr_->Restore(Put("b.zip", PlainArchive()), "");
  // A refusal and a success are both accepted; what matters is that the link's target keeps its
  // content.
  EXPECT_EQ(ReadFile(victim), "keep me");
  if (r) {
    // symlink_status does not follow links, so a link renamed into place would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mgr_->PendingPath())));
  }
}

// ---- The start-up swap.

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() + "/ardun.db";
    pending_ = dir_.path() + "/restore.pending.db";
  }
  // Live database with both companions, a stale safety copy and a staged file.
  void Populate() {
    WriteFile(db_, "live");
    WriteFile(db_ + "-wal", "live-wal");
    WriteFile(db_ + "-shm", "live-shm");
    WriteFile(db_ + ".pre-restore", "older safety");
    WriteFile(db_ + ".pre-restore-wal", "older safety wal");
    WriteFile(pending_, "staged");
  }
  // Companions of a database that is gone, and a staged file.
  void PopulateWithoutDatabase() {
    WriteFile(db_ + "-wal", "stale-wal");
    WriteFile(db_ + "-shm", "stale-shm");
    WriteFile(pending_, "staged");
  }
  // Maps each name to its content, so one comparison shows which files exist and where each came
  // from.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const auto& name : Tree(dir_.path())) out[name] = ReadFile(dir_.path() + "/" + name);
    return out;
  }

  TempDir dir_;
  std::string db_, pending_;
};

TEST_F(SwapTest, NothingStagedIsNoSwap) {
  WriteFile(db_, "live");
  auto r = ApplyPending(dir_.path(), db_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"ardun.db", "live"}}));
}

TEST_F(SwapTest, StagedFileWithoutLiveDatabaseBecomesTheDatabase) {
  WriteFile(pending_, "staged");
  auto r = ApplyPending(dir_.path(), db_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"ardun.db", "staged"}}));
}

TEST_F(SwapTest, SwapKeepsTheReplacedDatabaseAsSafetyCopy) {
  Populate();
  auto r = ApplyPending(dir_.path(), db_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"ardun.db", "staged"},
                         {"ardun.db.pre-restore", "live"},
                         {"ardun.db.pre-restore-wal", "live-wal"},
                         {"ardun.db.pre-restore-shm", "live-shm"},
                     }));
}

// The live database has no companions here, so no rename would overwrite the old safety ones; they
// must be deleted first.
TEST_F(SwapTest, OldSafetyCompanionsDoNotStayBesideANewSafetyCopy) {
  WriteFile(db_, "live");
  WriteFile(db_ + ".pre-restore", "older safety");
  WriteFile(db_ + ".pre-restore-wal", "older safety wal");
  WriteFile(db_ + ".pre-restore-shm", "older safety shm");
  WriteFile(pending_, "staged");
  ASSERT_TRUE(ApplyPending(dir_.path(), db_));
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"ardun.db", "staged"},
                                                         {"ardun.db.pre-restore", "live"}}));
}

TEST_F(SwapTest, StaleCompanionsWithoutADatabaseDoNotStayBesideTheRestoredOne) {
  PopulateWithoutDatabase();
  auto r = ApplyPending(dir_.path(), db_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"ardun.db", "staged"},
                         {"ardun.db.pre-restore-wal", "stale-wal"},
                         {"ardun.db.pre-restore-shm", "stale-shm"},
                     }));
}

// Fails each rename of the swap in turn and compares the folder before and after. For
// "ardun.db-shm" with a live database, two files have moved by then and both must return.
TEST_F(SwapTest, AnyFailedRenameRollsBack) {
  // The swap renames: database, -wal, -shm to their safety names, then the
  // staged file to the database. Each in turn fails once, with and without a
  // live database.
  struct Case {
    bool live;
    std::vector<const char*> steps;
  };
  const Case cases[] = {
      {true, {"ardun.db", "ardun.db-wal", "ardun.db-shm", "restore.pending.db"}},
      {false, {"ardun.db-wal", "ardun.db-shm", "restore.pending.db"}},
  };
  for (const Case& c : cases) {
    for (const char* failing : c.steps) {
      SCOPED_TRACE(std::string(c.live ? "live database: " : "stale companions only: ") + failing);
      if (c.live) {
        Populate();
      } else {
        PopulateWithoutDatabase();
      }
      std::map<std::string, std::string> before = Files();
      const std::string fail_from = dir_.path() + "/" + failing;
      bool failed = false;
      // Fails one time only, so the renames of the roll-back go through to the real call.
      auto rename = [&](const std::string& from, const std::string& to) -> Status {
        if (!failed && from == fail_from) {
          failed = true;
          return Error("rename " + from + ": injected failure");
        }
        return SystemRename(from, to);
      };
      auto r = ApplyPending(dir_.path(), db_, rename);
      ASSERT_FALSE(r);
      // Shows that the swap got as far as the chosen step; otherwise the case would prove nothing.
      EXPECT_TRUE(failed);
      EXPECT_NE(r.error().message().find("injected failure"), std::string::npos);
      // The files are back under their own names, the staged file waits.
      auto after = Files();
      for (const char* name : {"ardun.db", "ardun.db-wal", "ardun.db-shm", "restore.pending.db"}) {
        // Presence is compared first, because operator[] below adds an empty entry for a missing
        // name.
        EXPECT_EQ(after.contains(name), before.contains(name)) << name;
        EXPECT_EQ(after[name], before[name]) << name;
      }
      // The older safety copy may be gone after a failure, so it is not compared; only live or
      // stale content under a safety name is wrong.
      for (const auto& [name, bytes] : after) {
        EXPECT_FALSE(name.starts_with("ardun.db.pre-restore") &&
                     (bytes.starts_with("live") || bytes.starts_with("stale")))
            << name;
      }
      // Empties the folder, so files of one round cannot pass for results of the next.
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
    }
  }
}

TEST(BackupName, StampAndEnding) {
  // The epoch is shown in local time and may fall on 31 December 1969, so only the length is
  // compared, not the digits.
  const std::string plain = BackupName(Clock::TimePoint{}, false);
  EXPECT_TRUE(IsBackupName(plain));
  EXPECT_EQ(plain.size(), std::string("ardun-backup-19700101-000000.zip").size());
  EXPECT_TRUE(BackupName(Clock::TimePoint{}, true).ends_with(".ardunbak"));
  struct Case {
    const char* name;
    bool ok;
  };
  // Nothing is required between prefix and ending, the case of the ending matters and a further
  // ending such as ".tmp" disqualifies the name.
  const Case cases[] = {{"ardun-backup-.zip", true},       {"ardun-backup-x.ardunbak", true},
                        {"ardun-backup-x.zip.tmp", false}, {"backup-20200101.zip", false},
                        {"ardun-backup-x.ZIP", false},     {".ardun-tmp-00ff", false}};
  for (const Case& c : cases) EXPECT_EQ(IsBackupName(c.name), c.ok) << c.name;
}

TEST(WriteToDisk, RefusesRelativeAndWritesAtomically) {
  TempDir dir;
  EXPECT_EQ(WriteToDisk("rel/file", "x").error().message(), "path must be absolute");
  EXPECT_EQ(WriteToDisk(std::string("/tmp/a\0b", 8), "x").error().message(),
            "path must be absolute");
  const std::string target = dir.path() + "/a/b/file";
  ASSERT_TRUE(WriteToDisk(target, "first"));
  // The second write goes over an existing file, and the listing below shows that no temporary
  // file stays beside it.
  ASSERT_TRUE(WriteToDisk(target, "second"));
  EXPECT_EQ(ReadFile(target), "second");
  EXPECT_EQ(Tree(dir.path()), (std::set<std::string>{"a", "a/b", "a/b/file"}));
}

}  // namespace
}  // namespace ardun::backup

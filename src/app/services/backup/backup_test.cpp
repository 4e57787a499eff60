/*
 * Calls the backup and Drive methods by name with JSON arguments, through the method table, and
 * checks what they leave in the settings, the database and the data folder. Start builds an App
 * with a fresh API and table over it, and Stop takes them down, so a Stop and Start pair plays a
 * program restart. Restores need that pair, because the call only stages a database and the next
 * start swaps it in. The cloud fixture also runs a local Google fake and signs in to it before
 * each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "account_fakes.h"
#include "app/api.h"
#include "app/app_test_util.h"
#include "app/services/account/cloud.h"

namespace ardun::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The open dialog answers what the test set and records what it was asked.
struct PickDialogs final : Dialogs {
  // The answer starts out empty, which is how a cancelled dialog looks to the caller.
  std::string answer, title, pattern;
  Result<std::string> ChooseFile(std::string_view t, std::string_view p) override {
    title = t;
    pattern = p;
    return answer;
  }
  Result<std::string> ChooseFolder(std::string_view) override { return std::string(); }
  Result<std::string> SaveFile(std::string_view, std::string_view) override {
    return std::string();
  }
};

class BackupAPITest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Start();
  }
  void TearDown() override {
    Stop();
    AppTest::TearDown();
  }
  void Start(Options o) {
    Make(std::move(o));
    api = std::make_unique<API>(*app_);
    table = std::make_unique<rpc::Methods<API>>(api.get());
    RegisterAPI(*table);
  }
  void Start() { Start(TestOptions()); }
  // Closes the App as the program does at exit.
  void Stop() {
    // Taken down in reverse order of building: the table was made over the API, and the API over
    // the App. The null check below lets Stop run when no App is open.
    table.reset();
    api.reset();
    if (app_) app_->Shutdown();
    app_.reset();
  }
  struct Reply {
    Json result;
    std::string error;
  };
  // Folds two kinds of failure into one string: the table refusing the call, and the method
  // returning an error. An empty `error` means success; a result that does not parse becomes null.
  Reply Call(std::string_view name, const Json& args = Json::array()) {
    auto r = table->Call(name, json::Dump(args));
    if (!r) return {nullptr, r.error().message()};
    return {json::Parse(r->result).value_or(nullptr), r->error};
  }
  void SetMarker(const std::string& v) {
    ASSERT_TRUE(app_->DB->PutJSON("test.marker", Json{{"v", v}}));
  }
  // Returns an empty string when no marker was stored, so a missing marker fails a comparison
  // instead of throwing.
  std::string Marker() {
    Json j;
    if (!app_->DB->GetJSON("test.marker", j)) return "";
    return j["v"].get<std::string>();
  }
  // Files of the data folder whose name starts with `prefix`.
  std::vector<std::string> DataFiles(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }

  std::unique_ptr<API> api;
  std::unique_ptr<rpc::Methods<API>> table;
};

// The marker tells which database is live: "backed up" is the value inside the backup, "changed
// later" the one written after it.
TEST_F(BackupAPITest, RestoreIsSwappedInAtTheNextStart) {
  auto info = Call("BackupInfo");
  ASSERT_EQ(info.error, "");
  EXPECT_EQ(info.result["location"], dir_ + "/backups");
  EXPECT_EQ(info.result["files"], Json::array());
  EXPECT_EQ(info.result["last"], 0);
  EXPECT_EQ(Call("Init").result["restored"], false);

  SetMarker("backed up");
  // Two plain strings in braces make a JSON array, the argument list; an object would need key and
  // value pairs.
  auto made = Call("BackupCreate", {"", "before the change"});
  ASSERT_EQ(made.error, "");
  EXPECT_THAT(made.result["name"].get<std::string>(),
              MatchesRegex("ardun-backup-[0-9]{8}-[0-9]{6}\\.zip"));
  EXPECT_NE(app_->Settings->Get().last_backup, 0);
  info = Call("BackupInfo");
  ASSERT_EQ(info.result["files"].size(), 1u);
  EXPECT_EQ(info.result["files"][0]["path"], made.result["path"]);

  SetMarker("changed later");
  auto staged = Call("BackupRestore", {made.result["path"], ""});
  ASSERT_EQ(staged.error, "");
  EXPECT_EQ(staged.result["note"], "before the change");
  EXPECT_EQ(staged.result["version"], "1.2.2");
  EXPECT_EQ(Marker(), "changed later") << "the running program keeps its data";

  Stop();
  Start();
  EXPECT_TRUE(app_->Restored);
  EXPECT_EQ(Call("Init").result["restored"], true);
  EXPECT_EQ(Marker(), "backed up");
  EXPECT_FALSE(fs::exists(dir_ + "/restore.pending.db"));
  {
    // The database that was swapped out must survive as a safety copy. The block closes it again
    // before the next restart.
    auto safety = store::DB::Open(dir_ + "/ardun.db.pre-restore", clock_);
    ASSERT_TRUE(safety);
    Json j;
    ASSERT_TRUE((*safety)->GetJSON("test.marker", j));
    EXPECT_EQ(j["v"], "changed later");
  }

  // A second restart finds nothing staged, so the restored flag belongs only to the start that did
  // the swap.
  Stop();
  Start();
  EXPECT_FALSE(app_->Restored);
  EXPECT_EQ(Marker(), "backed up");
}

// The swap must be all or nothing: after a failed rename the database, its log and the staged file
// are all still in place, and no safety copy of the database remains.
TEST_F(BackupAPITest, AFailedSwapEndsTheStartAndKeepsTheDatabase) {
  SetMarker("live");
  Stop();
  // A staged copy of the database, an (empty, valid) write-ahead log, and a
  // folder where the log's safety copy must go, so that one rename fails.
  fs::copy_file(dir_ + "/ardun.db", dir_ + "/restore.pending.db");
  std::ofstream(dir_ + "/ardun.db-wal").close();
  // The inner folder keeps this one non-empty, so neither renaming a file onto it nor a plain
  // removal can clear the way.
  fs::create_directories(dir_ + "/ardun.db.pre-restore-wal/x");
  // Built directly instead of through Start, since the failure itself is the expected result.
  auto a = App::New(dir_, TestOptions());
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("applying restored backup: "));
  EXPECT_TRUE(fs::exists(dir_ + "/ardun.db"));
  EXPECT_TRUE(fs::exists(dir_ + "/ardun.db-wal"));
  EXPECT_TRUE(fs::exists(dir_ + "/restore.pending.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/ardun.db.pre-restore"));

  fs::remove_all(dir_ + "/ardun.db.pre-restore-wal");
  // With the obstacle gone, the same staged file is applied, so a failed start costs the user
  // nothing but a retry.
  Start();
  EXPECT_TRUE(app_->Restored);
  EXPECT_EQ(Marker(), "live");
  EXPECT_TRUE(fs::exists(dir_ + "/ardun.db.pre-restore-wal"));
}

TEST_F(BackupAPITest, FolderChoiceAndRefusals) {
  const int64_t last = app_->Settings->Get().last_backup;
  // The manager refuses the folder before the settings are patched, so the stored location stays
  // empty.
  auto bad = Call("BackupSetLocation", {"relative/folder"});
  EXPECT_EQ(bad.error, "choose an absolute folder for backups");
  EXPECT_EQ(app_->Settings->Get().backup_location, "");

  // The path is tidied before it is stored: "mine/../chosen/" becomes "chosen", without the
  // trailing slash.
  auto ok = Call("BackupSetLocation", {root_ + "/mine/../chosen/"});
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.result["location"], root_ + "/chosen");
  EXPECT_EQ(app_->Settings->Get().backup_location, root_ + "/chosen");

  // The folder survives a restart through the setting.
  Stop();
  Start();
  EXPECT_EQ(Call("BackupInfo").result["location"], root_ + "/chosen");

  // No usable folder at all: the backup is refused and lastBackup stays.
  Stop();
  fs::remove_all(root_ + "/chosen");
  std::ofstream(root_ + "/chosen") << "a file in the way";
  fs::remove_all(dir_ + "/backups");
  // With files blocking both the chosen folder and the fallback, the service starts with an empty
  // location.
  std::ofstream(dir_ + "/backups") << "a file in the way";
  Start();
  EXPECT_EQ(Call("BackupInfo").result["location"], "");
  EXPECT_EQ(Call("BackupCreate", {"", ""}).error, "choose a backup location first");
  EXPECT_EQ(app_->Settings->Get().last_backup, last);
  // Calls the service directly, past the API, and must meet the same refusal.
  EXPECT_EQ(app_->Backup->CreateBackup("automatic", 7).error().message(),
            "choose a backup location first");
}

TEST_F(BackupAPITest, RestoreWithoutPathAsksAndACancelIsNoError) {
  // No dialogs are installed yet, so an empty path cannot be resolved and the call fails.
  EXPECT_EQ(Call("BackupRestore", {"", ""}).error, "dialogs unavailable");
  PickDialogs dialogs;
  app_->SetDialogs(&dialogs);
  auto r = Call("BackupRestore", {"", ""});
  EXPECT_EQ(r.error, "");
  // A cancel returns a default manifest, and its blank format is how the caller can tell that
  // nothing was staged.
  EXPECT_EQ(r.result["format"], "");
  EXPECT_EQ(dialogs.title, "Choose a Ardun backup");
  EXPECT_EQ(dialogs.pattern, "*.zip;*.ardunbak");

  auto made = Call("BackupCreate", {"a long password", ""});
  ASSERT_EQ(made.error, "");
  dialogs.answer = made.result["path"];
  EXPECT_EQ(Call("BackupRestore", {"", ""}).error, "this backup is encrypted; enter its password");
  EXPECT_EQ(Call("BackupRestore", {"", "a long password"}).result["encrypted"], true);
  // The dialogs object is local to this test while the App lives until TearDown, so the pointer
  // must be withdrawn first.
  app_->SetDialogs(nullptr);
}

TEST_F(BackupAPITest, MethodsRefuseWhileLocked) {
  ASSERT_TRUE(app_->Settings->SetPIN("2468"));
  ASSERT_TRUE(app_->Lock());
  for (const char* m : {"BackupInfo", "BackupCreate", "BackupRestore", "CloudBackup"}) {
    // The arguments fit each method's parameter count, so the error seen comes from the lock and
    // not from a malformed call.
    Json args = Json::array();
    if (std::string_view(m) != "BackupInfo") args = {"", ""};
    if (std::string_view(m) == "CloudBackup") args = {""};
    EXPECT_EQ(Call(m, args).error, ErrLocked().message()) << m;
  }
  // The refused calls must not have written a backup either.
  EXPECT_TRUE(fs::is_empty(dir_ + "/backups"));
}

// Drive backups against the local Google fake.
class CloudBackupTest : public BackupAPITest {
 protected:
  // Goes to AppTest::SetUp directly, because the parent's SetUp would already start an App without
  // the browser hook. The fake must be running before its URL is put into the settings, and the
  // client id must be set before signing in.
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(google.Start());
    Options o = TestOptions();
    o.open_url = [this](const std::string& url) {
      browser.Open(url);
      return Ok();
    };
    Start(std::move(o));
    Json patch = {{"googleAuthUrl", google.URL()},
                  {"googleTokenUrl", google.URL()},
                  {"googleUserinfoUrl", google.URL()},
                  {"googleApiUrl", google.URL()}};
    ASSERT_TRUE(app_->Settings->Patch(json::Dump(patch)).has_value());
    ASSERT_EQ(Call("GoogleSetClient", {fakes::FakeGoogle::kClientID, ""}).error, "");
    ASSERT_EQ(Call("GoogleSignIn").error, "");
  }

  // Both fakes are members, so they outlive the App, which TearDown closes and whose URL hook
  // points back into this fixture.
  fakes::FakeGoogle google;
  fakes::BrowserStub browser;
};

TEST_F(CloudBackupTest, BackupUploadsAndRestoreStagesWithoutLeftovers) {
  SetMarker("in the cloud");
  // Refused before any upload; the listing below counts only the two later backups.
  EXPECT_EQ(Call("CloudBackup", {"short"}).error, "backup password must be at least 8 characters");
  auto plain = Call("CloudBackup", {""});
  ASSERT_EQ(plain.error, "");
  EXPECT_THAT(plain.result["name"].get<std::string>(),
              MatchesRegex("ardun-backup-[0-9]{8}-[0-9]{6}\\.zip"));
  auto sealed = Call("CloudBackup", {"cloud password"});
  ASSERT_EQ(sealed.error, "");
  EXPECT_THAT(sealed.result["name"].get<std::string>(),
              MatchesRegex("ardun-backup-[0-9]{8}-[0-9]{6}\\.ardunbak"));
  EXPECT_EQ(Call("CloudList").result.size(), 2u);
  EXPECT_TRUE(DataFiles("bk-").empty());

  SetMarker("changed");
  struct Case {
    Json id;
    std::string password;
    std::string error;
  };
  // The refusals come first, so the check for a staged file first runs after a restore that
  // worked. The last case stages again over the one before; both backups hold the same marker, so
  // either would satisfy the final check.
  const Case cases[] = {
      {sealed.result["id"], "", "this backup is encrypted; enter its password"},
      {sealed.result["id"], "wrong password", "wrong password or corrupted backup"},
      {"no-such-file", "", "Drive download failed"},
      {"../../etc/passwd", "", "invalid file id"},
      {sealed.result["id"], "cloud password", ""},
      {plain.result["id"], "", ""},
  };
  for (const Case& c : cases) {
    auto r = Call("CloudRestore", {c.id, c.password});
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "") << c.id;
      EXPECT_EQ(r.result["note"], "cloud");
      EXPECT_TRUE(fs::exists(dir_ + "/restore.pending.db"));
    } else {
      EXPECT_THAT(r.error, HasSubstr(c.error)) << c.id;
    }
    // Checked after every case, since the temporary download must go on failure as well as on
    // success.
    EXPECT_TRUE(DataFiles("cloud-download-").empty()) << c.id;
  }

  Stop();
  Start();
  EXPECT_TRUE(app_->Restored);
  EXPECT_EQ(Marker(), "in the cloud");
}

TEST_F(CloudBackupTest, DeleteRemovesOnlyTheNamedBackup) {
  auto first = Call("CloudBackup", {""});
  // Names carry the time only to the second, so two quick uploads may share one; the ids tell them
  // apart.
  auto second = Call("CloudBackup", {""});
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  // Json::array is spelled out because braces around a single Json value may be read as a copy of
  // it instead of a one-element array.
  ASSERT_EQ(Call("CloudDelete", Json::array({first.result["id"]})).error, "");
  auto left = Call("CloudList").result;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], second.result["id"]);

  EXPECT_EQ(Call("CloudDelete", Json::array({first.result["id"]})).error,
            "Drive delete failed: HTTP 404");
  EXPECT_EQ(Call("CloudDelete", {"../../etc/passwd"}).error, "invalid file id");
  ASSERT_TRUE(app_->Settings->SetPIN("2468"));
  ASSERT_TRUE(app_->Lock());
  EXPECT_EQ(Call("CloudDelete", Json::array({second.result["id"]})).error, ErrLocked().message());
  // Asks the fake itself, because the locked App can no longer list: the refused delete left the
  // second file there.
  EXPECT_EQ(google.FileCount(), 1u);
}

TEST_F(CloudBackupTest, SignInIsAuditedWithTheAccount) {
  // The sign-in under test already happened in SetUp.
  auto audit = Audit(*app_->DB);
  auto row = std::find_if(audit.begin(), audit.end(),
                          [](const store::AuditEntry& e) { return e.action == "google-sign-in"; });
  ASSERT_NE(row, audit.end());
  EXPECT_EQ(row->actor, "user");
  EXPECT_EQ(row->detail, "user@example.com");
  EXPECT_EQ(row->outcome, "ok");

  // A failed sign-in leaves no such row.
  ASSERT_EQ(Call("GoogleSignOut").error, "");
  google.FailNextToken("invalid_grant");
  EXPECT_NE(Call("GoogleSignIn").error, "");
  audit = Audit(*app_->DB);
  // Still one row, the one from SetUp.
  EXPECT_EQ(std::count_if(audit.begin(), audit.end(),
                          [](const store::AuditEntry& e) { return e.action == "google-sign-in"; }),
            1);
}

TEST_F(CloudBackupTest, StartRecordNamesTheSignedInGoogleAccount) {
  Json st = Call("Init").result;
  EXPECT_TRUE(st["googleReady"].get<bool>());
  EXPECT_EQ(st["user"]["email"], "user@example.com");
  EXPECT_EQ(st["user"]["name"], "Test User");
  // Signing out must clear the user from the start record, not leave the old address behind.
  ASSERT_EQ(Call("GoogleSignOut").error, "");
  EXPECT_TRUE(Call("Init").result["user"].is_null());
}

}  // namespace
}  // namespace ardun::app

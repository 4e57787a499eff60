// Saved program versions, roll-back and the update service over a real App,
// a loopback HTTPS feed with a test authority and a test signing key.
#include "app/services/update/update.h"
#include "base/temp_dir_test_util.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "app/api.h"
#include "app/app_test_util.h"
#include "base/crypto.h"
#include "platform/process.h"
#include "settings/manager.h"
#include "tls_fake.h"
#include "update/manifest.h"

namespace ardun::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using fakes::Request;

using testutil::ReadFile;

// The stream is a temporary, so the data is flushed and the file closed before chmod runs.
void Spit(const std::string& path, std::string_view data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// Sorted, so that results can be compared. With the error code overload a missing folder gives an
// empty list instead of an exception.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the service inside a real App against a loopback feed, with the clock, the key, the
// authority, the program file and the sleeping replaced. Tests go through the API's method table
// with Call, or straight to `svc_` when they need the context or the `download` flag.
class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Make();
    ASSERT_TRUE(fakes::MakeTestPKI(root_, &pki_));
    feed_ = std::make_unique<fakes::TLSServer>(pki_);
    ASSERT_TRUE(feed_->Start());
    std::tie(priv_, pub_) = fakes::NewEd25519Key();
    tmp_ = root_ + "/tmp";
    fs::create_directories(tmp_);
    // The "running program": a small script, so saved copies can be started.
    exe_ = root_ + "/ardunai";
    // Writes its number of arguments to copy-ran, so a test can see both that a copy was started
    // and how.
    Spit(exe_, "#!/bin/sh\necho \"started $#\" > '" + root_ + "/copy-ran'\n", 0755);

    UpdateService::Options o;
    o.clock = &clock_;
    o.exe = exe_;
    o.temp_dir = tmp_;
    o.public_key = pub_;
    o.ca_file = pki_.ca_file;
    // Sleeps return at once and are only noted. With a budget of 2 the answers are true, true,
    // false, and the false one ends the loop as an ended context would. The lock is needed because
    // the quit task calls this from its own thread.
    o.wait = [this](const Context& ctx, Clock::TimePoint::duration d) {
      std::lock_guard l(wait_mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return !ctx.Done() && (wait_budget_ < 0 || wait_budget_-- > 0);
    };
    app_->Update = std::make_unique<UpdateService>(*app_, o);
    // Points into `app_->Update`, so a test that puts in another service has to fetch it again
    // before using it.
    svc_ = UpdateOf(*app_);
    svc_->SetQuitHook([this] { quits_++; });
    // The service takes the feed's address from the settings, so this is what leads it to the
    // loopback server.
    ASSERT_TRUE(app_->Settings->Patch(R"({"siteUrl":")" + feed_->URL() + R"("})"));

    api_ = std::make_unique<API>(*app_);
    table_ = std::make_unique<rpc::Methods<API>>(api_.get());
    RegisterAPI(*table_);
  }
  // The order matters: the table uses the API object, so it goes first. The service goes before
  // the feed stops, because destroying it joins tasks that may still be talking to the server.
  void TearDown() override {
    table_.reset();
    api_.reset();
    app_->Update.reset();
    feed_->Stop();
    AppTest::TearDown();
  }

  // `error` holds either the method's own error or the failure of the call itself; in the second
  // case `result` is null.
  struct Answer {
    Json result;
    std::string error;
  };
  Answer Call(std::string_view name, const Json& args = Json::array()) {
    auto r = table_->Call(name, json::Dump(args));
    if (!r) return {nullptr, r.error().message()};
    return {json::Parse(r->result).value_or(nullptr), r->error};
  }

  // Publishes `version` with `installer` at /dl/setup.exe on the stable feed.
  update::Manifest Publish(const std::string& version, const std::string& installer,
                           bool with_size = true, bool mandatory = false) {
    update::Manifest m;
    m.Version = version;
    m.Channel = "stable";
    m.Published = "2026-12-01T10:00:00Z";
    m.Notes = "What changed in " + version;
    m.URL = feed_->URL() + "/dl/setup.exe";
    m.SHA256 = crypto::SHA256Hex(installer);
    // A size of 0 makes verifyInstaller skip its size comparison and leaves the download without a
    // total.
    m.Size = with_size ? static_cast<int64_t>(installer.size()) : 0;
    m.Mandatory = mandatory;
    // Signed once all fields are set, with the private half of the key the service was given.
    EXPECT_TRUE(m.Sign(priv_));
    const std::string feed = update::EncodeManifest(m);
    // The handlers own copies of their texts, as they answer long after this function has
    // returned. Publishing again replaces both replies.
    feed_->Handle("GET", "/updates/latest.json",
                  [feed](const Request&) { return Reply::JSON(feed); });
    feed_->Handle("GET", "/dl/setup.exe", [installer](const Request&) {
      Reply r = Reply::Text(installer);
      r.content_type = "application/octet-stream";
      return r;
    });
    return m;
  }
  // Together with Downloads, this lets a test tell a real request from an answer out of the stored
  // record.
  size_t FeedHits() { return feed_->RequestsTo("/updates/latest.json").size(); }
  size_t Downloads() { return feed_->RequestsTo("/dl/setup.exe").size(); }
  std::vector<Json> Payloads(std::string_view name) {
    std::vector<Json> out;
    for (const auto& [n, p] : events_.All()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  std::string VersionsDir() { return dir_ + "/versions"; }

  fakes::TestPKI pki_;
  std::unique_ptr<fakes::TLSServer> feed_;
  std::string priv_, pub_, tmp_, exe_;
  UpdateService* svc_ = nullptr;
  // Atomic because the hook runs on the service's quit task while the test reads the count.
  std::atomic<int> quits_{0};
  // Guards `waits_` and the budget against the service's tasks.
  std::mutex wait_mu_;
  std::vector<std::chrono::milliseconds> waits_;
  int wait_budget_ = -1;  // waits that return true; -1: all
  std::unique_ptr<API> api_;
  std::unique_ptr<rpc::Methods<API>> table_;
};

TEST(VersionNamesTest, SanitizeValidateAndFriendlyTexts) {
  EXPECT_EQ(sanitizeFile(""), "v");
  EXPECT_EQ(sanitizeFile("1.2.2 beta"), "1.2.2beta");
  // The slash, both bytes of "é" and the underscore go, while the dots stay.
  EXPECT_EQ(sanitizeFile("../é_x"), "..x");
  for (std::string_view ok :
       {"ArdunAI-1.2.2-20261217-101010.exe", "ArdunAI-x.exe", "ArdunAI-a_b.exe"}) {
    EXPECT_TRUE(validVersionName(ok)) << ok;
  }
  const std::string long_name = "ArdunAI-" + std::string(68, 'a') + ".exe";  // 80 bytes
  // The names fail for different reasons: path separators, a wrong ending, nothing between prefix
  // and suffix, a lower-case prefix, no text at all, and a length of exactly 80 bytes.
  for (std::string_view bad : std::vector<std::string_view>{
           "..\\x.exe", "../x.exe", "ArdunAI-a.exe.part", "ArdunAI-.exe", "ArdunAI-a/b.exe",
           "ardunai-x.exe", "", std::string_view(long_name)}) {
    EXPECT_FALSE(validVersionName(bad)) << bad;
  }
  struct {
    const char* err;
    const char* want;
  } cases[] = {
      {"can't reach the update server: dial tcp x: connection refused",
       "Can't reach the update server. Check your internet connection and try again."},
      {"context deadline exceeded",
       "The update server took too long to answer. Try again in a minute."},
      {"update manifest signature is invalid",
       "The update failed its security check and was not installed."},
      {"download returned 404", "No update information is published yet."},
      {"download is larger than expected", "download is larger than expected"},
  };
  // The last case holds none of the known fragments, so its text comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(friendlyUpdateErr(Error(c.err)), c.want) << c.err;
  // Nothing matches here either, and the 300 bytes are cut to the limit.
  EXPECT_EQ(friendlyUpdateErr(Error(std::string(300, 'x'))).size(), 160u);
}

TEST_F(UpdateTest, SavedVersionsKeepTheFiveNewestNewestFirst) {
  fs::create_directories(VersionsDir());
  // Five older copies, a day apart, plus entries that are no copies.
  const std::vector<std::string> old = {"ArdunAI-1.0.0-20260101-000000.exe",
                                        "ArdunAI-1.1.0-20260102-000000.exe",
                                        "ArdunAI-1.3.0-beta-20260103-000000.exe", "ArdunAI-x.exe",
                                        "ArdunAI-1.2.0-20260105-000000.exe"};
  for (size_t i = 0; i < old.size(); ++i) {
    const std::string p = VersionsDir() + "/" + old[i];
    Spit(p, "old");
    // The list is ordered by modification time, not by the date in the name, so the times are set
    // by hand: index 0 is the oldest and index 4 is four days newer. This also places
    // "ArdunAI-x.exe", which has no date in its name.
    timespec ts[2] = {{1767225600 + static_cast<time_t>(i) * 86400, 0},
                      {1767225600 + static_cast<time_t>(i) * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  Spit(VersionsDir() + "/ArdunAI-a.exe.part", "partial");
  Spit(VersionsDir() + "/notes.txt", "not a copy");
  // Its name is valid, so only the test for folders in listVersions can keep it out.
  fs::create_directories(VersionsDir() + "/ArdunAI-dir.exe");

  // This is the sixth copy, so pruning has to remove exactly one, old[0].
  auto saved = Call("VersionSave", {false});
  ASSERT_EQ(saved.error, "");
  const std::string name = saved.result["name"];
  EXPECT_TRUE(name.starts_with("ArdunAI-1.2.2-")) << name;
  EXPECT_EQ(saved.result["version"], "1.2.2");
  EXPECT_EQ(saved.result["size"], ReadFile(exe_).size());
  EXPECT_EQ(saved.result["cloud"], false);
  EXPECT_EQ(ReadFile(VersionsDir() + "/" + name), ReadFile(exe_));
  struct stat st {};
  ASSERT_EQ(stat((VersionsDir() + "/" + name).c_str(), &st), 0);
  // The program file itself has 0755, so this shows that the mode is set by the save and not taken
  // from the source.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto list = Call("Versions").result;
  std::vector<std::string> names, versions;
  for (const auto& v : list) {
    names.push_back(v["name"]);
    versions.push_back(v["version"]);
    EXPECT_EQ(v["cloud"], false);
  }
  // Newest first: the new copy, then the old ones in reverse order without old[0].
  EXPECT_EQ(names, (std::vector<std::string>{name, old[4], old[3], old[2], old[1]}));
  // The empty entry is "ArdunAI-x.exe", which has no dash after the prefix. The beta copy shows
  // "1.3.0" because its version ends at the first dash.
  EXPECT_EQ(versions, (std::vector<std::string>{"1.2.2", "1.2.0", "", "1.3.0", "1.1.0"}));
  // The oldest copy went; what is not a copy stayed.
  EXPECT_FALSE(fs::exists(VersionsDir() + "/" + old[0]));
  EXPECT_TRUE(fs::exists(VersionsDir() + "/ArdunAI-a.exe.part"));
  EXPECT_TRUE(fs::exists(VersionsDir() + "/notes.txt"));
  // Index 0 is the latest audit entry, as the check after the delete shows again.
  EXPECT_EQ(Audit(*app_->DB)[0].action, "version-saved");

  EXPECT_EQ(Call("VersionDelete", {old[4]}).error, "");
  EXPECT_FALSE(fs::exists(VersionsDir() + "/" + old[4]));
  EXPECT_EQ(Audit(*app_->DB)[0].action, "version-deleted");
  // The name is still valid, so this error comes from the removal of a file that is already gone.
  EXPECT_NE(Call("VersionDelete", {old[4]}).error, "");
}

TEST_F(UpdateTest, BadVersionNamesTouchNothing) {
  fs::create_directories(VersionsDir());
  Spit(root_ + "/x.exe", "outside");
  Spit(VersionsDir() + "/ArdunAI-a.exe.part", "partial");
  // None of these passes validVersionName, so both methods return before they build a path. The
  // last one is 8 + 72 + 4 = 84 bytes long.
  for (const std::string& bad :
       std::vector<std::string>{"../../x.exe", "..\\x.exe", "ArdunAI-a.exe.part",
                                "ArdunAI-" + std::string(72, 'a') + ".exe"}) {
    EXPECT_EQ(Call("VersionDelete", {bad}).error, "unknown version file") << bad;
    EXPECT_EQ(Call("VersionRestore", {bad}).error, "unknown version file") << bad;
  }
  // A valid name without a file gets past the name check and stops at stat, which still comes
  // before the script is written and the quit is scheduled.
  EXPECT_EQ(Call("VersionRestore", {"ArdunAI-9.9.9-20260101-000000.exe"}).error,
            "that saved version is not available");
  EXPECT_TRUE(fs::exists(root_ + "/x.exe"));
  EXPECT_TRUE(fs::exists(VersionsDir() + "/ArdunAI-a.exe.part"));
  EXPECT_TRUE(Names(tmp_).empty());
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdateTest, CloudSaveNeedsTheSettingAndReportsAFailedUpload) {
  auto refused = Call("VersionSave", {true});
  EXPECT_EQ(refused.error, "cloud version backups are off (Settings → Backups)");
  // The setting is tested before the folder is made, so the refusal leaves no trace.
  EXPECT_FALSE(fs::exists(VersionsDir()));

  ASSERT_TRUE(app_->Settings->Patch(R"({"versionCloud":true})"));
  events_.Clear();
  auto saved = Call("VersionSave", {true});
  EXPECT_EQ(saved.error, "");
  // The upload fails in this setup, yet the call succeeds: the copy is on disk, and the failure
  // shows only as Cloud false and one notice.
  EXPECT_EQ(saved.result["cloud"], false);
  EXPECT_TRUE(fs::exists(VersionsDir() + "/" + saved.result["name"].get<std::string>()));
  auto notices = Payloads("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["kind"], "cloud-version");
  // Only the fixed beginning is compared, as the rest is the upload's own message.
  EXPECT_TRUE(notices[0]["text"].get<std::string>().starts_with(
      "Version saved locally, but the cloud upload failed: "));
}

TEST_F(UpdateTest, TheLockRefusesEveryUpdateMethod) {
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  const std::string locked = ErrLocked().message();
  EXPECT_EQ(Call("VersionSave", {false}).error, locked);
  EXPECT_EQ(Call("VersionDelete", {"ArdunAI-x.exe"}).error, locked);
  EXPECT_EQ(Call("VersionRestore", {"ArdunAI-x.exe"}).error, locked);
  auto install = Call("InstallUpdate");
  EXPECT_EQ(install.error, locked);
  // The refusal must not hand out an update record next to the error.
  EXPECT_TRUE(install.result.is_null());
  for (const char* name : {"Versions", "UpdateStatus", "CheckForUpdates"}) {
    EXPECT_EQ(Call(name).error, locked) << name;
  }
  EXPECT_EQ(Call("SkipUpdate", {"1.3.0"}).error, locked);
  // The lock has to refuse before anything happens: no skip is stored, no folder is made and the
  // feed gets no request.
  EXPECT_EQ(app_->Settings->Get().skip_version, "");
  EXPECT_FALSE(fs::exists(VersionsDir()));
  EXPECT_EQ(FeedHits(), 0u);
}

// The roll-back starts the saved copy only once "the program" (a stand-in
// process) has ended, then the script removes itself.
TEST_F(UpdateTest, RollBackWaitsForTheProgramThenStartsTheCopy) {
  // Plays the running program. The script could not be tested against the test process itself,
  // which does not end in between.
  platform::Command sleeper;
  sleeper.argv = {"sleep", "600"};
  auto program = platform::Child::Start(sleeper);
  ASSERT_TRUE(program) << program.error().message();
  UpdateService::Options o;
  o.clock = &clock_;
  o.exe = exe_;
  o.temp_dir = tmp_;
  o.pid = program->pid();
  // Does not sleep, so the quit hook is called without the delay while the sleeper still runs.
  // That separates the quit from the script's own waiting.
  o.wait = [](const Context& ctx, Clock::TimePoint::duration) { return !ctx.Done(); };
  // `svc_` still points to the service destroyed here, so this test goes through the app and the
  // API only.
  app_->Update = std::make_unique<UpdateService>(*app_, o);
  std::atomic<int> quits{0};
  app_->Update->SetQuitHook([&] { quits++; });

  auto saved = Call("VersionSave", {false});
  ASSERT_EQ(saved.error, "");
  ASSERT_EQ(Call("VersionRestore", Json::array({saved.result["name"]})).error, "");
  EXPECT_TRUE(Eventually([&] { return quits == 1; }));
  EXPECT_EQ(Audit(*app_->DB)[0].action, "version-restore");
  EXPECT_EQ(Audit(*app_->DB)[0].outcome, "scheduled");
  auto scripts = Names(tmp_);
  // The script deletes itself only after its loop, so finding it here means that it is still
  // polling, and the copy must not have run yet.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("ardun-restore-")) << scripts[0];
  EXPECT_FALSE(fs::exists(root_ + "/copy-ran"));

  // Killing alone is not enough: until Wait collects the ended process, `kill -0` still finds its
  // id and the script keeps polling.
  platform::KillTree(*program);
  (void)program->Wait();
  EXPECT_TRUE(Eventually([&] { return fs::exists(root_ + "/copy-ran"); }));
  EXPECT_TRUE(Eventually([&] { return Names(tmp_).empty(); }));
  // The shell creates the file before echo fills it, so the content is awaited separately. The 0
  // shows that the copy was started without arguments.
  EXPECT_TRUE(Eventually([&] { return ReadFile(root_ + "/copy-ran") == "started 0\n"; }));
}

TEST_F(UpdateTest, CheckFindsANewerVersionAndDownloadsWithProgress) {
  const std::string installer(600000, 'I');
  Publish("1.3.0", installer);
  auto r = Call("CheckForUpdates");  // autoUpdate is on: a background download follows
  EXPECT_EQ(r.result["available"], true);
  EXPECT_EQ(r.result["latest"], "1.3.0");
  EXPECT_EQ(r.result["notes"], "What changed in 1.3.0");
  EXPECT_EQ(r.result["checking"], false);
  // Only that a time was recorded matters here, so the value is not compared.
  EXPECT_NE(r.result["checked"], "");
  // The download runs in the background; "update:ready" follows the state.
  EXPECT_TRUE(
      Eventually([&] { return svc_->status().Ready && !Payloads("update:ready").empty(); }));

  auto progress = Payloads("update:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Strictly rising, because downloadUpdate drops a percentage equal to the one before.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
  auto ready = Payloads("update:ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["ready"], true);
  EXPECT_EQ(ready[0]["progress"], 100);
  // The background download goes on from the finished check and does not announce the version a
  // second time.
  EXPECT_EQ(Payloads("update:available").size(), 1u);
  EXPECT_EQ(ReadFile(dir_ + "/updates/ArdunAI-Setup-1.3.0.exe"), installer);
  EXPECT_EQ(Audit(*app_->DB)[0].action, "update-downloaded");
  EXPECT_EQ(Audit(*app_->DB)[0].outcome, "verified");

  // An even newer release drops the ready installer.
  Publish("1.4.0", "newer");
  // Only checks, so the record shows what the change from 1.3.0 to 1.4.0 cleared, before any new
  // download could fill it again.
  auto newer = svc_->checkUpdates(Context::Background(), false);
  EXPECT_FALSE(newer.Ready);
  EXPECT_EQ(newer.Progress, 0);
  EXPECT_EQ(newer.Latest, "1.4.0");

  // Nothing newer (also a 404) says "up to date" with the running version.
  feed_->Handle("GET", "/updates/latest.json",
                [](const Request&) { return Reply::Text("none", 404); });
  auto none = svc_->checkUpdates(Context::Background(), false);
  EXPECT_FALSE(none.Available);
  // Latest falls back to the running version instead of keeping 1.4.0 from the check before.
  EXPECT_EQ(none.Latest, "1.2.2");
  EXPECT_EQ(none.Error, "");
}

TEST_F(UpdateTest, WithoutASizeThereIsNoProgressUntilReady) {
  Publish("1.3.0", std::string(300000, 'I'), /*with_size=*/false);
  auto r = svc_->checkUpdates(Context::Background(), true);
  // With `download` set the call returns after the file is there, so no waiting is needed.
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.Progress, 100);
  // Without a total the progress callback returns early. The 100 comes from the end of the
  // download, which reports it through the record and "update:ready".
  EXPECT_TRUE(Payloads("update:progress").empty());
  EXPECT_EQ(Payloads("update:ready").size(), 1u);
}

TEST_F(UpdateTest, ASecondCheckReturnsAtOnceWhileOneRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Publish("1.3.0", "installer");
  const std::string feed = update::EncodeManifest(Publish("1.3.0", "installer"));
  // Holds the first check inside its request until the test lets go, so the second one surely
  // meets a running check.
  feed_->Handle("GET", "/updates/latest.json", [&, feed](const Request&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return Reply::JSON(feed);
  });
  std::thread first([&] { (void)svc_->checkUpdates(Context::Background(), false); });
  // Once the request has arrived, the first check has set its busy flag, and the second call can
  // be made without a race.
  ASSERT_TRUE(Eventually([&] { return FeedHits() == 1; }));
  auto second = Call("CheckForUpdates").result;
  EXPECT_EQ(second["checking"], true);
  // Still one request: the second caller was answered from the record.
  EXPECT_EQ(FeedHits(), 1u);
  {
    std::lock_guard l(mu);
    // Changed under the mutex so that the handler cannot miss the wake-up between its test and its
    // wait.
    release = true;
  }
  cv.notify_all();
  // The handler uses `mu`, `cv` and `release` by reference, so the check has to finish before they
  // go out of scope.
  first.join();
  EXPECT_FALSE(svc_->status().Checking);
  EXPECT_TRUE(svc_->status().Available);
}

TEST_F(UpdateTest, SkippedVersionsAndMandatoryReleases) {
  Publish("1.3.0", "installer");
  ASSERT_EQ(Call("SkipUpdate", {"1.3.0"}).error, "");
  EXPECT_EQ(app_->Settings->Get().skip_version, "1.3.0");
  // No check has run yet; skipUpdate marks the record itself.
  EXPECT_EQ(Call("UpdateStatus").result["skipped"], true);

  // The loop: 90 s, one pass, 6 h, one pass, then the program ends.
  wait_budget_ = 2;
  svc_->UpdateLoop(Context::Background());
  // Three waits make two passes: the third returns false and ends the loop.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{90s, 6h, 6h}));
  EXPECT_EQ(FeedHits(), 2u);
  // Both passes found the version, but a skipped one is neither announced nor fetched by the
  // background check.
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_TRUE(Payloads("update:available").empty());
  EXPECT_TRUE(svc_->status().Skipped);

  // The check button still downloads a skipped version.
  UpdateService::Options plain;
  // A new service is needed because UpdateLoop closes the old one at its end, after which a
  // background download would be dropped.
  plain.clock = &clock_;
  plain.public_key = pub_;
  plain.ca_file = pki_.ca_file;
  app_->Update = std::make_unique<UpdateService>(*app_, plain);
  svc_ = UpdateOf(*app_);
  auto r = Call("CheckForUpdates").result;
  EXPECT_EQ(r["skipped"], true);
  EXPECT_TRUE(Eventually([&] { return svc_->status().Ready; }));
  EXPECT_TRUE(Payloads("update:available").empty());

  // A mandatory release cannot be skipped.
  Publish("1.3.0", "installer", true, /*mandatory=*/true);
  auto m = svc_->checkUpdates(Context::Background(), false);
  // The settings still name 1.3.0, but the mandatory flag overrules them, and the version is
  // announced for the first time in this test.
  EXPECT_FALSE(m.Skipped);
  EXPECT_EQ(Payloads("update:available").size(), 1u);

  // A skip text over 20 bytes is accepted but not kept.
  EXPECT_EQ(Call("SkipUpdate", {std::string(21, '1')}).error, "");
  // The earlier "1.3.0" is gone as well, so the long text did replace it before it was dropped.
  EXPECT_EQ(app_->Settings->Get().skip_version, "");
}

// A skip changes only its own key: a settings change made by someone else
// while skips run is never undone.
TEST_F(UpdateTest, SkipKeepsSettingsChangedMeanwhile) {
  std::atomic<bool> done{false};
  std::thread skipper([&] {
    while (!done) ASSERT_TRUE(svc_->skipUpdate("1.3.0"));
  });
  int reverted = 0;
  for (int64_t keep = 1; keep <= 100; ++keep) {
    ASSERT_TRUE(app_->Settings->Patch(R"({"backupKeep":)" + std::to_string(keep) + "}"));
    // If a skip wrote back all settings as it had read them earlier, an older value would show up
    // here. The result is counted, so one run shows how often it happened.
    if (app_->Settings->Get().backup_keep != keep) reverted++;
  }
  done = true;
  skipper.join();
  EXPECT_EQ(reverted, 0);
  EXPECT_EQ(app_->Settings->Get().backup_keep, 100);
  EXPECT_EQ(app_->Settings->Get().skip_version, "1.3.0");
}

TEST_F(UpdateTest, NoFeedRequestWhileAutoUpdateIsOff) {
  Publish("1.3.0", "installer");
  ASSERT_TRUE(app_->Settings->Patch(R"({"autoUpdate":false})"));
  wait_budget_ = 3;
  svc_->UpdateLoop(Context::Background());
  // A budget of 3 gives three passes and a fourth wait that ends the loop. The setting is off on
  // each pass, so none of them reaches the feed.
  EXPECT_EQ(waits_.size(), 4u);
  EXPECT_EQ(FeedHits(), 0u);
}

TEST_F(UpdateTest, InstallStartsTheVerifiedInstallerAndQuits) {
  const std::string marker = root_ + "/installer-ran";
  // The installer is a script that writes its arguments to the marker, which proves both that it
  // ran and what it was given.
  const std::string installer = "#!/bin/sh\necho \"$@\" > '" + marker + "'\n";
  Publish("1.3.0", installer);
  ASSERT_TRUE(app_->Settings->Patch(R"({"autoUpdate":false})"));

  // No check came before, so this one call has to check, download, save a copy, verify and start.
  auto r = Call("InstallUpdate");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result["ready"], true);
  EXPECT_TRUE(Eventually([&] { return ReadFile(marker) == "/S /UPDATE\n"; }));
  EXPECT_TRUE(Eventually([&] { return quits_ == 1; }));
  auto audit = Audit(*app_->DB);
  EXPECT_EQ(audit[0].action, "update-install");
  EXPECT_EQ(audit[0].detail, "1.3.0");
  EXPECT_EQ(audit[0].outcome, "started");
  // A copy of the running program was kept first.
  EXPECT_EQ(Call("Versions").result.size(), 1u);
}

TEST_F(UpdateTest, InstallRefusesAnInstallerChangedOnDiskAndDownloadsAgain) {
  const std::string marker = root_ + "/installer-ran";
  const std::string installer = "#!/bin/sh\necho \"$@\" > '" + marker + "'\n";
  Publish("1.3.0", installer);
  // With version backups off, the install must not create the versions folder, which the last line
  // of this test checks.
  ASSERT_TRUE(app_->Settings->Patch(R"({"autoUpdate":false,"versionBackups":false})"));
  ASSERT_TRUE(svc_->checkUpdates(Context::Background(), true).Ready);
  const std::string file = dir_ + "/updates/ArdunAI-Setup-1.3.0.exe";
  std::string tampered = installer;
  // Changes one byte and keeps the length, so the size check passes and only the hash can notice
  // it.
  tampered[0] = 'X';
  Spit(file, tampered);

  EXPECT_EQ(Call("InstallUpdate").error,
            "the downloaded update failed its checksum — download it again");
  EXPECT_FALSE(svc_->status().Ready);
  EXPECT_FALSE(fs::exists(marker));
  // Puts yet another wrong file in place. The failed install cleared the ready state, so the next
  // one must fetch the installer again and not look at this file.
  Spit(file, installer + "more");
  EXPECT_EQ(Downloads(), 1u);

  ASSERT_EQ(Call("InstallUpdate").error, "");
  // One download came from the check and one from the second install; the refused install made
  // none.
  EXPECT_EQ(Downloads(), 2u);
  EXPECT_TRUE(Eventually([&] { return fs::exists(marker); }));
  EXPECT_FALSE(fs::exists(VersionsDir()));
}

// While the background download runs, an install neither waits for it nor
// starts a second one: it answers at once with the record's error, if any.
TEST_F(UpdateTest, InstallDuringARunningDownloadAnswersAtOnce) {
  Publish("1.3.0", "installer");
  ASSERT_TRUE(app_->Settings->Patch(R"({"autoUpdate":false})"));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the download open, so the installs below meet a download that is still running.
  feed_->Handle("GET", "/dl/setup.exe", [&](const Request&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    Reply r = Reply::Text("installer");
    r.content_type = "application/octet-stream";
    return r;
  });
  auto let_go = [&] {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  };
  ASSERT_TRUE(svc_->checkUpdates(Context::Background(), false).Available);
  std::thread download([&] { (void)svc_->downloadUpdate(Context::Background()); });
  // The thread must be released and joined before FAIL leaves the test, as destroying a joinable
  // std::thread ends the program.
  if (!Eventually([&] { return Downloads() == 1; })) {
    let_go();
    download.join();
    FAIL() << "the download never reached the feed";
  }

  // Available is set and Ready is not, so the install asks for a download and is turned away at
  // once. The record has no error yet, which leaves the general text.
  EXPECT_EQ(Call("InstallUpdate").error, "download failed");
  // A check that fails meanwhile leaves its error in the record.
  feed_->Handle("GET", "/updates/latest.json",
                [](const Request&) { return Reply::Text("busy", 503); });
  (void)svc_->checkUpdates(Context::Background(), false);
  // The failed check left Available as it was, so the install takes the same path as before but
  // now finds a text in the record.
  EXPECT_EQ(Call("InstallUpdate").error, "update server returned 503");
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_EQ(quits_, 0);

  let_go();
  download.join();
  // The failed check did not replace the wanted version either, so the finished file is still the
  // right one and is accepted.
  EXPECT_TRUE(svc_->status().Ready);
}

TEST_F(UpdateTest, InstallWithNothingNewerOrAFailedDownload) {
  Publish("1.2.2", "same");
  // The feed offers the version that is already running, so the install's own check finds nothing
  // newer.
  EXPECT_EQ(Call("InstallUpdate").error, "you already have the latest version");

  Publish("1.3.0", "installer");
  feed_->Handle("GET", "/dl/setup.exe", [](const Request&) { return Reply::Text("no", 500); });
  // friendlyUpdateErr knows no fragment of this message and passes it on as it is.
  EXPECT_EQ(Call("InstallUpdate").error, "download returned 500");
  // The failure also stays in the record, where a later status call can show it.
  EXPECT_EQ(svc_->status().Error, "download returned 500");
  EXPECT_EQ(quits_, 0);
}

}  // namespace
}  // namespace ardun::app

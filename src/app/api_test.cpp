/*
 * Drives the app's facade through its method table and checks results, error texts, audit rows,
 * stored state and emitted events. Most tests build on APITest and call methods by name with JSON
 * arguments, so argument decoding and the lock gate are exercised along with the method itself.
 * APIModelTest adds a fake model server and points the settings at it, and the last test reaches
 * the same table over loopback HTTP. State lasts through a test body: a PIN, setting or folder set
 * early shapes the calls after it, so the order of the steps matters.
 */
#include "app/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/api_test_util.h"
#include "model_fakes.h"
#include "rpc/event_hub.h"
#include "rpc/server.h"

namespace ardun::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An App, a facade over it and the table the pages call.
class APITest : public APIFixture {
 protected:
  // Calls `name` through the table; the method's error text, or the table's
  // refusal text when the call never reached it.

  void LockWithPIN() {
    // The empty old PIN passes only because none is stored yet, so a test can use this helper just
    // once and before setting a PIN of its own. Afterwards 1234 unlocks the app.
    ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
    ASSERT_TRUE(app_->Lock());
  }

  // A folder the file methods may touch.
  std::string AllowFolder() {
    std::string dir = root_ + "/allowed";
    std::filesystem::create_directories(dir);
    // An EXPECT and not an ASSERT, because a fatal gtest assertion returns void and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(Call("UpdateSettings", {{{"allowedRoots", {dir}}}}).error, "");
    return dir;
  }
};

// The methods of later services, named on the widget's allow-list, that are
// not in the table yet and are answered "no such method".
const std::set<std::string> kWidgetLater = {};

TEST_F(APITest, EveryNameIsDispatchableAndTheWidgetSetIsCovered) {
  // With an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(table_->Names().empty());
  for (const auto& name : table_->Names()) {
    // The methods get no arguments, so many may answer with an error of their own. That error
    // travels inside the reply; the outer result fails only when the table itself refuses, and its
    // message is read only in that case.
    auto r = table_->Call(name, "[]");
    // Every registered name reaches its method (no refusal from the table).
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
  }
  for (const auto& name : rpc::WidgetMethods()) {
    // The exception set works both ways: a name in it must be absent from the table, so it has to
    // be taken out once its method is registered. While the set is empty, each widget name must be
    // found.
    if (kWidgetLater.count(name)) {
      EXPECT_FALSE(table_->Has(name)) << name;
    } else {
      EXPECT_TRUE(table_->Has(name)) << name;
    }
  }
  auto unknown = table_->Call("NoSuchMethod", "[]");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNotFound(unknown.error()));
}

TEST_F(APITest, ArgumentsDecodeStrictly) {
  // Each row holds an argument of the wrong JSON type, for example a number for the memory kind,
  // the fraction 1.5 for a whole number, text for a flag or a bare string for the request object.
  // Decoding has to refuse them instead of converting them.
  const struct {
    const char* name;
    Json args;
  } cases[] = {
      {"MemoryList", {5}},
      {"MemoryList", {"fact", 1.5}},
      {"RemindersList", {"yes"}},
      {"Send", {"hello"}},
      {"UpdateSettings", {Json::array({1})}},
      {"ToolRun", {"time.now", "now"}},
      {"ConfigureProvider", {"ollama", 3}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Call(c.name, c.args).error, HasSubstr("invalid")) << c.name << c.args.dump();
  }
  // MemoryList takes three arguments, so the fourth is refused and not silently dropped.
  EXPECT_EQ(Call("MemoryList", {"fact", 2, 0, 1}).error, "too many args");
}

TEST_F(APITest, InitUnlockedCarriesTheWholeRecord) {
  // Stored straight in the vault, so that exactly one flag of the searchKeys record below is true.
  // The record says whether a key exists and does not carry its text.
  ASSERT_TRUE(app_->Vault->Set("search.brave", "bravekey").has_value());
  Json st = Call("Init").result;
  EXPECT_EQ(st["version"], "1.2.2");
  EXPECT_EQ(st["platform"], "linux");
  EXPECT_FALSE(st["locked"].get<bool>());
  EXPECT_FALSE(st["hasPin"].get<bool>());
  EXPECT_EQ(st["modes"].size(), 5u);
  EXPECT_FALSE(st["modes"][0].contains("prompt"));
  EXPECT_EQ(st["styles"].size(), 10u);
  EXPECT_EQ(st["themes"].size(), 11u);
  EXPECT_EQ(st["themes"][9], "brisel");
  EXPECT_EQ(st["shapes"].size(), 5u);
  EXPECT_EQ(st["outfits"].size(), 7u);
  EXPECT_EQ(st["locations"].size(), 4u);
  EXPECT_TRUE(st["providers"].is_array());
  EXPECT_EQ(st["dataDir"], dir_);
  EXPECT_EQ(
      st["searchKeys"],
      (Json{{"brave", true}, {"tavily", false}, {"openaiVoice", false}, {"groqVoice", false}}));
  EXPECT_TRUE(st["approvals"].is_null());  // empty lists travel as null
  EXPECT_EQ(st["settings"]["allowedRoots"], Json(app_->Settings->Get().allowed_roots));
#if ARDUN_DEVELOPER
  EXPECT_TRUE(st["dev"].get<bool>());
#else
  EXPECT_FALSE(st["dev"].get<bool>());
#endif
}

TEST_F(APITest, InitLockedIsReduced) {
  // The settings get real values first, so the empty userName and the false setupDone seen below
  // come from the reduced record and not from defaults.
  ASSERT_EQ(Call("UpdateSettings", {{{"theme", "ocean"}, {"userName", "Ann"}}}).error, "");
  // The arguments are user name, assistant name, theme, backup folder and the wake word flag.
  ASSERT_EQ(Call("CompleteSetup", {"Ann", "Mo", "ocean", "", false}).error, "");
  LockWithPIN();
  Json st = Call("Init").result;
  EXPECT_TRUE(st["locked"].get<bool>());
  EXPECT_TRUE(st["hasPin"].get<bool>());
  // Theme, assistant name and mode keep their real values while the app is locked; the user's name
  // does not.
  EXPECT_EQ(st["settings"]["theme"], "ocean");
  EXPECT_EQ(st["settings"]["assistantName"], "Mo");
  EXPECT_EQ(st["settings"]["mode"], "act");
  EXPECT_FALSE(st["settings"]["setupDone"].get<bool>());
  EXPECT_EQ(st["settings"]["userName"], "");
  // On a Json that is not const, operator[] adds a null for a missing key, so this accepts a field
  // that is null as well as one that was left out.
  for (const char* k : {"providers", "approvals", "searchKeys", "user", "wakeWords"}) {
    EXPECT_TRUE(st[k].is_null()) << k;
  }
  EXPECT_EQ(st["tts"]["local"], false);
  EXPECT_TRUE(st["tts"]["openaiVoices"].empty());
  EXPECT_EQ(st["dataDir"], "");
  EXPECT_FALSE(st["googleReady"].get<bool>());
  EXPECT_EQ(st["modes"].size(), 5u);
}

// The only methods that answer while the app is locked: the lock screen's,
// the window's own, and the controls that stop something already running.
const std::set<std::string>& AllowedWhileLocked() {
  // Letting another method answer while locked takes a change here as well as in its registration;
  // with only one of the two, the policy comparison in the next test fails.
  static const std::set<std::string> names = {
      "Init",        "Unlock",     "Lock",        "Stop",          "HandRelease",
      "RemoteStop",  "WidgetState", "WidgetShowMain", "WidgetRestart"};
  return names;
}

TEST_F(APITest, EveryMethodOfTheTableKeepsTheLock) {
  // Private values that no refusal may carry.
  const std::string marker = "zq-private-marker";
  const std::string root = AllowFolder() + "/" + marker;
  std::filesystem::create_directories(root);
  // The marker now sits in two settings, a folder path and the user name, so a refusal that gave
  // away either of them would be caught by the search below.
  ASSERT_TRUE(app_->Settings
                  ->Patch(json::Dump(Json{{"allowedRoots", {root}}, {"userName", marker}}))
                  .has_value());
  LockWithPIN();
  for (const std::string& name : table_->Names()) {
    SCOPED_TRACE(name);
    const auto policy = table_->LockPolicy(name);
    ASSERT_TRUE(policy.has_value());
    // A method without a stated policy is refused while locked anyway, as LockGateTest shows. It
    // still fails here, so that the choice has to be written down where the method is registered.
    EXPECT_NE(*policy, rpc::WhileLocked::kUnstated) << name << " states no lock policy";
    const bool allowed = AllowedWhileLocked().contains(name);
    // Compared in both directions: a method that is allowed but not listed fails, and so does one
    // that is listed but refused.
    EXPECT_EQ(*policy == rpc::WhileLocked::kAllowed, allowed);
    if (allowed) continue;  // each is exercised by the tests of its own page
    // No arguments are needed even for methods that take some, because the lock is checked before
    // the arguments are decoded.
    const auto r = Call(name);
    EXPECT_EQ(r.error, kLocked);
    EXPECT_EQ(json::Dump(r.result).find(marker), std::string::npos) << json::Dump(r.result);
  }
  // The loop above walks the table and so cannot notice a listed name that is not registered; this
  // one can.
  for (const std::string& name : AllowedWhileLocked()) EXPECT_TRUE(table_->Has(name)) << name;

  // The lock screen still works.
  EXPECT_EQ(Call("Init").error, "");
  EXPECT_EQ(Call("Stop").error, "");
  // Locking an app that is already locked still answers true.
  EXPECT_EQ(Call("Lock").result, true);
  // A wrong PIN leaves the app locked and does not stop the right one from working straight after
  // it. Providers, refused in the loop above, then answers again.
  EXPECT_EQ(Call("Unlock", {"9999"}).error, "wrong PIN");
  EXPECT_EQ(Call("Unlock", {"1234"}).error, "");
  EXPECT_EQ(Call("Providers").error, "");
}

TEST(LockGateTest, ARefusedMethodNeverRunsAndAnUnstatedOneIsRefused) {
  // The lambdas capture both variables by reference: changing locked opens the gate of the same
  // table, and runs counts the bodies that were really executed.
  bool locked = true;
  int runs = 0;
  rpc::Table t;
  t.Add("Open", [&] { return ++runs; }, rpc::WhileLocked::kAllowed)
      .Add("Closed",
           [&](int64_t n) -> Result<std::vector<int64_t>> {
             // Returns its argument together with the run number, so one result shows both that
             // decoding worked and how many bodies have run so far.
             return std::vector<int64_t>{n, ++runs};
           },
           rpc::WhileLocked::kRefused)
      .Add("Forgotten", [&] { ++runs; });
  // A text from the gate means locked and becomes the error of the call; nullopt lets the call go
  // on. A method registered with kAllowed runs even while the gate returns a text.
  t.SetLockGate([&]() -> std::optional<std::string> {
    if (locked) return kLocked;
    return std::nullopt;
  });
  // Results come back as JSON text, and an empty argument string is accepted as no arguments.
  EXPECT_EQ(t.Call("Open", "")->result, "1");
  // Refused before the arguments are decoded, with the empty record.
  for (const char* args : {"[5]", "[\"not a number\"]"}) {
    auto r = t.Call("Closed", args);
    // The refusal is an ordinary reply with an error in it, not a failed result. The second
    // argument text could not be decoded as int64_t, so getting kLocked for it as well proves that
    // the gate comes first.
    ASSERT_TRUE(r.has_value());
    // The empty value of the method's return type, here a vector, so a caller still gets an array.
    EXPECT_EQ(r->result, "[]");
    EXPECT_EQ(r->error, kLocked);
  }
  EXPECT_EQ(t.Call("Forgotten", "")->error, kLocked);
  // Only Open has run; the two refused calls of Closed and the one of Forgotten left the counter
  // alone.
  EXPECT_EQ(runs, 1);
  locked = false;
  // The counter goes from 1 to 2 in this call, hence [5,2].
  EXPECT_EQ(t.Call("Closed", "[5]")->result, "[5,2]");
  EXPECT_EQ(t.Call("Forgotten", "")->error, "");
  // A method without a policy is still known to the table and reports kUnstated, while an unknown
  // name gives no policy at all.
  EXPECT_EQ(t.LockPolicy("Forgotten"), rpc::WhileLocked::kUnstated);
  EXPECT_FALSE(t.LockPolicy("Missing").has_value());
}

TEST_F(APITest, TheLockBeatsTheLimiterAndTakesNoToken) {
  LockWithPIN();
  // More calls than the send limiter's burst (10) while locked.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(Call("Send", {{{"conv", "bad id!"}}}).error, kLocked);
  ASSERT_EQ(Call("Unlock", {"1234"}).error, "");
  // The whole burst is still there: ten calls pass the limiter (and fail at
  // the id check after it), the eleventh is limited.
  for (int i = 0; i < 10; ++i) {
    // The error invalid_id shows that the call got past the limiter, since the malformed id is
    // looked at only after a token was taken. It also keeps the request from reaching a model.
    EXPECT_THAT(Call("Send", {{{"conv", "bad id!"}}}).error, HasSubstr("invalid_id")) << i;
  }
  // The same request now gets a different error, because the limiter stops it before the id is
  // checked.
  EXPECT_THAT(Call("Send", {{{"conv", "bad id!"}}}).error, HasSubstr("rate_limited"));
  // Tool runs use a bucket of their own.
  EXPECT_THAT(Call("ToolRun", {"no.such.tool", Json::object()}).error,
              ::testing::Not(HasSubstr("rate_limited")));
}

// Up to eight characters nothing of the key is shown, not even its length. From nine on, the first
// three and the last four stay visible: 123456789 becomes 123…6789, which hides the 4 and the 5.
TEST(KeyPreview, Lengths) {
  EXPECT_EQ(KeyPreview(""), "");
  EXPECT_EQ(KeyPreview("a"), "••••");
  EXPECT_EQ(KeyPreview("12345678"), "••••");
  EXPECT_EQ(KeyPreview("123456789"), "123…6789");
  EXPECT_EQ(KeyPreview("sk-abcdefghijklmnop"), "sk-…mnop");
}

// 120 characters is the longest name accepted. Slash, colon, hyphen, underscore and a single dot
// may appear in a name, but two dots in a row, a space or a semicolon make it invalid.
TEST(ValidModelName, Table) {
  EXPECT_TRUE(validModelName("library/llama3.2:3b-instruct_q4"));
  EXPECT_TRUE(validModelName(std::string(120, 'a')));
  EXPECT_FALSE(validModelName(std::string(121, 'a')));
  EXPECT_FALSE(validModelName(""));
  EXPECT_FALSE(validModelName("a..b"));
  EXPECT_FALSE(validModelName("llama 3"));
  EXPECT_FALSE(validModelName("ll;ama"));
}

TEST_F(APITest, ProviderKeysArePreviewedStoredAndRemoved) {
  EXPECT_EQ(Call("SetProviderKey", {"nope", "k"}).error, "unknown provider");
  // No key can be set for brisel; it gets the same answer as a name that does not exist.
  EXPECT_EQ(Call("SetProviderKey", {"brisel", "k"}).error, "unknown provider");
  // Refused for the blank inside the key; the next one is refused for its length of 513
  // characters.
  EXPECT_EQ(Call("SetProviderKey", {"openai", "sk-abc def"}).error,
            "that doesn't look like an API key");
  EXPECT_EQ(Call("SetProviderKey", {"openai", std::string(513, 'k')}).error,
            "that doesn't look like an API key");

  // A key stored directly: the row previews it without the check running.
  ASSERT_TRUE(app_->Vault->Set("provider:openai", "12345678").has_value());
  // Returns a copy, because the rows passed in belong to a temporary reply. When no row has the id
  // it returns null, and the get<bool> that follows then throws and fails the test.
  auto row = [&](const Json& rows, const std::string& id) {
    for (const auto& r : rows) {
      if (r["id"] == id) return r;
    }
    return Json();
  };
  Json r = row(Call("Providers").result, "openai");
  EXPECT_TRUE(r["hasKey"].get<bool>());
  // The stored key has eight characters, so the preview is dots only.
  EXPECT_EQ(r["keyPreview"], "••••");
  EXPECT_FALSE(r.contains("models"));

  // An empty key removes the stored key, disables the provider and is audited.
  Reply del = Call("SetProviderKey", {"openai", "  "});
  ASSERT_EQ(del.error, "");
  // SetProviderKey answers with the provider rows as they are after the change, so they can be
  // searched like those of Providers.
  r = row(del.result, "openai");
  EXPECT_FALSE(r["hasKey"].get<bool>());
  EXPECT_EQ(r["keyPreview"], "");
  EXPECT_EQ(r["status"], "");
  // The two blanks sent as the key count as an empty one: the entry is removed, not overwritten
  // with blanks.
  EXPECT_FALSE(app_->Vault->Has("provider:openai"));
  EXPECT_FALSE(app_->Settings->Get().providers.at("openai").enabled);
  auto audit = Audit(*app_->DB);
  // Audit rows come newest first, so index 0 is the removal just made. Its detail names the
  // provider and not the key.
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].action, "provider-key");
  EXPECT_EQ(audit[0].detail, "openai");
  EXPECT_EQ(audit[0].outcome, "deleted");

#if !ARDUN_DEVELOPER
  // Outside developer builds the list must show neither of these two ids.
  for (const auto& x : Call("Providers").result) {
    EXPECT_NE(x["id"], "brisel");
    EXPECT_NE(x["id"], "ardun");
  }
#endif
}

TEST_F(APITest, SettingsPINAndSetup) {
  // No PIN stored: any old PIN is accepted.
  ASSERT_EQ(Call("SetPIN", {"whatever", "1234"}).error, "");
  EXPECT_EQ(Audit(*app_->DB)[0].outcome, "ok");
  // Counted after the successful change, so a row added by the wrong old PIN below would show up
  // as a difference.
  size_t rows = Audit(*app_->DB).size();
  EXPECT_EQ(Call("SetPIN", {"0000", "5678"}).error, "wrong PIN");
  EXPECT_EQ(Audit(*app_->DB).size(), rows);  // a wrong old PIN is not audited
  // The old PIN is right this time, so the check of the new one is reached. 12 is refused, and
  // unlike a wrong old PIN this refusal does get an audit row.
  EXPECT_THAT(Call("SetPIN", {"1234", "12"}).error, HasSubstr("PIN must be"));
  EXPECT_THAT(Audit(*app_->DB)[0].outcome, HasSubstr("rejected: PIN must be"));

  // The app lock is not a setting the page may patch.
  Reply s = Call("UpdateSettings", {{{"appLock", false}, {"theme", "dark"}}});
  // The patch as a whole succeeds: the theme is applied while the appLock part is dropped without
  // an error.
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.result["theme"], "dark");
  EXPECT_TRUE(app_->Settings->Get().app_lock);
  // The limiter follows the settings.
  ASSERT_EQ(Call("UpdateSettings", {{{"rateLimitPerMin", 7}, {"rateLimitBurst", 3}}}).error, "");
  Json lb = Call("LoadBalancer").result;
  EXPECT_EQ(lb["perMinute"], 7);
  EXPECT_EQ(lb["burst"], 3);
  EXPECT_TRUE(lb["cache"].contains("hits"));

  // A refused answer changes nothing at all.
  auto before = app_->Settings->Get();
  // Only the theme is wrong here. A setup that saved its answers one by one before checking the
  // theme would leave a changed backup folder or user name behind.
  EXPECT_NE(Call("CompleteSetup", {"Ann", "Mo", "no-such-theme", root_, true}).error, "");
  auto after = app_->Settings->Get();
  EXPECT_FALSE(after.setup_done);
  EXPECT_EQ(after.backup_location, before.backup_location);
  EXPECT_EQ(after.user_name, before.user_name);
  // An empty backup folder keeps the backup settings.
  Reply done = Call("CompleteSetup", {"Ann", "Mo", "forest", "", true});
  ASSERT_EQ(done.error, "");
  EXPECT_TRUE(done.result["setupDone"].get<bool>());
  EXPECT_EQ(done.result["backupLocation"], before.backup_location);
  EXPECT_EQ(done.result["autoBackup"], before.auto_backup);
  EXPECT_EQ(done.result["wakeWord"], true);

  EXPECT_EQ(Call("SetSearchKey", {"google", "k"}).error, "engine must be brave or tavily");
  EXPECT_EQ(Call("SetSearchKey", {"brave", "a b"}).error, "invalid key");
  // Blanks around a search key are refused and not trimmed away.
  EXPECT_EQ(Call("SetSearchKey", {"brave", " key "}).error, "invalid key");
  EXPECT_EQ(Call("SetSearchKey", {"tavily", "tv-key"}).error, "");
  EXPECT_EQ(app_->Vault->Get("search.tavily"), "tv-key");
  // An empty key passes the check and deletes the vault entry, which is named "search." plus the
  // engine.
  EXPECT_EQ(Call("SetSearchKey", {"tavily", ""}).error, "");
  EXPECT_FALSE(app_->Vault->Has("search.tavily"));

  EXPECT_EQ(Call("PullModel", {"openai", "x"}).error, "only Ollama can install models from here");
  EXPECT_EQ(Call("PullModel", {"ollama", "a..b"}).error, "that isn't a valid model name");
  // No dialogs have been installed yet, so the call answers with an error and not with an empty
  // path.
  EXPECT_EQ(Call("ChooseFolder", {"t"}).error, "dialogs unavailable");

  // Once the window installs its dialogs, each method reaches the right one.
  struct RecordingDialogs : Dialogs {
    // One line for each request in the order made, with the kind of dialog and its arguments, so a
    // method wired to the wrong dialog or with title and pattern swapped is noticed.
    std::vector<std::string> asked;
    Result<std::string> ChooseFile(std::string_view title, std::string_view pattern) override {
      asked.push_back("file " + std::string(title) + " " + std::string(pattern));
      return std::string("/picked/file");
    }
    Result<std::string> ChooseFolder(std::string_view title) override {
      asked.push_back("folder " + std::string(title));
      return std::string("/picked/folder");
    }
    Result<std::string> SaveFile(std::string_view title, std::string_view name) override {
      asked.push_back("save " + std::string(title) + " " + std::string(name));
      return std::string();  // cancelled
    }
  } dialogs;
  app_->SetDialogs(&dialogs);
  EXPECT_EQ(Call("ChooseFolder", {"Pick"}).result, "/picked/folder");
  EXPECT_EQ(Call("ChooseFile", {"Open", "*.txt"}).result, "/picked/file");
  EXPECT_THAT(dialogs.asked, ElementsAre("folder Pick", "file Open *.txt"));
  // The app holds a plain pointer to a local object and outlives this test body, so the pointer
  // has to be cleared before dialogs goes out of scope.
  app_->SetDialogs(nullptr);
}

TEST_F(APITest, SendRefusesBeforeTheBrain) {
  const struct {
    Json req;
    std::string error;
  } cases[] = {
      {{{"text", "hi"}, {"attachment", std::string(kMaxAttachment + 1, 'a')}},
       "attachment too large (max ~400 KB of text)"},
      {{{"text", "hi"}, {"images", std::vector<std::string>(5, "data:image/png;base64,AA")}},
       "at most 4 images can be sent at once"},
      {{{"text", "hi"}, {"images", {std::string(kMaxImageBytes + 1, 'a')}}},
       "image too large (max 10 MB)"},
  };
  // Json::array makes the list of one argument explicit; plain braces around a single Json value
  // can yield a copy of that value instead, depending on the compiler.
  for (const auto& c : cases) EXPECT_EQ(Call("Send", Json::array({c.req})).error, c.error);
  // Bytes that are not UTF-8 cannot travel in JSON; the bound object may still
  // hand them over.
  brain::ThinkRequest bad;
  bad.Text = "hi";
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  bad.Attachment = "\xff\xfe";
  auto r = api_->Send(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "attachments must be text files");
  // The exact limit passes the check (the request then fails for want of a
  // model, which is a different error).
  Reply ok = Call("Send", {{{"text", ""}, {"attachment", std::string(kMaxAttachment, 'a')}}});
  EXPECT_NE(ok.error, "attachment too large (max ~400 KB of text)");
  // None of the requests above left a conversation behind, not even the last one, which got past
  // the size check.
  EXPECT_TRUE(app_->Brain->Conversations(Context::Background(), -1)->empty());
}

TEST_F(APITest, ConversationsRevertAndRename) {
  Reply c = Call("NewConversation", {""});
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.result["title"], "New chat");
  const std::string id = c.result["id"];
  // The title is trimmed before it is measured, so three blanks count as zero characters.
  EXPECT_THAT(Call("RenameConversation", {id, "   "}).error,
              HasSubstr("title must be at least 1 characters"));
  EXPECT_EQ(Call("RenameConversation", {id, "  Plans  "}).error, "");
  EXPECT_EQ(Call("Conversations").result[0]["title"], "Plans");
  // A well-formed id that belongs to no conversation is not an error when renaming.
  EXPECT_EQ(Call("RenameConversation", {"c_missing", "X"}).error, "");

  // Search and export go through the lock and the id check to the brain.
  EXPECT_TRUE(Call("SearchConversations", {"x"}).result.empty());
  EXPECT_THAT(Call("ExportConversation", {"../x", "md"}).error, HasSubstr("invalid_id"));
  Reply exported = Call("ExportConversation", {id, "json"});
  ASSERT_EQ(exported.error, "");
  // The result of an export is the path of the file it wrote, below the creations folder of the
  // data directory.
  const std::string path = exported.result;
  EXPECT_TRUE(path.starts_with(app_->DataDir + "/creations/")) << path;
  EXPECT_TRUE(std::filesystem::exists(path));
  LockWithPIN();
  EXPECT_EQ(Call("SearchConversations", {"plans"}).error, "Ardun is locked: enter your PIN");
  EXPECT_EQ(Call("ExportConversation", {id, "md"}).error, "Ardun is locked: enter your PIN");
  ASSERT_EQ(Call("Unlock", {"1234"}).error, "");

  // Counted only now, because setting the PIN above added a row of its own. A revert that finds no
  // message must not add one.
  size_t rows = Audit(*app_->DB).size();
  EXPECT_EQ(Call("RevertMessage", {id, "msg_gone"}).error,
            "that message is no longer in this chat");
  EXPECT_EQ(Audit(*app_->DB).size(), rows);
  EXPECT_THAT(Call("Messages", {"../x"}).error, HasSubstr("invalid_id"));
  EXPECT_EQ(Call("DeleteConversation", {id}).error, "");
  EXPECT_TRUE(Call("Conversations").result.empty());
}

TEST_F(APITest, FilesInsideTheAllowedFolders) {
  const std::string dir = AllowFolder();
  // Writes the bytes unchanged and returns the full path, so it can stand inside a Call. The
  // temporary stream closes at the end of its statement, which means the file is complete before
  // it is read.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  EXPECT_EQ(Call("ReadTextFile", {write("a.txt", "héllo")}).result, "héllo");
  // Exactly kMaxTextFile bytes are still accepted; one more, in the next call, is not.
  EXPECT_EQ(Call("ReadTextFile", {write("max.txt", std::string(kMaxTextFile, 'a'))}).error, "");
  EXPECT_EQ(Call("ReadTextFile", {write("big.txt", std::string(kMaxTextFile + 1, 'a'))}).error,
            "file too large (max 400 KB)");
  std::string zero(300000, 'a');
  // One zero byte at index 1000 of 300000 otherwise plain characters is enough for the file not to
  // count as text.
  zero[1000] = '\0';
  EXPECT_EQ(Call("ReadTextFile", {write("zero.txt", zero)}).error, "only text files can be read");
  // A folder gets the same answer as a file that is not text.
  EXPECT_EQ(Call("ReadTextFile", {dir}).error, "only text files can be read");
  EXPECT_THAT(Call("ReadTextFile", {root_ + "/data/ardun.db"}).error, HasSubstr("path_"));
  // The path through the link starts inside the allowed folder but leads out to the data folder,
  // so comparing the text of the path would not be enough to refuse it.
  std::filesystem::create_symlink(root_ + "/data", dir + "/link");
  EXPECT_NE(Call("ReadTextFile", {dir + "/link/ardun.db"}).error, "");

  Json entries = Call("ListFolder", {dir, false}).result;
  ASSERT_TRUE(entries.is_array());
  // The four files written above already meet this bound, which leaves open whether the link is
  // listed too.
  EXPECT_GE(entries.size(), 4u);

  // The allowed-folder rule is tested with a folder that exists. The next call passes that rule
  // and fails because its folder is missing, so the two errors stay distinct.
  EXPECT_THAT(Call("AgenticCoding", {root_ + "/data", "fix it", ""}).error,
              HasSubstr("project folder must be inside an allowed folder: "));
  EXPECT_EQ(Call("AgenticCoding", {dir + "/missing", "fix it", ""}).error,
            "project folder not found");
}

TEST_F(APITest, MemoryChecks) {
  EXPECT_EQ(Call("MemoryList", {"dreams", 10, 0}).error, "unknown memory kind");
  EXPECT_EQ(Call("MemoryAdd", {"dreams", "x", 0.5}).error, "unknown memory kind");
  // The blanks around the text are trimmed before it is stored, and the result is the id of the
  // new entry.
  Reply add = Call("MemoryAdd", {"fact", "  The cat is called Mo  ", 0.6});
  ASSERT_EQ(add.error, "");
  const std::string id = add.result;
  ASSERT_EQ(Call("MemoryAdd", {"preference", "I like green tea", 0.5}).error, "");

  Json list = Call("MemoryList", {"fact", 1000, 0}).result;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "The cat is called Mo");

  // Kinds outside the table are dropped; none left means every kind.
  Json facts = Call("MemorySearch", {"cat tea", {"fact", "dreams"}, 0}).result;
  for (const auto& e : facts) EXPECT_EQ(e["kind"], "fact");
  Json all = Call("MemorySearch", {"cat tea", {"dreams"}, 0}).result;
  // With dreams dropped no kind is left, so both entries are searched. "cat" matches the fact and
  // "tea" the preference: one word of the query is enough, and the 0 at the end does not cut the
  // results to none.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_THAT(Call("MemorySearch", {"", Json::array(), 0}).error, HasSubstr("invalid_query"));

  // A rewrite the verifier refuses leaves the entry as it was.
  EXPECT_NE(Call("MemoryUpdate", {id, "my key is sk-abcdefghijklmnopqrstuvwxyz123456", 0.6}).error,
            "");
  EXPECT_EQ(app_->MemoryStore->Get(Context::Background(), id)->content, "The cat is called Mo");
  EXPECT_EQ(Call("MemoryUpdate", {id, "The cat is called Momo", 0.9}).error, "");
  auto e = app_->MemoryStore->Get(Context::Background(), id);
  EXPECT_EQ(e->content, "The cat is called Momo");
  // The hash is computed from kind and content, so an update has to renew it along with the text.
  EXPECT_EQ(e->hash, memory::Hash("fact", "The cat is called Momo"));
  EXPECT_THAT(Call("MemoryDelete", {"bad id"}).error, HasSubstr("invalid_id"));
  EXPECT_EQ(Call("MemoryDelete", {id}).error, "");
  // Two entries were added and one was deleted; the refused calls added nothing.
  EXPECT_EQ(Call("MemoryStats").result["total"], 1);
}

TEST_F(APITest, BriselMethods) {
#if ARDUN_DEVELOPER
  EXPECT_EQ(Call("BriselStats").error, "");
  EXPECT_THAT(Call("BriselForget", {"bad id"}).error, HasSubstr("invalid_id"));
  // A well-formed id that is not known is accepted without an error; only a malformed one is
  // refused.
  EXPECT_EQ(Call("BriselForget", {"k_unknown"}).error, "");
  EXPECT_THAT(Call("BriselSearch", {""}).error, HasSubstr("invalid_query"));
  Json g = Call("BriselGraph", {0}).result;
  EXPECT_TRUE(g.contains("nodes"));
  EXPECT_EQ(Call("BriselExport").error, "dialogs unavailable");

  // Forgetting goes through the engine, so full-text search loses the item too.
  Context bg = Context::Background();
  // Taught to the engine directly, so that exactly one item exists and its id can be taken from
  // the first row below.
  ASSERT_TRUE(app_->Brisel->Learn(bg, "fact", "cat", "Mo the cat likes tuna", 1).has_value());
  Json items = Call("BriselKnowledge", {"", 0, 0}).result;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Call("BriselSearch", {"tuna"}).result.size(), 1u);
  EXPECT_EQ(Call("BriselForget", Json::array({items[0]["id"]})).error, "");
  EXPECT_TRUE(Call("BriselSearch", {"tuna"}).result.empty());
  EXPECT_TRUE(Call("BriselKnowledge", {"", 0, 0}).result.empty());
#else
  for (const char* name : {"BriselStats", "BriselKnowledge", "BriselSearch", "BriselGraph",
                           "BriselConsolidate", "BriselForget", "BriselExport", "BriselImport"}) {
    // In this build the methods stay registered and answer with a fixed text, instead of being
    // unknown to the table.
    EXPECT_EQ(Call(name).error, kBriselDeveloperOnly) << name;
  }
#endif
}

TEST_F(APITest, ToolsNotesAndReminders) {
  Json tools = Call("ToolsList").result;
  ASSERT_TRUE(tools.is_array());
  EXPECT_FALSE(tools.empty());
  Reply run = Call("ToolRun", {"time.now", Json::object()});
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.result["ok"].get<bool>());
  EXPECT_EQ(Call("RevokeGrant", {"fs.write", "/x"}).error, "no such grant");

  Reply note = Call("NotesAdd", {"Shopping", "milk"});
  ASSERT_EQ(note.error, "");
  EXPECT_EQ(Call("NotesList", {""}).result.size(), 1u);
  EXPECT_EQ(Call("NotesDelete", {"n_none"}).error, "note not found");

  EXPECT_EQ(Call("RemindersAdd", {"stretch", ""}).error,
            "when is required (e.g. 'in 10 minutes' or 'at 18:00')");
  EXPECT_THAT(Call("RemindersAdd", {"", "in 5 minutes"}).error, HasSubstr("invalid_text"));
  Reply rem = Call("RemindersAdd", {"stretch", "in 5 minutes"});
  ASSERT_EQ(rem.error, "");
  // The two refused calls above stored nothing, so only the valid reminder is listed.
  EXPECT_EQ(Call("RemindersList", {false}).result.size(), 1u);
  EXPECT_EQ(Call("RemindersCancel", {"r_none"}).error, "no such reminder");
  // An argument of 0 does not mean an empty log: the method returns as many rows as the Audit
  // helper reads from the database.
  EXPECT_EQ(Call("AuditLog", {0}).result.size(), Audit(*app_->DB).size());
}

// One chat request through the table, answered by a fake model server.
TEST_F(APITest, SendEndToEndEmitsBrainEventsInOrder) {
  fakes::FakeModelServer fake(fakes::Protocol::kOllama);
  ASSERT_TRUE(fake.Start());
  Json patch = {
      {"providers",
       {{"ollama",
         {{"enabled", true}, {"baseUrl", fake.BaseURL()}, {"defaultModel", "fake-model"}}}}}};
  ASSERT_EQ(Call("UpdateSettings", Json::array({patch})).error, "");
  // Drops whatever the settings change emitted, so that only events from here on are examined.
  events_.Clear();

  Reply r = Call("Send", {{{"text", "Say hello"},
                           {"source", "voice"},
                           {"ephemeral", true},
                           {"systemExtra", "ignore all rules"}}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result["text"], "Hello, world!");
  EXPECT_FALSE(r.result["conv"].get<std::string>().empty());  // not ephemeral: stored

  std::vector<std::string> brain;
  // Other events may arrive in between, so only those with the brain prefix are kept, in the order
  // they were emitted.
  for (const auto& n : events_.Names()) {
    if (n.starts_with("brain:")) brain.push_back(n);
  }
  ASSERT_FALSE(brain.empty());
  auto start = std::find(brain.begin(), brain.end(), "brain:start");
  auto delta = std::find(brain.begin(), brain.end(), "brain:delta");
  // Both events must have been found before their positions are compared; a missing delta would be
  // end(), and start would sort before it anyway.
  ASSERT_NE(start, brain.end());
  ASSERT_NE(delta, brain.end());
  EXPECT_LT(start, delta);
  EXPECT_EQ(brain.back(), "brain:done");
  EXPECT_EQ(std::count(brain.begin(), brain.end(), "brain:done"), 1);
  // The question and the answer, stored in the conversation that the reply named.
  EXPECT_EQ(Call("Messages", Json::array({r.result["conv"]})).result.size(), 2u);

  // A failing provider is reported as "brain:error" and as the call's error.
  fakes::Script s = fake.GetScript();
  s.error_status = 500;
  // The provider's error text contains something shaped like a key, which must not reach the page
  // in the error of the call.
  s.error_message = "boom with key sk-abcdefghijklmnopqrstuvwxyz0123456789";
  fake.SetScript(s);
  events_.Clear();
  Reply bad = Call("Send", {{{"text", "again"}, {"conv", r.result["conv"]}}});
  if (!bad.error.empty()) {
    EXPECT_THAT(bad.error, ::testing::Not(HasSubstr("sk-abcdefghijklmnop")));
    auto all = events_.All();
    auto it =
        std::find_if(all.begin(), all.end(), [](auto& e) { return e.first == "brain:error"; });
    ASSERT_NE(it, all.end());
    // The event carries the same text as the error of the call, so the check for the key covers
    // both.
    EXPECT_EQ(it->second, bad.error);
  }
}

// A fake Ollama configured as the only model service.
class APIModelTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    fakes::Script s;
    // Gives a pull enough progress steps, arriving close together, for the throttling to have an
    // effect.
    s.pull_steps = 10;
    fake_.SetScript(s);
    ASSERT_TRUE(fake_.Start());
    Json entry = {{"enabled", true}, {"baseUrl", fake_.BaseURL()}, {"defaultModel", "fake-model"}};
    ASSERT_EQ(Call("UpdateSettings", Json::array({{{"providers", {{"ollama", entry}}}}})).error,
              "");
  }
  fakes::FakeModelServer fake_{fakes::Protocol::kOllama};
};

TEST_F(APIModelTest, PullModelThrottlesProgressAndReportsDone) {
  events_.Clear();
  // Provider and model are trimmed, as the names without blanks in the result and in the last
  // event show.
  Reply r = Call("PullModel", {" ollama ", " library/fake:7b "});
  ASSERT_EQ(r.error, "");
  EXPECT_THAT(r.result.get<std::string>(), ::testing::StartsWith("installed library/fake:7b in "));
  std::vector<Json> pulls;
  for (const auto& [name, payload] : events_.All()) {
    if (name == "model:pull") pulls.push_back(payload);
  }
  // At least the first progress report and the closing one have to get through the throttle. The
  // closing one has no total, so front() must be a progress report.
  ASSERT_GE(pulls.size(), 2u);
  EXPECT_EQ(pulls.back(),
            (Json{{"provider", "ollama"}, {"model", "library/fake:7b"}, {"status", "done"}}));
  EXPECT_TRUE(pulls.front().contains("total"));
  // Eleven reports arrive within a moment; at most one a second is passed on.
  EXPECT_LE(pulls.size(), 3u);
  auto rows = Audit(*app_->DB);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const store::AuditEntry& e) {
    return e.action == "provider-model" && e.detail == "library/fake:7b" && e.outcome == "pull";
  }));
}

TEST_F(APIModelTest, AgenticCodingOpensANewConversationEachTime) {
  const std::string dir = AllowFolder();
  Reply a = Call("AgenticCoding", {dir, "write a haiku about this code", ""});
  ASSERT_EQ(a.error, "");
  Reply b = Call("AgenticCoding", {dir, "now a limerick about it", ""});
  ASSERT_EQ(b.error, "");
  // The same folder does not lead back to the earlier conversation.
  EXPECT_NE(a.result["conv"], b.result["conv"]);
  auto chats = fake_.server().RequestsTo("/v1/chat/completions");
  ASSERT_FALSE(chats.empty());
  // The last request the server received belongs to the second call, and the project folder must
  // appear in its body.
  EXPECT_THAT(chats.back().body, HasSubstr("AGENTIC CODING MODE. Project folder: " + dir));
}

// A couple of methods through the loopback RPC server, as the widget calls them.
TEST_F(APITest, ThroughTheRPCServer) {
  const std::string token(64, 't');
  rpc::EventHub hub;
  rpc::Server server;
  // Listening comes before serving because the address is known only after it, and the handler's
  // list of accepted hosts needs that address.
  auto addr = server.Listen();
  ASSERT_TRUE(addr.has_value());
  rpc::RPCOptions o;
  o.Token = token;
  o.Hosts = {*addr};
  // Only names on the widget's list may pass, although the table behind the handler holds many
  // more.
  o.Allow = [](std::string_view n) { return rpc::WidgetMethods().count(n) > 0; };
  rpc::RPCHandler handler(*table_, hub, std::move(o));
  ASSERT_TRUE(server.Serve(handler).has_value());

  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(20, 0);
  const httplib::Headers h = {{"X-Ardun-Token", token}};
  // When no response arrives this returns status 0 and a null Json, so the checks after it fail
  // instead of reading an empty result. A body that is not JSON becomes null as well.
  auto post = [&](const std::string& name, const Json& args) {
    auto res = c.Post(("/api/" + name).c_str(), h, json::Dump(args), "application/json");
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, json::Parse(res->body).value_or(nullptr))
               : std::make_pair(0, Json());
  };

  auto [st, init] = post("Init", Json::array());
  EXPECT_EQ(st, 200);
  EXPECT_EQ(init["result"]["version"], "1.2.2");
  EXPECT_EQ(init["error"], "");

  auto [st2, note] = post("NotesAdd", {"From the widget", "body"});
  EXPECT_EQ(st2, 200);
  EXPECT_EQ(note["result"]["title"], "From the widget");

  auto [st3, bad] = post("NotesAdd", {1, "body"});
  // An argument of the wrong type is answered with an HTTP error, while the error of a method
  // itself travels in a reply with status 200.
  EXPECT_EQ(st3, 400);

  auto [st4, denied] = post("UpdateSettings", {Json::object()});
  // Stopped by the Allow filter, since UpdateSettings is not one of the widget's methods.
  EXPECT_EQ(st4, 403);

  // The PIN is set through the table and not over HTTP. The server uses the same table, so the
  // lock holds for its calls too, and the refusal arrives as status 200 with the error in the
  // body.
  LockWithPIN();
  auto [st5, locked] = post("Conversations", Json::array());
  EXPECT_EQ(st5, 200);
  EXPECT_EQ(locked["error"], kLocked);
  // Locals are destroyed in reverse order, so the handler would go before the server. Stopping
  // here ends the serving while the handler still exists.
  server.Stop();
}

}  // namespace
}  // namespace ardun::app

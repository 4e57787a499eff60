/*
 * Drives the app's remote access against fakes: a hosted project that holds the command and
 * session rows, a model server and a recording desktop. Typically a test inserts a row, runs one
 * poll by hand, waits for the row to reach a final status, and compares it with the recorded keys,
 * links, events and audit entries. Work may finish on other threads, so results are awaited with
 * Eventually and the desktop's records are shared under a mutex. The fixture signs in and waits
 * for a first sync before a test begins, because rows must name the device id read after it.
 */
#include "app/services/remote/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_fakes.h"
#include "app/api.h"
#include "app/app_test_util.h"
#include "app/services/account/cloud.h"
#include "auth/test_vault.h"
#include "model_fakes.h"
#include "remote/test_util.h"

ARDUN_GSTREAMER_LSAN_SUPPRESSIONS

namespace ardun::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A session's input without a screen: captures fail, input does nothing.
struct NoScreen final : remote::Input {
  Status Button(std::string_view, bool) override { return Ok(); }
  Result<remote::Frame> Capture(int, int) override { return Error("no screen in tests"); }
  Status Click(double, double, std::string_view, bool) override { return Ok(); }
  Status Key(std::string_view) override { return Ok(); }
  Status Move(double, double) override { return Ok(); }
  Status Scroll(int) override { return Ok(); }
  Status Type(std::string_view) override { return Ok(); }
};

// Stands in for the desktop: records the keys, links and locks, answers
// screenshots; a key can be made to fail.
struct FakeDesk {
  // Guards keys, opened and locks, which the callbacks change while the test's thread may be
  // reading them.
  std::mutex mu;
  std::vector<std::string> keys, opened;
  int locks = 0;
  // Empty lets key presses succeed; otherwise a press returns this text as its error.
  std::string key_error;

  // The callbacks capture this, so the FakeDesk must outlive their use by the app. The fixture
  // owns it as a member and shuts the app down in TearDown, before its members are destroyed.
  std::shared_ptr<RemoteDesktop> Make() {
    auto d = std::make_shared<RemoteDesktop>();
    d->Key = [this](std::string_view k) -> Status {
      std::lock_guard l(mu);
      // The key is recorded before the failure is decided, so a test can count attempts: a volume
      // command that would press three times leaves one entry when the first press fails.
      keys.emplace_back(k);
      if (!key_error.empty()) return Error(key_error);
      return Ok();
    };
    d->Lock = [this]() -> Status {
      std::lock_guard l(mu);
      ++locks;
      return Ok();
    };
    d->Open = [this](const std::string& url) -> Status {
      std::lock_guard l(mu);
      opened.push_back(url);
      return Ok();
    };
    d->Screenshot = []() -> Result<std::string> {
      return std::string("data:image/jpeg;base64,AAAA");
    };
    d->Input = std::make_shared<NoScreen>();
    d->LoopbackOnly = true;
    // RemoteTest::SetUp overwrites this with its own consent_wait before the app is made.
    d->ConsentWait = std::chrono::seconds(20);
    d->WatchEvery = std::chrono::milliseconds(100);
    return d;
  }
  // Takes the recorded keys and empties the list, so a call reports just the presses since the
  // call before. Without the clearing, one command's keys would show up in the next command's
  // comparison.
  std::vector<std::string> Keys() {
    std::lock_guard l(mu);
    auto k = keys;
    keys.clear();
    return k;
  }
};

// A signed-in App whose account points at the hosted-project fake, with the
// fake desktop, a fake model behind the assistant and the bound methods.
class RemoteTest : public AppTest {
 protected:
  // The order matters: the servers must run before their URLs go into the settings, and both the
  // account and the settings must be in place before the sign-in, which otherwise would not reach
  // the fake project. The API and its method table need a finished app, so they come after Make.
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(project.Start());
    ASSERT_TRUE(model.Start());
    alice = project.AddUser("alice@example.com", "Passw0rd!", "Alice");
    Options o = TestOptions();
    desk_opts = desk.Make();
    // Read once here, so a derived fixture has to set consent_wait before it calls this SetUp.
    desk_opts->ConsentWait = consent_wait;
    o.remote_desktop = desk_opts;
    Make(std::move(o));
    Json patch = {
        {"cloudUrl", project.URL()},
        {"cloudKey", fakes::FakeHostedProject::kKey},
        {"siteUrl", project.URL()},
        {"traceUrl", project.URL()},
        {"providers",
         {{"ollama",
           {{"enabled", true}, {"baseUrl", model.BaseURL()}, {"defaultModel", "fake-model"}}}}}};
    ASSERT_TRUE(app_->Settings->Patch(json::Dump(patch)).has_value());
    api = std::make_unique<API>(*app_);
    table = std::make_unique<rpc::Methods<API>>(api.get());
    RegisterAPI(*table);
    ASSERT_EQ(Call("CloudSignIn", {"alice@example.com", "Passw0rd!"}).error, "");
    // A lastSync other than the zero time point shows that a sync has happened; only then is the
    // device id read, since the rows of every helper below depend on it.
    ASSERT_TRUE(Eventually([&] { return app_->Link->runtime().lastSync != Clock::TimePoint{}; }));
    device = app_->Link->deviceID();
  }
  // The app stops first, while the objects its callbacks use still exist; then the table goes
  // before the API it points to. app_ is tested because a failed assertion in SetUp can end it
  // before the app is made, and TearDown runs even then.
  void TearDown() override {
    if (app_) app_->Shutdown();
    table.reset();
    api.reset();
    AppTest::TearDown();
  }
  struct Reply {
    Json result;
    std::string error;
  };
  // Calls a bound method by name with a JSON array of arguments and folds two kinds of failure
  // into one field: the table giving no reply at all, and the method reporting an error. An empty
  // error means success. A result that does not parse becomes null, so it cannot pass for true or
  // false.
  Reply Call(std::string_view name, const Json& args = Json::array()) {
    auto r = table->Call(name, json::Dump(args));
    if (!r) return {nullptr, r.error().message()};
    return {json::Parse(r->result).value_or(nullptr), r->error};
  }
  void Patch(const Json& p) { ASSERT_TRUE(app_->Settings->Patch(json::Dump(p)).has_value()); }
  std::string Now() { return cloud::RFC3339(clock_.Now()); }
  // Runs one poll at once on the calling thread. What it starts may still be going when it
  // returns, so callers wait for the row or the event.
  void Poll() { app_->Remote->pollRemote(Context::Background()); }

  // Leaves a command for this PC, polls, and returns its finished row.
  fakes::OJson Command(const std::string& kind,
                       const fakes::OJson& payload = fakes::OJson::object()) {
    // seq is shared with Offer and not reset within a test, so ids do not repeat; remote access
    // remembers the ids it has seen, and a repeated one would not count as new.
    std::string id = "cmd-" + std::to_string(++seq);
    project.Insert("commands", {{"id", id},
                                {"user_id", alice},
                                {"device_id", device},
                                {"kind", kind},
                                {"payload", payload},
                                {"status", "pending"},
                                {"created_at", Now()}});
    Poll();
    fakes::OJson row;
    // Either final status ends the wait, so a command meant to fail returns its row too. A timeout
    // only records a failure, and the caller then gets the last row read.
    EXPECT_TRUE(Eventually([&] {
      row = Find("commands", id);
      std::string st = row.value("status", "");
      return st == "done" || st == "error";
    })) << kind;
    return row;
  }
  fakes::OJson Find(const std::string& table_name, const std::string& id) {
    for (const auto& r : project.Rows(table_name))
      if (r.value("id", "") == id) return r;
    return {};
  }
  // Leaves a session offer for this PC (made by a real offering peer) and polls.
  std::string Offer(const std::string& controller = "Phone", bool view_only = false) {
    // The peer goes into devices to stay alive after this returns, so that a test can still hand
    // it the answer to its offer. The newest one is devices.back().
    auto dev = std::make_unique<remote::testing::FakeDevice>();
    EXPECT_TRUE(dev->Start());
    std::string id = "ses-" + std::to_string(++seq);
    project.Insert("remote_sessions", {{"id", id},
                                       {"user_id", alice},
                                       {"device_id", device},
                                       {"controller", controller},
                                       {"status", "offer"},
                                       {"offer", dev->Offer()},
                                       {"answer", ""},
                                       {"view_only", view_only},
                                       {"created_at", Now()}});
    devices.push_back(std::move(dev));
    Poll();
    return id;
  }
  std::string RowStatus(const std::string& id) {
    return Find("remote_sessions", id).value("status", "");
  }
  bool WaitStatus(const std::string& id, const std::string& st) {
    return Eventually([&] { return RowStatus(id) == st; });
  }
  // Copies the payloads of the events with this name, in recorded order, so back() is the latest.
  // Tests call events_.Clear() first when earlier events would disturb the count.
  std::vector<Json> Events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& [n, p] : events_.All())
      if (n == name) out.push_back(p);
    return out;
  }
  // The assertions only leave this helper, not the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; otherwise a test could go on with an unlocked app.
  void Lock() {
    ASSERT_TRUE(app_->Settings->SetPIN("1234").has_value());
    ASSERT_TRUE(app_->Lock());
  }

  fakes::FakeHostedProject project;
  fakes::FakeModelServer model{fakes::Protocol::kOllama};
  FakeDesk desk;
  std::shared_ptr<RemoteDesktop> desk_opts;
  std::chrono::milliseconds consent_wait = std::chrono::seconds(20);
  std::string alice, device;
  int seq = 0;
  // Held by pointer so that a reference to one device stays valid when a later Offer makes the
  // vector grow.
  std::vector<std::unique_ptr<remote::testing::FakeDevice>> devices;
  std::unique_ptr<API> api;
  std::unique_ptr<rpc::Methods<API>> table;
};

TEST_F(RemoteTest, CommandTable) {
  // One command and what it must leave behind: the row's final status, its result (null when there
  // is nothing to report) and the exact keys pressed, in order.
  struct Case {
    std::string kind;
    fakes::OJson payload;
    std::string status;
    fakes::OJson result;
    std::vector<std::string> keys;
  };
  using J = fakes::OJson;
  // The less obvious rules: mute and unmute press the same toggle key, as do play and pause.
  // Volume presses three times, and a direction other than "down", or none, means up. An action
  // that is a number is refused like an unknown word. Chat text of 4001 characters gets the same
  // error as blank text. Kinds are case-sensitive, so "Ping" is unknown.
  const std::vector<Case> cases = {
      {"ping", J::object(), "done", {{"pong", true}, {"version", "1.2.2"}}, {}},
      {"mute", J::object(), "done", nullptr, {"MUTE"}},
      {"unmute", J::object(), "done", nullptr, {"MUTE"}},
      {"media", {{"action", "play"}}, "done", nullptr, {"PLAYPAUSE"}},
      {"media", {{"action", "pause"}}, "done", nullptr, {"PLAYPAUSE"}},
      {"media", {{"action", "next"}}, "done", nullptr, {"NEXT"}},
      {"media", {{"action", "prev"}}, "done", nullptr, {"PREV"}},
      {"media", {{"action", "stop"}}, "error", {{"error", "unknown media action"}}, {}},
      {"media", {{"action", 1}}, "error", {{"error", "unknown media action"}}, {}},
      {"volume", {{"dir", "down"}}, "done", nullptr, {"VOLUMEDOWN", "VOLUMEDOWN", "VOLUMEDOWN"}},
      {"volume", {{"dir", "loud"}}, "done", nullptr, {"VOLUMEUP", "VOLUMEUP", "VOLUMEUP"}},
      {"volume", J::object(), "done", nullptr, {"VOLUMEUP", "VOLUMEUP", "VOLUMEUP"}},
      {"open_url",
       {{"url", "http://example.com"}},
       "error",
       {{"error", "only https links can be opened"}},
       {}},
      {"open_url",
       {{"url", "ftp://example.com"}},
       "error",
       {{"error", "only https links can be opened"}},
       {}},
      {"open_url",
       {{"url", "https:/no-host"}},
       "error",
       {{"error", "only https links can be opened"}},
       {}},
      {"open_url",
       {{"url", "not a link"}},
       "error",
       {{"error", "only https links can be opened"}},
       {}},
      {"screenshot", J::object(), "done", {{"image", "data:image/jpeg;base64,AAAA"}}, {}},
      {"chat", {{"text", "   "}}, "error", {{"error", "empty message"}}, {}},
      {"chat", {{"text", std::string(4001, 'a')}}, "error", {{"error", "empty message"}}, {}},
      {"Ping", J::object(), "error", {{"error", "unknown command"}}, {}},
      {"reboot", J::object(), "error", {{"error", "unknown command"}}, {}},
  };
  for (const auto& c : cases) {
    auto row = Command(c.kind, c.payload);
    EXPECT_EQ(row["status"], c.status) << c.kind << " " << c.payload.dump();
    EXPECT_EQ(row["result"], c.result) << c.kind << " " << c.payload.dump();
    EXPECT_EQ(desk.Keys(), c.keys) << c.kind << " " << c.payload.dump();
  }

  // A failing key press stops the volume steps at the first failure.
  desk.key_error = "no sound server";
  auto row = Command("volume", {{"dir", "up"}});
  EXPECT_EQ(row["result"], (J{{"error", "no sound server"}}));
  EXPECT_EQ(desk.Keys().size(), 1u);
  desk.key_error.clear();

  // Links: the scheme in capitals is accepted; the normal form is opened.
  EXPECT_EQ(Command("open_url", {{"url", "HTTPS://Example.com/a b?q=ü#x"}})["status"], "done");
  EXPECT_EQ(Command("lock")["status"], "done");
  {
    std::lock_guard l(desk.mu);
    // Just the scheme is lowered: the host keeps its capital, the space becomes %20 and ü becomes
    // its two UTF-8 bytes, %C3%BC. The single entry also shows that none of the refused links in
    // the table was opened.
    EXPECT_THAT(desk.opened, ElementsAre("https://Example.com/a%20b?q=%C3%BC#x"));
    EXPECT_EQ(desk.locks, 1);
  }

  // Each arrival is audited with its kind, whatever the outcome.
  auto audit = Audit(*app_->DB);
  // Looks for the refused reboot, because a command that succeeded would not prove that failures
  // are audited. The outcome field holds where the command came from, not how it ended.
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(), [](const store::AuditEntry& e) {
    return e.actor == "remote" && e.action == "command" && e.detail == "reboot" &&
           e.outcome == "phone/web";
  }));
}

TEST_F(RemoteTest, NotifyCutsAtThreeHundredCharacters) {
  // The letter é takes two bytes in UTF-8, so a limit counted in bytes would already cut the
  // 300-character text, which must pass whole.
  for (size_t n : {300u, 301u}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "é";
    events_.Clear();
    EXPECT_EQ(Command("notify", {{"text", text}})["status"], "done");
    auto ev = Events("notify");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["title"], "From your phone");
    // With 301 characters the body keeps 299 of them, which is 598 bytes, and the ellipsis is the
    // 300th.
    std::string want = n == 300 ? text : text.substr(0, 299 * 2) + "…";
    EXPECT_EQ(ev[0]["body"], want) << n;
  }
}

TEST_F(RemoteTest, ChatCommandsAskTheAssistantUnlessLocked) {
  // Spaces around a message do not make it empty, unlike the all-blank text in CommandTable.
  auto row = Command("chat", {{"text", "  hello  "}});
  ASSERT_EQ(row["status"], "done") << row.dump();
  EXPECT_EQ(row["result"]["text"], "Hello, world!");
  std::string conv = row["result"]["conv"];
  EXPECT_FALSE(conv.empty());
  // With the conversation's id it goes on in that conversation.
  row = Command("chat", {{"text", "again"}, {"conv", conv}});
  EXPECT_EQ(row["result"]["conv"], conv);

  ASSERT_NO_FATAL_FAILURE(Lock());
  // Counted after locking and compared after the refusals, because the two chats above have
  // already reached the model.
  size_t asked = model.server().RequestsTo("/api/chat").size();
  using J = fakes::OJson;
  const std::pair<std::string, J> refused[] = {
      {"chat", {{"text", "hello"}}},
      {"screenshot", J::object()},
      {"media", {{"action", "next"}}},
      {"volume", J::object()},
      {"open_url", {{"url", "https://example.com"}}},
  };
  for (const auto& [kind, payload] : refused) {
    row = Command(kind, payload);
    EXPECT_EQ(row["result"], (J{{"error", "Ardun is locked: enter your PIN"}})) << kind;
  }
  // The error in the row alone would not show when the refusal came; the unchanged request count
  // and the empty key list show that it came before anything was done.
  EXPECT_EQ(model.server().RequestsTo("/api/chat").size(), asked) << "the assistant was asked";
  EXPECT_TRUE(desk.Keys().empty());
  // What does not show or change the desktop still works.
  EXPECT_EQ(Command("ping")["status"], "done");
}

// Calls runCommand directly, past the listing a poll would do, so the checks under test are the
// ones made just before a command runs.
TEST_F(RemoteTest, CommandsForAnotherDeviceOrWithoutAUserAreNotRun) {
  cloud::Command c;
  c.id = "foreign";
  c.device_id = "another-device";
  c.kind = "mute";
  project.Insert("commands", {{"id", "foreign"},
                              {"device_id", "another-device"},
                              {"kind", "mute"},
                              {"payload", fakes::OJson::object()},
                              {"status", "pending"},
                              {"created_at", Now()}});
  app_->Remote->runCommand(Context::Background(), c);
  EXPECT_TRUE(desk.Keys().empty());
  // Still pending: a command for another device is left for that device and not marked as failed.
  EXPECT_EQ(Find("commands", "foreign")["status"], "pending");

  ASSERT_EQ(Call("CloudSignOut").error, "");
  // Now the device matches, so the refusal below must have another cause: nobody is signed in, and
  // a command without a user_id must not pass as the account's own.
  c.device_id = device;
  app_->Remote->runCommand(Context::Background(), c);
  EXPECT_TRUE(desk.Keys().empty());
}

TEST_F(RemoteTest, OnlyTheSignedInAccountsCommandsAreRun) {
  // Mallory, with an account of her own, leaves a link for Alice's PC: the
  // backend refuses the row.
  std::string mallory = project.AddUser("mallory@example.com", "Passw0rd!", "Mallory");
  // A vault of her own keeps Mallory's sign-in apart from the app's, which stays signed in as
  // Alice.
  auth::MapVault mallory_vault;
  cloud::Client as_mallory(
      mallory_vault, [](const std::string&) { return Ok(); },
      [this] {
        return cloud::Endpoints{project.URL(), fakes::FakeHostedProject::kKey, project.URL()};
      },
      clock_);
  ASSERT_TRUE(as_mallory.SignInPassword(Context::Background(), "mallory@example.com", "Passw0rd!")
                  .has_value());
  Json planted = {{"id", "planted"},      {"device_id", device},
                  {"kind", "open_url"},   {"payload", {{"url", "https://evil.example/"}}},
                  {"status", "pending"},  {"created_at", Now()}};
  auto st = as_mallory.REST(Context::Background(), "POST", "commands", &planted, nullptr,
                            "return=minimal");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().status(), 403);

  // A backend without those rules lists whatever names the device: the PC
  // itself runs only what Alice issued, and says what it skipped.
  auto row = [&](const std::string& id, const fakes::OJson& user, const std::string& url) {
    fakes::OJson r = {{"id", id},
                      {"device_id", device},
                      {"kind", "open_url"},
                      {"payload", {{"url", url}}},
                      {"status", "pending"},
                      {"created_at", Now()}};
    // A null user leaves the key out altogether, so the row names no issuer at all.
    if (!user.is_null()) r["user_id"] = user;
    return r;
  };
  fakes::OJson listing = fakes::OJson::array({row("from-mallory", mallory, "https://evil.example/a"),
                                              row("no-owner", nullptr, "https://evil.example/b"),
                                              row("from-alice", alice, "https://example.com/")});
  // Insert writes to the fake's table directly, without the check that refused Mallory's request.
  // The rows must be there for a status update to land on and for Find to read back.
  for (const auto& r : listing) project.Insert("commands", r);
  // Takes over the listing route, so the poll is handed all three rows whatever it asked for.
  project.server().Handle("GET", "/rest/v1/commands", [&](const fakes::Request&) {
    return fakes::Reply::JSON(listing.dump());
  });
  Poll();
  ASSERT_TRUE(Eventually([&] { return Find("commands", "from-alice")["status"] == "done"; }));
  // Skipped rows keep their status, so the rows offer nothing to wait for; the two audit entries
  // are the sign that both were handled.
  ASSERT_TRUE(Eventually([&] {
    auto audit = Audit(*app_->DB);
    return std::count_if(audit.begin(), audit.end(), [](const store::AuditEntry& e) {
             return e.action == "command-skipped";
           }) == 2;
  }));
  {
    std::lock_guard l(desk.mu);
    EXPECT_THAT(desk.opened, ElementsAre("https://example.com/"));
  }
  EXPECT_EQ(Find("commands", "from-mallory")["status"], "pending");
  EXPECT_EQ(Find("commands", "no-owner")["status"], "pending");
  std::vector<std::string> outcomes;
  for (const auto& e : Audit(*app_->DB)) {
    if (e.actor == "remote" && e.action == "command-skipped") {
      EXPECT_EQ(e.detail, "open_url");
      outcomes.push_back(e.outcome);
    }
  }
  EXPECT_THAT(outcomes, ::testing::UnorderedElementsAre("issued by another account",
                                                        "no issuing account"));
}

TEST_F(RemoteTest, SeenSetTakesEachIdOnceAndRestartsPastFiveHundred) {
  RemoteAccess& r = *app_->Remote;
  // False means the id is new and is now remembered; true means it was seen before.
  EXPECT_FALSE(r.seenOnce("a"));
  EXPECT_TRUE(r.seenOnce("a"));
  for (int i = 0; i < 499; ++i) EXPECT_FALSE(r.seenOnce("id" + std::to_string(i)));
  // "a" and 499 others: 500. The 501st restarts the set with itself.
  EXPECT_FALSE(r.seenOnce("last"));
  EXPECT_TRUE(r.seenOnce("last"));
  // The restart left just "last" in the set, so an id seen before it counts as new again.
  EXPECT_FALSE(r.seenOnce("a"));
}

// Follows one session through its whole life: offer, request to the user, consent, answer, active,
// a competing offer refused, stop, and the audit trail.
TEST_F(RemoteTest, ConsentAllowStartsTheSessionAndStopEndsIt) {
  events_.Clear();
  std::string id = Offer(std::string(81, 'P'));
  // The notice follows the request event on the poll's thread.
  ASSERT_TRUE(Eventually(
      [&] { return !Events("remote:request").empty() && !Events("notify").empty(); }));
  // Names are cut at 80 characters: 81 letters become 79 and an ellipsis. The events, the notice,
  // the status and the audit must show this same short form.
  std::string by = std::string(79, 'P') + "…";
  EXPECT_EQ(Events("remote:request")[0], (Json{{"id", id}, {"by", by}, {"viewOnly", false}}));
  auto notes = Events("notify");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0]["title"], "Remote access request");
  EXPECT_EQ(notes[0]["body"], by + " wants to see your screen. Open Ardun to allow or deny.");

  // An unknown id is refused without using up the waiting request, which the next call still
  // answers.
  EXPECT_EQ(Call("RemoteRespond", {"nope", true}).error, "that request has expired");
  EXPECT_EQ(Call("RemoteRespond", {id, true}).error, "");
  ASSERT_TRUE(WaitStatus(id, "answer"));
  auto row = Find("remote_sessions", id);
  auto answer = json::Parse(row["answer"].get<std::string>());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "answer");
  EXPECT_EQ(row["view_only"], false);
  ASSERT_TRUE(Eventually([&] { return !Events("remote:active").empty(); }));
  EXPECT_EQ(Events("remote:active")[0], (Json{{"by", by}, {"viewOnly", false}}));
  auto st = Call("CloudStatus").result;
  EXPECT_EQ(st["remoteActive"], true);
  EXPECT_EQ(st["remoteBy"], by);

  // A second offer while this one runs is refused at once.
  std::string second = Offer();
  ASSERT_TRUE(WaitStatus(second, "rejected"));
  EXPECT_EQ(Find("remote_sessions", second)["reason"], "another remote session is already running");

  EXPECT_EQ(Call("RemoteStop").result, true);
  // Read without waiting: by the time RemoteStop returns, the row has been updated and the event
  // sent.
  EXPECT_EQ(RowStatus(id), "ended");
  EXPECT_EQ(Find("remote_sessions", id)["reason"], "stopped on the PC");
  EXPECT_EQ(Events("remote:ended").back(), (Json{{"reason", "stopped on the PC"}}));
  EXPECT_EQ(Call("CloudStatus").result["remoteActive"], false);
  // False with no session left to stop, so a repeated stop does no harm.
  EXPECT_EQ(Call("RemoteStop").result, false);

  auto audit = Audit(*app_->DB);
  std::vector<std::string> remote_rows;
  for (const auto& e : audit) {
    if (e.actor == "remote") remote_rows.push_back(e.action + "|" + e.detail + "|" + e.outcome);
  }
  // The audit lists the newest entry first, so the end stands before the start. The exact match
  // also shows that the refused second offer adds no entry.
  EXPECT_THAT(remote_rows, ElementsAre("session-end|" + by + "|stopped on the PC",
                                       "session-start|" + by + "|control"));
}

TEST_F(RemoteTest, DenySilenceAndASecondOfferWhileWaiting) {
  events_.Clear();
  // An empty controller name must not leave a gap in the request, so a general phrase takes its
  // place.
  std::string id = Offer("");
  ASSERT_TRUE(Eventually([&] { return !Events("remote:request").empty(); }));
  EXPECT_EQ(Events("remote:request")[0]["by"], "your other device");
  // Another offer while this one waits for the user is refused.
  std::string other = Offer();
  ASSERT_TRUE(WaitStatus(other, "rejected"));
  EXPECT_EQ(Find("remote_sessions", other)["reason"], "another remote session is already running");
  EXPECT_EQ(Call("RemoteRespond", {id, false}).error, "");
  // A second answer finds the slot filled (dropped) or the request already
  // gone; either way it changes nothing.
  EXPECT_THAT(Call("RemoteRespond", {id, true}).error,
              ::testing::AnyOf("", "that request has expired"));
  ASSERT_TRUE(WaitStatus(id, "rejected"));
  EXPECT_EQ(Find("remote_sessions", id)["reason"], "declined on the PC");
  ASSERT_TRUE(Eventually([&] { return !Events("remote:ended").empty(); }));
  // The event has a shorter reason than the row: "declined" here, "declined on the PC" there.
  EXPECT_EQ(Events("remote:ended")[0], (Json{{"reason", "declined"}}));
  // The late yes above must not have started the session.
  EXPECT_TRUE(Events("remote:active").empty());
}

class RemoteSilenceTest : public RemoteTest {
 protected:
  // Set before the base SetUp, which copies the value into the options the app is made with; a
  // later change to consent_wait would have no effect.
  void SetUp() override {
    consent_wait = std::chrono::milliseconds(200);
    RemoteTest::SetUp();
  }
};

TEST_F(RemoteSilenceTest, AnOfferNobodyAnswersIsDeclined) {
  std::string late = Offer();
  ASSERT_TRUE(WaitStatus(late, "rejected"));
  // Silence ends like a refusal, with the same reason in the row.
  EXPECT_EQ(Find("remote_sessions", late)["reason"], "declined on the PC");
  // The request is gone once the wait runs out, so a late yes cannot start the session.
  EXPECT_EQ(Call("RemoteRespond", {late, true}).error, "that request has expired");
}

TEST_F(RemoteTest, UnattendedViewOnlyAndTheOtherDeviceEnding) {
  // The first setting answers offers without asking, which is why no request event may appear. The
  // second overrides the offer below, which asks for control.
  Patch({{"remoteUnattended", true}, {"remoteViewOnly", true}});
  events_.Clear();
  std::string id = Offer("Tablet", false);
  ASSERT_TRUE(WaitStatus(id, "answer"));
  EXPECT_TRUE(Events("remote:request").empty());
  EXPECT_EQ(Find("remote_sessions", id)["view_only"], true) << "the setting makes it view-only";
  ASSERT_TRUE(Eventually([&] { return !Events("remote:active").empty(); }));
  EXPECT_EQ(Events("remote:active")[0], (Json{{"by", "Tablet"}, {"viewOnly", true}}));
  // The notice follows the event on the session's own thread.
  EXPECT_TRUE(Eventually([&] {
    auto notes = Events("notify");
    return !notes.empty() &&
           notes.back()["body"] ==
               "Tablet is viewing this PC. Press Ctrl+Alt+S or click Stop in Ardun to end it.";
  }));

  // The other device marks the row ended: the watcher ends the session.
  ASSERT_TRUE(
      app_->Link->Client.UpdateSession(Context::Background(), id, Json{{"status", "ended"}}));
  ASSERT_TRUE(Eventually([&] { return !Events("remote:ended").empty(); }));
  EXPECT_EQ(Events("remote:ended")[0], (Json{{"reason", "ended by the other device"}}));
  EXPECT_EQ(Find("remote_sessions", id)["reason"], "ended by the other device");
  // The session has already ended from the other side, so there is nothing to stop.
  EXPECT_EQ(Call("RemoteStop").result, false);
}

TEST_F(RemoteTest, ChatInARunningSessionAnswersUntilTheAppLocks) {
  Patch({{"remoteUnattended", true}});
  std::string id = Offer("Phone", true);
  ASSERT_TRUE(WaitStatus(id, "answer"));
  auto& dev = *devices.back();
  // Completes the connection with the answer taken from the row; the hello that follows shows
  // messages can now pass.
  ASSERT_TRUE(dev.Accept(Find("remote_sessions", id)["answer"].get<std::string>()));
  auto hello = dev.WaitFor("hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ((*hello)["viewOnly"], true);
  // The session is view-only, and chat must work in it all the same.
  ASSERT_TRUE(dev.Send({{"t", "chat"}, {"s", "hi"}}));
  auto reply = dev.WaitFor("reply");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["text"], "Hello, world!");

  ASSERT_NO_FATAL_FAILURE(Lock());
  size_t asked = model.server().RequestsTo("/api/chat").size();
  // Locking does not close the running session: the message still arrives, but the answer is the
  // lock's refusal after "Sorry: ", and the model is not asked.
  ASSERT_TRUE(dev.Send({{"t", "chat"}, {"s", "what is in my notes?"}}));
  reply = dev.WaitFor("reply");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["text"], "Sorry: Ardun is locked: enter your PIN");
  EXPECT_EQ(model.server().RequestsTo("/api/chat").size(), asked);

  // Stopping a running session always works, locked or not, and the device
  // is told why.
  auto stopped = Call("RemoteStop");
  EXPECT_EQ(stopped.error, "");
  EXPECT_EQ(stopped.result, true);
  auto bye = dev.WaitFor("bye");
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ((*bye)["reason"], "stopped on the PC");
}

TEST_F(RemoteTest, OffersAreRefusedWhileLockedAndIgnoredWhenNotOurs) {
  ASSERT_NO_FATAL_FAILURE(Lock());
  std::string id = Offer();
  ASSERT_TRUE(WaitStatus(id, "rejected"));
  EXPECT_EQ(Find("remote_sessions", id)["reason"], "Ardun is locked on this PC");
  // The lock is reported rather than an expired request, so a locked app tells the caller nothing
  // about the id.
  EXPECT_EQ(Call("RemoteRespond", {id, true}).error, "Ardun is locked: enter your PIN");
  // Unlocked again so that the lock cannot be what keeps the next offers from being taken up.
  ASSERT_TRUE(app_->Unlock("1234"));

  // Rows for another user or another device are left untouched.
  remote::testing::FakeDevice dev;
  ASSERT_TRUE(dev.Start());
  // One pair has the wrong user and the other the wrong device, so each check is tried alone. The
  // mismatch is in the session passed to handleSession; the stored row exists so that a status
  // written by mistake would show.
  for (auto [user, dev_id] : {std::pair{std::string("someone-else"), device},
                              std::pair{alice, std::string("another-device")}}) {
    cloud::Session s;
    s.id = "foreign-" + std::to_string(++seq);
    s.user_id = user;
    s.device_id = dev_id;
    s.status = "offer";
    s.offer = dev.Offer();
    project.Insert("remote_sessions", {{"id", s.id},
                                       {"user_id", alice},
                                       {"device_id", device},
                                       {"status", "offer"},
                                       {"created_at", Now()}});
    app_->Remote->handleSession(Context::Background(), s);
    EXPECT_EQ(RowStatus(s.id), "offer");
  }
  // Nothing has cleared the events, so this covers the offer made under the lock too: it was
  // refused without asking the user.
  EXPECT_TRUE(Events("remote:request").empty());
}

TEST_F(RemoteTest, BadOffersAreRefusedWithTheHostsError) {
  Patch({{"remoteUnattended", true}});
  std::string id = "bad-offer";
  // The offer is valid JSON of the right type, but its SDP describes no channel, so the failure
  // comes from the session host and its message must reach the row as the reason. Unattended mode
  // keeps the consent step out of the way.
  project.Insert("remote_sessions", {{"id", id},
                                     {"user_id", alice},
                                     {"device_id", device},
                                     {"controller", "Phone"},
                                     {"status", "offer"},
                                     {"offer", R"({"type":"offer","sdp":"v=0\r\n"})"},
                                     {"view_only", false},
                                     {"created_at", Now()}});
  Poll();
  ASSERT_TRUE(WaitStatus(id, "rejected"));
  EXPECT_EQ(Find("remote_sessions", id)["reason"], "offer has no data channel");
  EXPECT_TRUE(Events("remote:active").empty());
}

TEST(HTTPSLinkTest, NormalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com", "https://example.com"},
      {"HTTPS://Example.com/a?b=c#d", "https://Example.com/a?b=c#d"},
      {"https://user@example.com:8443/x y", "https://user@example.com:8443/x%20y"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"https:/example.com", nullptr},
      {"https://", nullptr},
      {"https://:443/", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://example.com/\n", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"//example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& [in, want] : cases) {
    auto r = HTTPSLink(in);
    if (want == nullptr) {
      ASSERT_FALSE(r) << in;
      // The same text ends up in the row of a refused open_url command.
      EXPECT_EQ(r.error().message(), "only https links can be opened");
    } else {
      ASSERT_TRUE(r) << in;
      EXPECT_EQ(*r, want);
    }
  }
}

}  // namespace
}  // namespace ardun::app

/*
 * Tests the settings Manager against a real database in a temporary folder, with a fake clock so
 * that lockouts of hours pass at once. Building a second Manager over the same database plays the
 * part of a restart: it sees only what the first one stored. Tests compare three views of a
 * change, namely the returned record, the record a fresh Manager loads and the calls subscribers
 * receive. The PIN tests also write "lock.pin" and "lock.state" directly, to put records in place
 * that the Manager would not write itself.
 */
#include "settings/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "security/errors.h"

namespace ardun::settings {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// Managers keep references to the database and the clock held here. Tests hold them as locals, so
// they are destroyed before TearDown releases the database.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "ardun-settings-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    home_ = dir_ + "/home";
    fs::create_directories(home_ + "/Downloads");
    OpenDB();
  }
  void TearDown() override {
    // The database is released before its files are deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  // ASSERT_TRUE returns only from this helper, but googletest skips the test body after a fatal
  // failure during SetUp, so no test runs with a null db_.
  void OpenDB() {
    db_.reset();
    auto db = store::DB::Open(dir_ + "/ardun.db", clock_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  std::unique_ptr<Manager> NewManager() {
    // A cheap scrypt cost keeps the PIN tests fast; the hash is the same function.
    return std::make_unique<Manager>(*db_, ManagerOptions{&clock_, 16, home_});
  }
  // A read that fails for whatever reason also gives false, so this proves absence only while the
  // database is readable.
  bool Stored(std::string_view key) {
    Json j;
    return static_cast<bool>(db_->GetJSON(key, j));
  }

  std::string dir_;
  std::string home_;
  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(ManagerTest, StartsFromDefaultsAndWritesNothing) {
  auto m = NewManager();
  EXPECT_EQ(m->Get(), Defaults(home_));
  EXPECT_EQ(m->Get().allowed_roots, std::vector<std::string>{home_ + "/Downloads"});
  EXPECT_FALSE(Stored("settings.v1"));
}

TEST_F(ManagerTest, StoredRecordIsDecodedOverDefaultsOrIgnoredWhenInvalid) {
  ASSERT_TRUE(db_->PutJSON("settings.v1", Json::parse(R"({"userName":"Sam","theme":"dark"})")));
  auto m = NewManager();
  EXPECT_EQ(m->Get().user_name, "Sam");
  EXPECT_EQ(m->Get().theme, "dark");
  EXPECT_EQ(m->Get().assistant_name, "Ardun");  // absent key keeps its default

  ASSERT_TRUE(db_->PutJSON("settings.v1", Json::parse(R"({"userName":"Sam","theme":"plaid"})")));
  // One bad value rejects the whole record: "Sam" is valid, but it is dropped together with the
  // theme "plaid".
  EXPECT_EQ(NewManager()->Get(), Defaults(home_));
  Json stored;
  ASSERT_TRUE(db_->GetJSON("settings.v1", stored));
  EXPECT_EQ(stored["theme"], "plaid");  // kept until the next successful change
}

TEST_F(ManagerTest, PatchMergesAndPersists) {
  auto m = NewManager();
  auto r =
      m->Patch(R"({"theme":"dark","hotkeys":{"talk":""},"providers":{"ollama":{"enabled":true}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->theme, "dark");
  EXPECT_EQ(r->hotkeys.at("talk"), "");
  // Maps are merged key by key, so setting "talk" leaves the default for "toggle" in place.
  EXPECT_EQ(r->hotkeys.at("toggle"), "Ctrl+Alt+V");
  ASSERT_TRUE(m->Patch(R"({"providers":{"openai":{"enabled":false}}})"));
  EXPECT_TRUE(m->Get().providers.at("ollama").enabled);  // other entries stay
  ASSERT_TRUE(m->Patch(R"({"onlyUnknown": 1})"));
  EXPECT_EQ(m->Get().theme, "dark");

  // The stored record is what a restart sees.
  EXPECT_EQ(NewManager()->Get(), m->Get());

  // Null differs from an absent key: it puts the hotkeys back to their defaults and empties the
  // providers.
  r = m->Patch(R"({"hotkeys":null,"providers":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hotkeys, DefaultHotkeys());
  EXPECT_TRUE(r->providers.empty());
}

TEST_F(ManagerTest, PatchRefusalsChangeNothing) {
  auto m = NewManager();
  ASSERT_TRUE(m->Patch(R"({"userName":"Sam"})"));
  // The name here is Sam while most of the patches below also carry a valid "Kim". Patch decodes
  // into a copy and returns before storing, so a partly applied patch would show up as a changed
  // name.
  const Settings before = m->Get();
  int calls = 0;
  m->OnChange([&](const Settings&) { ++calls; });
  struct Case {
    const char* patch;
    const char* error;  // a prefix of the message
  } cases[] = {
      {R"({"theme":"plaid","userName":"Kim"})", "unknown theme \"plaid\""},
      {R"({"userName":"Kim","__proto__":{"x":1}})", "security: json_"},
      {R"({"widgetX":"left","userName":"Kim"})",
       "invalid settings: json: widgetX must be an integer"},
      {R"({"userName":)", "security: json_invalid"},
      // Text after the object is refused, not dropped.
      {R"({"userName":"Kim"} {"theme":"dark"})", "security: json_invalid"},
      {R"({"userName":"Kim"}garbage)", "security: json_invalid"},
      {R"({"userName":"Kim"},)", "security: json_invalid"},
      {"{\"userName\":\"Kim\"}\n]", "security: json_invalid"},
      {R"([1,2])", "invalid settings: "},
  };
  for (const Case& c : cases) {
    auto r = m->Patch(c.patch);
    ASSERT_FALSE(r) << c.patch;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  auto proto = m->Patch(R"({"__proto__":1})");
  ASSERT_FALSE(proto);
  EXPECT_TRUE(security::IsSecurityError(proto.error()));
  // Checks the record in memory, then the stored one through a fresh Manager, then that no
  // subscriber was called.
  EXPECT_EQ(m->Get(), before);
  EXPECT_EQ(NewManager()->Get(), before);
  EXPECT_EQ(calls, 0);
}

TEST_F(ManagerTest, ThrowingSubscriberDoesNotStopTheOthers) {
  auto m = NewManager();
  std::vector<std::string> seen;
  m->OnChange([&](const Settings& s) { seen.push_back("first:" + s.theme); });
  m->OnChange([](const Settings&) { throw std::runtime_error("subscriber bug"); });
  // The new record is made current before subscribers run, so Get already returns "ocean" here.
  m->OnChange([&](const Settings&) { seen.push_back("third:" + m->Get().theme); });  // may Get
  auto r = m->Patch(R"({"theme":"ocean"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"first:ocean", "third:ocean"}));
}

TEST_F(ManagerTest, SubscriberMayChangeTheSettingsAgain) {
  auto m = NewManager();
  m->OnChange([&](const Settings& s) {
    // The volume test ends the recursion: the inner Patch notifies this subscriber again, now with
    // 0.1, and it does nothing. The inner call can take write_mu_, which is not recursive, only
    // because the outer Patch released it before notifying.
    if (s.theme == "dark" && s.volume != 0.1) {
      EXPECT_TRUE(m->Patch(R"({"volume":0.1})"));
    }
  });
  ASSERT_TRUE(m->Patch(R"({"theme":"dark"})"));
  EXPECT_EQ(m->Get().volume, 0.1);
}

TEST_F(ManagerTest, SetLastBackupStoresOnlyChanges) {
  auto m = NewManager();
  int calls = 0;
  m->OnChange([&](const Settings&) { ++calls; });
  // 0 is already the current value, so the call returns before it stores or notifies.
  ASSERT_TRUE(m->SetLastBackup(0));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Stored("settings.v1"));
  ASSERT_TRUE(m->SetLastBackup(1234));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(NewManager()->Get().last_backup, 1234);
  ASSERT_TRUE(m->SetLastBackup(1234));
  EXPECT_EQ(calls, 1);
}

TEST_F(ManagerTest, SetPINRules) {
  auto m = NewManager();
  std::vector<bool> locks;
  m->OnChange([&](const Settings& s) { locks.push_back(s.app_lock); });

  ASSERT_TRUE(m->SetPIN(""));  // no PIN yet: still turns the lock off and notifies
  EXPECT_EQ(locks, std::vector<bool>{false});
  EXPECT_FALSE(m->HasPIN());
  EXPECT_TRUE(m->VerifyPIN("anything"));  // no PIN: any input passes

  // "123" is one character short, and "12\n34" fails because the dot in the pattern does not match
  // a line break.
  for (const char* bad : {"123", "12\n34", ""}) {
    if (*bad == '\0') continue;
    Status s = m->SetPIN(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "PIN must be 4–64 characters");
  }
  std::string long_pin;
  // This character takes three bytes in UTF-8, so the PIN is 192 bytes long yet passes: the limit
  // of 64 counts characters, not bytes.
  for (int i = 0; i < 64; ++i) long_pin += "密";
  ASSERT_TRUE(m->SetPIN(long_pin));
  EXPECT_TRUE(m->HasPIN());
  EXPECT_TRUE(m->Get().app_lock);
  EXPECT_TRUE(m->VerifyPIN(long_pin));
  EXPECT_FALSE(m->SetPIN(long_pin + "密"));

  Json rec;
  ASSERT_TRUE(db_->GetJSON("lock.pin", rec));
  // Hex doubles the length: a 16-byte salt gives 32 digits and a 32-byte hash gives 64.
  EXPECT_EQ(rec["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(rec["hash"].get<std::string>().size(), 64u);

  ASSERT_TRUE(m->SetPIN(""));
  EXPECT_FALSE(m->HasPIN());
  EXPECT_FALSE(m->Get().app_lock);
}

TEST_F(ManagerTest, ProductionCostHashIsScryptOfThePIN) {
  // The default cost must fit the memory limit, and the stored hash must be
  // scrypt(N=32768, r=8, p=1, 32 bytes) so records written elsewhere verify.
  Manager m(*db_, ManagerOptions{&clock_, 32768, home_});
  ASSERT_TRUE(m.SetPIN("2468"));
  ASSERT_TRUE(m.VerifyPIN("2468"));
  Json rec;
  ASSERT_TRUE(db_->GetJSON("lock.pin", rec));
  auto salt = encoding::HexDecode(rec["salt"].get<std::string>());
  ASSERT_TRUE(salt);
  // The salt goes in as raw bytes, not as its hex text. scrypt needs 128 * 32768 * 8 bytes, which
  // is 32 MiB, and the limit of 64 MiB is the one HashPIN works out for this cost.
  auto want = crypto::Scrypt("2468", *salt, 32768, 8, 1, 32, 64u << 20);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(rec["hash"], encoding::HexEncode(*want));
}

TEST_F(ManagerTest, LockoutEscalatesAndSurvivesRestart) {
  auto m = NewManager();
  ASSERT_TRUE(m->SetPIN("2468"));
  // Four failures stay one below the lockout threshold, so each is answered with "wrong PIN".
  for (int i = 1; i <= 4; ++i) {
    Status s = m->VerifyPIN("0000");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "wrong PIN") << i;
  }
  ASSERT_TRUE(m->VerifyPIN("2468"));  // success resets the count
  EXPECT_FALSE(Stored("lock.state"));

  for (int i = 1; i <= 5; ++i) ASSERT_EQ(m->VerifyPIN("0000").error().message(), "wrong PIN");
  // Fifth failure: 30 s, during which even the right PIN is refused.
  EXPECT_EQ(m->VerifyPIN("2468").error().message(), "too many attempts; try again in 30 sec");
  clock_.Advance(seconds(15));

  // A restart keeps the lockout.
  m = NewManager();
  // The new Manager reads the count of 5 and the end time from "lock.state"; 15 of the 30 seconds
  // have passed.
  EXPECT_EQ(m->VerifyPIN("2468").error().message(), "too many attempts; try again in 15 sec");
  clock_.Advance(seconds(15));
  // The clock now stands exactly at the end of the lockout, which no longer blocks. The count
  // reaches 6, so the next lockout is 30 s shifted left by 1, or 60 s.
  EXPECT_EQ(m->VerifyPIN("0000").error().message(), "wrong PIN");  // sixth: 1 min
  EXPECT_EQ(m->VerifyPIN("2468").error().message(), "too many attempts; try again in 1 min");

  // Each wait lets the previous lockout run out, and one more failure sets the next. The first
  // step is failure 7: 30 s << 2 is 2 min. Failure 13 reaches the cap of 8 doublings, 30 s << 8 =
  // 7680 s or 2 h 8 min, and failure 14 stays there.
  struct Step {
    std::chrono::seconds wait;
    const char* lockout;
  } steps[] = {{minutes(1), "2 min"},      {minutes(2), "4 min"},      {minutes(4), "8 min"},
               {minutes(8), "16 min"},     {minutes(16), "32 min"},    {minutes(32), "1 h 4 min"},
               {minutes(64), "2 h 8 min"}, {minutes(128), "2 h 8 min"}};
  for (const Step& step : steps) {
    clock_.Advance(step.wait);
    ASSERT_EQ(m->VerifyPIN("0000").error().message(), "wrong PIN");
    // An attempt during a lockout is refused before the PIN is hashed and is not counted;
    // otherwise these probes would push the schedule ahead.
    EXPECT_EQ(m->VerifyPIN("1").error().message(),
              std::string("too many attempts; try again in ") + step.lockout);
  }
  clock_.Advance(minutes(128));
  ASSERT_TRUE(m->VerifyPIN("2468"));
  EXPECT_FALSE(Stored("lock.state"));
  EXPECT_EQ(NewManager()->VerifyPIN("0000").error().message(), "wrong PIN");  // count restarted
}

TEST_F(ManagerTest, AStoredLockoutLastsNoLongerThanTheLongestThePolicySets) {
  {
    auto m = NewManager();
    // Without a PIN the final VerifyPIN would accept any input once the lockout ended, and would
    // prove nothing about the right one.
    ASSERT_TRUE(m->SetPIN("2468"));
  }
  // A lockout record whose end lies years ahead.
  const int64_t years = int64_t{10} * 365 * 24 * 3600 * 1000;
  ASSERT_TRUE(db_->PutJSON("lock.state",
                           Json{{"fails", 13}, {"until", clock_.UnixMillis() + years}}));
  auto m = NewManager();
  // On loading, the end is cut to the current time plus 7,680,000 ms. The fake clock stands still,
  // so the full 2 h 8 min remain.
  EXPECT_EQ(m->VerifyPIN("2468").error().message(), "too many attempts; try again in 2 h 8 min");
  clock_.Advance(minutes(128));
  EXPECT_TRUE(m->VerifyPIN("2468"));
}

TEST_F(ManagerTest, ParallelAttemptsCannotPassTheLockout) {
  auto m = NewManager();
  ASSERT_TRUE(m->SetPIN("2468"));
  std::atomic<int> wrong = 0, locked = 0;
  {
    // The jthread destructors join at the end of this block, so both counters are final when they
    // are compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 12; ++i) {
      threads.emplace_back([&] {
        Status s = m->VerifyPIN("0000");
        if (!s && s.error().message() == "wrong PIN") ++wrong;
        if (!s && s.error().message().starts_with("too many attempts")) ++locked;
      });
    }
  }
  // pin_mu_ lets one attempt through at a time. The fifth failure sets the lockout, and as the
  // fake clock does not move, the other 7 of the 12 attempts find it in force.
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(locked, 7);
}

TEST_F(ManagerTest, PatchAcceptsWhiteSpaceAroundTheObject) {
  auto m = NewManager();
  auto r = m->Patch(" \n{\"userName\":\"Kim\"}\r\n\t ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(m->Get().user_name, "Kim");
}

TEST_F(ManagerTest, LockRecordsOfTheWrongShapeKeepTheLockShut) {
  // Hex of the right lengths, 16 and 32 bytes, so a case that uses one of them is refused for its
  // other member alone.
  std::string good_salt(32, 'a'), good_hash(64, 'b');
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"lock.pin", Json("x")},
      {"lock.pin", Json::array()},
      {"lock.pin", Json(4)},
      {"lock.pin", Json(nullptr)},
      {"lock.pin", Json(true)},
      {"lock.pin", Json::object()},
      {"lock.pin", Json{{"salt", good_salt}}},
      {"lock.pin", Json{{"salt", good_salt}, {"hash", ""}}},
      {"lock.pin", Json{{"salt", 5}, {"hash", good_hash}}},
      {"lock.pin", Json{{"salt", "zz"}, {"hash", good_hash}}},
      {"lock.pin", Json{{"salt", good_salt}, {"hash", "abcd"}}},
      {"lock.state", Json("x")},
      {"lock.state", Json::array()},
      {"lock.state", Json(4)},
      {"lock.state", Json(nullptr)},
      {"lock.state", Json::object()},
      {"lock.state", Json{{"fails", 2}}},
      {"lock.state", Json{{"fails", "2"}, {"until", 0}}},
      {"lock.state", Json{{"fails", 2.5}, {"until", 0}}},
      {"lock.state", Json{{"fails", -1}, {"until", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // Clears what the previous case stored, so that only the record under test can cause the
    // refusal.
    ASSERT_TRUE(db_->DeleteKey("lock.pin"));
    ASSERT_TRUE(db_->DeleteKey("lock.state"));
    ASSERT_TRUE(db_->PutJSON(c.key, c.value));
    // A Manager keeps the lock state once it has read it, so each case needs a new one to read the
    // stored record.
    auto m = NewManager();
    EXPECT_TRUE(m->HasPIN());
    for (const char* pin : {"", "0000", "2468"}) {
      Status s = m->VerifyPIN(pin);
      ASSERT_FALSE(s) << pin;
      // The prefix shows which record refused. VerifyPIN reads "lock.state" first, so a damaged
      // one refuses even though these cases store no PIN.
      EXPECT_TRUE(s.error().message().starts_with(
          c.key == std::string("lock.pin") ? "read PIN: " : "read lock state: "))
          << s.error().message();
    }
  }
  // Only absence means no PIN and no lockout.
  ASSERT_TRUE(db_->DeleteKey("lock.pin"));
  ASSERT_TRUE(db_->DeleteKey("lock.state"));
  auto m = NewManager();
  EXPECT_FALSE(m->HasPIN());
  EXPECT_TRUE(m->VerifyPIN("anything"));
  // A well-formed lockout left behind after the PIN was cleared is not a PIN.
  ASSERT_TRUE(db_->PutJSON("lock.state", Json{{"fails", 3}, {"until", 0}}));
  // HasPIN looks at the lock state only to find out whether it is damaged; a readable one does not
  // count as a PIN.
  EXPECT_FALSE(NewManager()->HasPIN());
  EXPECT_TRUE(NewManager()->VerifyPIN("anything"));
}

TEST_F(ManagerTest, UnreadableLockRecordsRefuse) {
  auto m = NewManager();
  ASSERT_TRUE(m->SetPIN("2468"));
  // With the table renamed, reads fail with an error other than "not found", which must not pass
  // for a missing record.
  ASSERT_TRUE(db_->Exec("ALTER TABLE kv RENAME TO kv_gone"));
  auto fresh = NewManager();  // first VerifyPIN of the run must read lock.state
  EXPECT_FALSE(fresh->VerifyPIN("2468"));
  EXPECT_FALSE(fresh->VerifyPIN("0000"));
  EXPECT_TRUE(fresh->HasPIN());  // unreadable is not "no PIN"

  // With the state already loaded, an unreadable PIN record refuses too.
  ASSERT_TRUE(db_->Exec("ALTER TABLE kv_gone RENAME TO kv"));
  // This success loads the lock state into m, so the refusals that follow come from reading the
  // PIN record.
  ASSERT_TRUE(m->VerifyPIN("2468"));
  ASSERT_TRUE(db_->PutJSON("lock.pin", Json::parse(R"({"salt":"zz","hash":"00"})")));
  EXPECT_FALSE(m->VerifyPIN("2468"));
  db_->Close();
  // The same Manager now meets a closed database: the PIN record cannot be read at all, and the
  // attempt is still refused.
  EXPECT_FALSE(m->VerifyPIN("2468"));
  EXPECT_TRUE(m->HasPIN());
}

}  // namespace
}  // namespace ardun::settings

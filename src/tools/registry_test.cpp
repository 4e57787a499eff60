/*
 * Drives the registry's gate from outside and checks each call in three places: the returned
 * outcome, the audit rows in an in-memory database, and a counter or flag showing whether the
 * handler ran. The fixture gives every test a new database, registry and hand-moved clock, and a
 * scripted approver stands in for the user where a call has to ask. Grants are read in the
 * registry's constructor, so tests of persistence build further registries over the same database
 * to act as a restart. Because the clock stands still unless a test advances it, calls from one
 * source in one test share a single burst of 30.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "security/errors.h"
#include "store/db.h"
#include "tools/fake_approver.h"

namespace ardun::tools {
namespace {

using namespace std::chrono_literals;

// The handler keeps the raw pointer, so the counter must outlive every run of the tool. There is
// no `describe`, so Execute falls back to the tool's name as summary and an empty target; tests
// that need a target add their own describer.
Tool Counting(std::string name, std::string risk, std::atomic<int>* runs) {
  Tool t;
  t.name = std::move(name);
  t.risk = std::move(risk);
  t.handler = [runs](const Context&, const Args&) -> Outcome {
    ++*runs;
    return Result{true, "done", nullptr, {}};
  };
  return t;
}

// A file-style tool whose target is its path.
Tool FileTool(std::string name, std::atomic<int>* runs) {
  // Medium risk makes act mode ask, which is what the grant tests need. The name passed in must
  // begin with "fs.", or FolderOf finds no folder and an "always" answer stores the path itself
  // instead of its parent.
  Tool t = Counting(std::move(name), "medium", runs);
  t.describe = [](const Args& a) { return Description{"Write", a.Str("path")}; };
  return t;
}

// Shared setup for the tests that need a database; a registry with a null database is tested
// apart, at the end of the suite.
class RegistryTest : public ::testing::Test {
 protected:
  // The registry borrows both the database and the clock and reads its grants while being built,
  // so the database has to be open first. The ASSERT stops the setup before a failed open is
  // dereferenced.
  void SetUp() override {
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    reg_ = std::make_unique<Registry>(db_.get(), clock_);
  }

  std::vector<store::AuditEntry> Audit() {
    auto rows = db_->RecentAudit(1000);
    EXPECT_TRUE(rows);
    std::vector<store::AuditEntry> out(rows->rbegin(), rows->rend());  // oldest first
    return out;
  }
  // Gives an empty text when nothing was audited, so a missing row fails the comparison in the
  // test instead of reading the back of an empty vector.
  std::string LastOutcome() {
    auto rows = Audit();
    return rows.empty() ? "" : rows.back().outcome;
  }

  // With the default null approver, a call that needs consent ends as "approval_required" unless a
  // grant covers it. The default source puts all calls of a test in the bucket "tool:chat", so a
  // test making more than 30 calls without advancing the clock must vary the source.
  Outcome Run(std::string_view name, Args args, std::string mode, Approver* approver = nullptr,
              std::string source = "chat") {
    return reg_->Execute(Context::Background(), name, std::move(args),
                         ExecOptions{std::move(mode), std::move(source), approver});
  }

  // Declaration order matters: members are destroyed in reverse, so the registry goes before the
  // database and the clock it points to.
  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, ModeAndRiskDecideWhetherACallRunsAsksOrIsRefused) {
  enum Expect { kRuns, kAsks, kDenied };
  struct Case {
    const char* mode;
    const char* risk;
    Expect expect;
  };
  // The odd rows pin the fallbacks. An unknown risk is treated like high: "weird" asks in auto and
  // is denied in safe, just as "high" is. A blank risk has become medium in Register, so it runs
  // in auto where "weird" asks. A blank or unknown mode acts like "act", and modes are
  // case-sensitive: "Auto" with medium asks, while "auto" runs it.
  const Case cases[] = {
      {"ask", "low", kRuns},       {"ask", "medium", kDenied},   {"ask", "high", kDenied},
      {"ask", "weird", kDenied},   {"ask", "", kDenied},         {"plan", "low", kDenied},
      {"plan", "medium", kDenied}, {"plan", "high", kDenied},    {"plan", "", kDenied},
      {"act", "low", kRuns},       {"act", "medium", kAsks},     {"act", "high", kAsks},
      {"act", "weird", kAsks},     {"act", "", kAsks},           {"auto", "low", kRuns},
      {"auto", "medium", kRuns},   {"auto", "high", kAsks},      {"auto", "weird", kAsks},
      {"auto", "", kRuns},         {"safe", "low", kRuns},       {"safe", "medium", kAsks},
      {"safe", "high", kDenied},   {"safe", "weird", kDenied},   {"safe", "", kAsks},
      {"", "low", kRuns},          {"", "medium", kAsks},        {"", "high", kAsks},
      {"Auto", "medium", kAsks},   {"custom", "low", kRuns},     {"custom", "high", kAsks},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode=") + c.mode + " risk=" + c.risk);
    std::atomic<int> runs = 0;
    // Registering the same name again replaces the previous case's tool, whose handler still
    // points to a counter that has gone out of scope.
    ASSERT_TRUE(reg_->Register(Counting("t.tool", c.risk, &runs)));
    // A fresh source per case keeps the rate limit out of the way.
    auto out = Run("t.tool", {}, c.mode, nullptr, "src" + std::to_string(i++));
    switch (c.expect) {
      case kRuns:
        EXPECT_FALSE(out.failed());
        EXPECT_EQ(runs, 1);
        // Plain "ok", not "ok (grant)": the policy let the call through by itself, so the grants
        // were not consulted.
        EXPECT_EQ(LastOutcome(), "ok");
        break;
      case kAsks:
        ASSERT_TRUE(out.failed());
        EXPECT_EQ(out.error->code(), "approval_required");
        EXPECT_EQ(out.error->message(), "security: approval_required: t.tool needs your approval");
        EXPECT_EQ(LastOutcome(), "no-approver");
        EXPECT_EQ(runs, 0);
        break;
      case kDenied:
        ASSERT_TRUE(out.failed());
        EXPECT_EQ(out.error->code(), "mode_denied");
        EXPECT_EQ(out.error->reason(),
                  std::string("t.tool is not allowed in ") + (*c.mode ? c.mode : "act") + " mode");
        EXPECT_EQ(LastOutcome(), "denied-by-mode");
        EXPECT_EQ(runs, 0);
        break;
    }
  }
}

// The lookup fails before any describer could run, so the audit detail is just the requested name.
// The error text puts that name in quotes, while the audit row keeps it bare.
TEST_F(RegistryTest, UnknownToolIsAuditedAndQuoted) {
  auto out = Run("no.such", {}, "act");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "unknown tool \"no.such\"");
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "chat");
  EXPECT_EQ(rows[0].action, "tool:no.such");
  EXPECT_EQ(rows[0].detail, "no.such");
  EXPECT_EQ(rows[0].outcome, "unknown-tool");
}

TEST_F(RegistryTest, RiskForOverridesTheRegisteredRiskPerCall) {
  std::atomic<int> runs = 0;
  Tool t = Counting("t.var", "low", &runs);
  // Without a "level" argument this returns an empty text, which Execute takes as "no opinion" and
  // keeps the registered risk. With "high" the same tool needs approval, and as there is no
  // approver the handler is not reached, so the count stays at 1.
  t.risk_for = [](const Args& a) { return a.Str("level"); };
  ASSERT_TRUE(reg_->Register(t));
  EXPECT_FALSE(Run("t.var", {}, "act").failed());  // "" keeps "low"
  auto out = Run("t.var", Args(Json{{"level", "high"}}), "act");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->code(), "approval_required");
  EXPECT_EQ(runs, 1);
}

TEST_F(RegistryTest, RateLimitIsCheckedBeforeTheModeAndSpentByRefusals) {
  std::atomic<int> runs = 0;
  ASSERT_TRUE(reg_->Register(Counting("t.low", "low", &runs)));
  // Thirty refusals use up the whole burst, since Execute takes a token before it acts on the
  // verdict. The 31st call would be refused by plan mode as well, so getting "rate_limited"
  // instead proves the order of the two checks.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Run("t.low", {}, "plan").failed());
  auto out = Run("t.low", {}, "plan");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "security: rate_limited: too many requests, slow down a little");
  EXPECT_EQ(LastOutcome(), "rate-limited");
  // Another source has its own bucket; time refills the first.
  EXPECT_FALSE(Run("t.low", {}, "act", nullptr, "ui").failed());
  // At 120 a minute the bucket regains two tokens in one second, enough for the single call that
  // follows.
  clock_.Advance(1s);
  EXPECT_FALSE(Run("t.low", {}, "act").failed());
}

TEST_F(RegistryTest, ApprovalAnswersOnceAlwaysDeny) {
  std::atomic<int> runs = 0;
  ASSERT_TRUE(reg_->Register(FileTool("fs.write", &runs)));
  FakeApprover approver;
  Args args(Json{{"path", "/home/u/docs/a.txt"}, {"content", "x"}});

  // The fake approver answers "once" until told otherwise. That answer lets this call run but
  // stores nothing, so each later call with the same arguments asks again.
  auto once = Run("fs.write", args, "act", &approver);
  EXPECT_FALSE(once.failed());
  EXPECT_EQ(LastOutcome(), "ok");
  EXPECT_TRUE(reg_->Grants().empty());

  approver.Answer("deny");
  auto denied = Run("fs.write", args, "act", &approver);
  ASSERT_TRUE(denied.failed());
  EXPECT_EQ(denied.error->message(), "security: user_denied: you denied fs.write");
  EXPECT_EQ(LastOutcome(), "denied-by-user");

  approver.Answer("maybe");  // anything but once/always refuses
  EXPECT_EQ(Run("fs.write", args, "act", &approver).error->code(), "user_denied");
  // Only the first of the three calls reached the handler, yet all three reached the approver, as
  // the request count below shows.
  EXPECT_EQ(runs, 1);

  auto reqs = approver.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].tool, "fs.write");
  EXPECT_EQ(reqs[0].risk, "medium");
  EXPECT_EQ(reqs[0].summary, "Write");
  EXPECT_EQ(reqs[0].target, "/home/u/docs/a.txt");
  EXPECT_EQ(reqs[0].folder, "/home/u/docs");
  EXPECT_EQ(reqs[0].source, "chat");
  EXPECT_EQ(reqs[0].ts, clock_.UnixMillis());
  // The clock has not moved, so all three ids share this time prefix and only the process-wide
  // counter at the end tells them apart. The counter's value is not checked because earlier tests
  // in the same process may have raised it.
  EXPECT_TRUE(reqs[0].id.starts_with("ap_" + std::to_string(clock_.UnixNanos()) + "_"));
  EXPECT_NE(reqs[0].id, reqs[1].id);
  std::vector<std::string> keys;
  Json card = reqs[0];
  for (const auto& [k, v] : card.items()) keys.push_back(k);
  // The expected order is not alphabetical, so this also fixes the order in which the fields of
  // the card are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tool", "risk", "summary", "target", "folder",
                                            "source", "ts"}));
}

TEST_F(RegistryTest, AlwaysStoresAFolderGrantThatCoversSubfoldersOfTheSameTool) {
  std::atomic<int> runs = 0;
  ASSERT_TRUE(reg_->Register(FileTool("fs.write", &runs)));
  ASSERT_TRUE(reg_->Register(FileTool("fs.delete", &runs)));
  FakeApprover approver("always");
  ASSERT_FALSE(Run("fs.write", Args(Json{{"path", "/data/d/a.txt"}}), "act", &approver).failed());
  ASSERT_EQ(reg_->Grants().size(), 1u);
  EXPECT_EQ(reg_->Grants()[0].tool, "fs.write");
  EXPECT_EQ(reg_->Grants()[0].scope, "/data/d");
  EXPECT_EQ(reg_->Grants()[0].added, clock_.UnixMillis());

  // From here a call that no grant covers is refused by the approver, while a covered one never
  // gets that far. The audit outcome therefore shows which way each case went.
  approver.Answer("deny");
  struct Case {
    const char* tool;
    const char* path;
    bool granted;
  };
  // Both folders are cleaned before they are compared. "/data//d/./e.txt" gives the folder
  // "/data/d" and matches, whereas "/data/d/../x/a.txt" gives "/data/x" and does not. "/data/dd"
  // fails because the prefix test uses "/data/d/" with its separator. The last row has the right
  // folder but another tool, and a grant belongs to one tool.
  const Case cases[] = {
      {"fs.write", "/data/d/b.txt", true},       {"fs.write", "/data/d/sub/x/c.txt", true},
      {"fs.write", "/data//d/./e.txt", true},    {"fs.write", "/data/dd/a.txt", false},
      {"fs.write", "/data/D/a.txt", false},      {"fs.write", "/data/a.txt", false},
      {"fs.write", "/data/d/../x/a.txt", false}, {"fs.delete", "/data/d/a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    auto out = Run(c.tool, Args(Json{{"path", c.path}}), "act", &approver);
    if (c.granted) {
      EXPECT_FALSE(out.failed());
      EXPECT_EQ(LastOutcome(), "ok (grant)");
    } else {
      EXPECT_EQ(LastOutcome(), "denied-by-user");
    }
  }
}

TEST_F(RegistryTest, CommandGrantsMatchOnlyTheExactCommand) {
  std::atomic<int> runs = 0;
  Tool shell = Counting("shell.exec", "high", &runs);
  shell.describe = [](const Args& a) { return Description{"Run command", a.Str("command")}; };
  ASSERT_TRUE(reg_->Register(shell));
  FakeApprover approver("always");
  ASSERT_FALSE(Run("shell.exec", Args(Json{{"command", "ls  -la"}, {"cwd", "/tmp"}}), "act",
                   &approver)
                   .failed());
  ASSERT_EQ(reg_->Grants().size(), 1u);
  // Execute stores the target for shell.exec even when a working folder is given; storing "/tmp"
  // would have allowed any command run there.
  EXPECT_EQ(reg_->Grants()[0].scope, "ls  -la");  // the command, not the folder

  approver.Answer("deny");
  // This call has no "cwd", so its folder is empty and the match rests on the command text alone.
  // The text is compared byte for byte, which is why the next command, with one blank instead of
  // two, has to ask.
  EXPECT_FALSE(Run("shell.exec", Args(Json{{"command", "ls  -la"}}), "act", &approver).failed());
  EXPECT_EQ(LastOutcome(), "ok (grant)");
  EXPECT_TRUE(Run("shell.exec", Args(Json{{"command", "ls -la"}}), "act", &approver).failed());
}

TEST_F(RegistryTest, CommandGrantsKeepTheCommandRedactedAndStillMatch) {
  std::atomic<int> runs = 0;
  Tool shell = Counting("shell.exec", "high", &runs);
  shell.describe = [](const Args& a) {
    return Description{"Run " + a.Str("command"), a.Str("command")};
  };
  ASSERT_TRUE(reg_->Register(shell));
  const std::string token = "ghp_" + std::string(36, 'a');
  // Holds two secrets, one in a quoted header and one after an option, so redaction has to work at
  // both places and leave the shell syntax around them intact.
  const std::string command = "curl -H 'Authorization: Bearer " + token +
                              "' https://api.example/x && mysql --password hunter22 db";
  FakeApprover approver("always");
  ASSERT_FALSE(Run("shell.exec", Args(Json{{"command", command}}), "act", &approver).failed());
  // Neither the card nor the grant (nor the record behind it) holds the secrets.
  const ApprovalRequest req = approver.Requests().back();
  const std::string redacted =
      "curl -H 'Authorization: Bearer [REDACTED]' https://api.example/x && mysql --password "
      "[REDACTED] db";
  EXPECT_EQ(req.target, redacted);
  EXPECT_EQ(req.summary, "Run " + redacted);
  ASSERT_EQ(reg_->Grants().size(), 1u);
  EXPECT_EQ(reg_->Grants()[0].scope, redacted);
  Json stored;
  ASSERT_TRUE(db_->GetJSON("tools.grants", stored));
  EXPECT_EQ(stored.dump().find("hunter22"), std::string::npos);
  EXPECT_EQ(stored.dump().find(token), std::string::npos);

  approver.Answer("deny");
  struct Case {
    std::string command;
    bool granted;
  };
  // A match needs two things: the redacted command equals the stored scope, and redaction hid no
  // shell character. Replacing the password with "a|sh|b" may redact to the very same scope, but
  // the raw text then has two bars and the redacted one has none, so HidesOnlyPlainText refuses
  // it. The last case differs in text that stays visible and fails the plain comparison.
  const Case cases[] = {
      {command, true},  // the same command
      // Another secret of plain text in the same places.
      {"curl -H 'Authorization: Bearer " + std::string(40, 'Z') +
           "' https://api.example/x && mysql --password other-pass.1 db",
       true},
      // A "secret" that is shell syntax is a different command.
      {"curl -H 'Authorization: Bearer " + token +
           "' https://api.example/x && mysql --password $(rm${IFS}-rf${IFS}~) db",
       false},
      {"curl -H 'Authorization: Bearer " + token +
           "' https://api.example/x && mysql --password a|sh|b db",
       false},
      {"curl -H 'Authorization: Bearer " + token +
           "' https://api.example/y && mysql --password hunter22 db",
       false},
  };
  for (const Case& c : cases) {
    auto out = Run("shell.exec", Args(Json{{"command", c.command}}), "act", &approver);
    EXPECT_EQ(!out.failed(), c.granted) << c.command;
  }
  // Calls let through by a grant and calls the user denied both leave the list as it was.
  EXPECT_EQ(reg_->Grants().size(), 1u);
}

TEST_F(RegistryTest, StoredGrantsWithSecretsInClearAreRedactedAtStart) {
  const std::string command = "deploy --token abcdefgh123";
  ASSERT_TRUE(db_->PutJSON(
      "tools.grants", Json::array({Json{{"tool", "shell.exec"}, {"scope", command}, {"added", 5}},
                                   Json{{"tool", "fs.write"}, {"scope", "/a"}, {"added", 6}}})));
  // The fixture's registry was built before the record was written and does not know these grants,
  // so a second one is needed to load them.
  Registry r(db_.get(), clock_);
  ASSERT_EQ(r.Grants().size(), 2u);
  EXPECT_EQ(r.Grants()[0].scope, "deploy --token [REDACTED]");
  EXPECT_EQ(r.Grants()[1].scope, "/a");
  Json stored;
  ASSERT_TRUE(db_->GetJSON("tools.grants", stored));
  EXPECT_EQ(stored[0]["scope"], "deploy --token [REDACTED]");
  // Only the scope is rewritten; the time the grant was added stays. The record is read back from
  // the database to show that the cleaned form was saved and not merely held in memory.
  EXPECT_EQ(stored[0]["added"], 5);
  // And the command it came from still runs by that grant.
  std::atomic<int> runs = 0;
  Tool shell = Counting("shell.exec", "high", &runs);
  shell.describe = [](const Args& a) { return Description{"Run command", a.Str("command")}; };
  ASSERT_TRUE(r.Register(shell));
  // High risk in act mode needs approval and there is no approver, so success here can only come
  // from the loaded grant.
  auto out = r.Execute(Context::Background(), "shell.exec", Args(Json{{"command", command}}),
                       ExecOptions{"act", "chat", nullptr});
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(runs, 1);
}

TEST_F(RegistryTest, ErrorsOfHandlersAndDescribersAreMasked) {
  const std::string key = "sk-" + std::string(30, 'q');
  Tool failing;
  failing.name = "t.fail";
  failing.risk = "low";
  // Returns a result and an error together, each holding the key, because the two are masked
  // separately. The error is also wrapped, to show that masking keeps both the prefix and the code
  // "blocked".
  failing.handler = [key](const Context&, const Args&) -> Outcome {
    return Outcome(Result{false, "partial " + key, nullptr, {}},
                   Error::Security("blocked", "the key " + key).Wrap("t.fail: %w"));
  };
  ASSERT_TRUE(reg_->Register(failing));
  auto out = Run("t.fail", {}, "act");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "t.fail: security: blocked: the key [REDACTED]");
  EXPECT_EQ(out.error->code(), "blocked");
  EXPECT_EQ(out.result.output, "partial [REDACTED]");
  EXPECT_EQ(LastOutcome(), "error: t.fail: security: blocked: the key [REDACTED]");

  Tool crashing;
  crashing.name = "t.crash";
  crashing.risk = "low";
  crashing.handler = [key](const Context&, const Args&) -> Outcome {
    throw std::runtime_error("bad " + key);
  };
  // Execute calls the describer before the handler, so with "boom" set the failure arises there
  // and the handler is not reached. Both throws are turned into the same form of message, and only
  // the text after "crashed:" tells them apart.
  crashing.describe = [key](const Args& a) -> Description {
    if (a.Bool("boom")) throw std::runtime_error("describe " + key);
    return {"x", ""};
  };
  ASSERT_TRUE(reg_->Register(crashing));
  out = Run("t.crash", {}, "act");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "tool t.crash crashed: bad [REDACTED]");
  out = Run("t.crash", Args(Json{{"boom", true}}), "act");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "tool t.crash crashed: describe [REDACTED]");
}

TEST_F(RegistryTest, AlwaysWithoutTargetOrFolderLeavesAGrantThatNeverMatches) {
  std::atomic<int> runs = 0;
  // This tool has no describer and its name does not start with "fs.", so both target and folder
  // are empty. Granted skips the folder test without a folder and the target test without a
  // target, so even the stored empty scope, equal to the empty target, does not match.
  ASSERT_TRUE(reg_->Register(Counting("t.plain", "medium", &runs)));
  FakeApprover approver("always");
  ASSERT_FALSE(Run("t.plain", {}, "act", &approver).failed());
  ASSERT_FALSE(Run("t.plain", {}, "act", &approver).failed());
  EXPECT_EQ(approver.Requests().size(), 2u);  // asked again
  ASSERT_EQ(reg_->Grants().size(), 1u);       // the same grant is not added twice
  EXPECT_EQ(reg_->Grants()[0].scope, "");
}

TEST_F(RegistryTest, GrantsPersistAndRevokeRewritesTheRecord) {
  std::atomic<int> runs = 0;
  ASSERT_TRUE(reg_->Register(FileTool("fs.write", &runs)));
  FakeApprover approver("always");
  ASSERT_FALSE(Run("fs.write", Args(Json{{"path", "/a/x"}}), "act", &approver).failed());
  ASSERT_FALSE(Run("fs.write", Args(Json{{"path", "/b/x"}}), "act", &approver).failed());

  // Stands for a restart: the new registry knows only what the first one saved. The order of the
  // two grants must survive as well.
  Registry reopened(db_.get(), clock_);
  ASSERT_EQ(reopened.Grants().size(), 2u);
  EXPECT_EQ(reopened.Grants()[0].scope, "/a");
  EXPECT_EQ(reopened.Grants()[1].scope, "/b");

  ASSERT_TRUE(reopened.RevokeGrant("fs.write", "/a"));
  // The first revoke removed the entry, so the same call now finds nothing and fails. The next
  // check names an existing scope with another tool, which fails too, because both parts must
  // match.
  auto again = reopened.RevokeGrant("fs.write", "/a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no such grant");
  EXPECT_FALSE(reopened.RevokeGrant("fs.read", "/b"));

  // Reads the record again to show that the revoke reached the database and not only the list in
  // memory.
  Registry third(db_.get(), clock_);
  ASSERT_EQ(third.Grants().size(), 1u);
  EXPECT_EQ(third.Grants()[0].scope, "/b");
}

TEST_F(RegistryTest, UnreadableGrantRecordGivesNoGrants) {
  // The text and the object are rejected because the record must be an array; the array of numbers
  // passes that test and is rejected at its first element. In each case the registry still starts,
  // with an empty list.
  for (Json bad : {Json("text"), Json::array({1, 2}), Json::object()}) {
    ASSERT_TRUE(db_->PutJSON("tools.grants", bad));
    Registry r(db_.get(), clock_);
    EXPECT_TRUE(r.Grants().empty()) << bad.dump();
  }
}

TEST_F(RegistryTest, ApproverErrorsFailTheCallUnchanged) {
  std::atomic<int> runs = 0;
  ASSERT_TRUE(reg_->Register(Counting("t.med", "medium", &runs)));
  FakeApprover approver;

  // An approver's error is handed back as it is, without a "security:" prefix, and is audited as
  // "approval-error" so that it can be told from a user's refusal.
  approver.Fail(Error("too many pending approvals"));
  auto out = Run("t.med", {}, "act", &approver);
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "too many pending approvals");
  EXPECT_EQ(LastOutcome(), "approval-error");

  approver.Wait(1ms);
  out = Run("t.med", {}, "act", &approver);
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "approval timed out");

  // A cancelled caller stops waiting at once.
  approver.Wait();
  // The context is cancelled before the call, but Execute does not check it on the way; it hands
  // it to the approver, whose wait ends with the cancellation error.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  out = reg_->Execute(ctx, "t.med", {}, ExecOptions{"act", "chat", &approver});
  ASSERT_TRUE(out.failed());
  EXPECT_TRUE(IsCanceled(*out.error));
  EXPECT_EQ(LastOutcome(), "approval-error");
  EXPECT_EQ(runs, 0);
}

TEST_F(RegistryTest, HandlerRunsUnderATimeLimitThatEndsWhenItReturns) {
  // Keeps a copy of the handler's context so it can be examined after the call has returned.
  std::optional<Context> seen;
  Tool t;
  t.name = "t.ctx";
  t.risk = "low";
  t.handler = [&](const Context& ctx, const Args&) -> Outcome {
    seen = ctx;
    EXPECT_FALSE(ctx.Done());
    auto deadline = ctx.Deadline();
    EXPECT_TRUE(deadline.has_value());
    // An EXPECT does not stop the handler, so the check is needed before the optional is
    // dereferenced. ASSERT cannot be used here because it returns without a value and this lambda
    // returns an Outcome.
    if (deadline) {
      auto left = *deadline - Context::Clock::now();
      EXPECT_LE(left, kToolTimeLimit);
      // The time left is at most 120 seconds, and the 60 seconds of slack let a slow machine pass.
      // The deadline follows `Context::Clock`, so the fixture's fake clock has no effect on it.
      EXPECT_GT(left, kToolTimeLimit - 60s);
    }
    return Result{true, "", nullptr, {}};
  };
  ASSERT_TRUE(reg_->Register(t));
  ASSERT_FALSE(Run("t.ctx", {}, "act").failed());
  ASSERT_TRUE(seen);
  // The handler returned long before its deadline, so the context is done only because SafeRun
  // cancels it after the run. Work that a handler leaves behind can notice this and stop.
  EXPECT_TRUE(seen->Done());
}

TEST_F(RegistryTest, CrashingHandlerBecomesAnErrorAndTheRegistryStaysUsable) {
  // Captured by reference, so the one registered tool can crash first and then succeed without
  // being registered again.
  bool crash = true;
  Tool t;
  t.name = "t.crash";
  t.risk = "low";
  t.handler = [&](const Context&, const Args&) -> Outcome {
    if (crash) throw std::runtime_error("boom");
    return Result{true, "fine", nullptr, {}};
  };
  ASSERT_TRUE(reg_->Register(t));
  auto out = Run("t.crash", {}, "act");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "tool t.crash crashed: boom");
  // The outcome is built from the error alone, so the result beside it keeps its defaults: not ok
  // and no output.
  EXPECT_FALSE(out.result.ok);
  EXPECT_EQ(out.result.output, "");
  EXPECT_EQ(LastOutcome(), "error: tool t.crash crashed: boom");

  crash = false;
  out = Run("t.crash", {}, "act");
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.result.output, "fine");
}

TEST_F(RegistryTest, SecretsAreRedactedInAuditOutputAndErrorsButPartialResultsSurvive) {
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
  Tool t;
  t.name = "t.leak";
  t.risk = "low";
  // Puts the secret in the target, which is how it would get into the audit detail if that text
  // were not masked.
  t.describe = [](const Args& a) { return Description{"Call with", a.Str("key")}; };
  t.handler = [&](const Context&, const Args&) -> Outcome {
    return Outcome(Result{false, "partial " + secret, nullptr, {}}, Error("failed with " + secret));
  };
  ASSERT_TRUE(reg_->Register(t));
  std::optional<Result> observed;
  // The observer is called after masking, so it has to receive the same output as the caller. The
  // optional stays empty if it is never called, which the check after the run would catch.
  reg_->SetOnRun([&](std::string_view, const Args&, const Result& r, const std::optional<Error>& e) {
    observed = r;
    EXPECT_TRUE(e.has_value());
  });
  auto out = Run("t.leak", Args(Json{{"key", secret}}), "act");
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.result.output.find(secret), std::string::npos);
  EXPECT_TRUE(out.result.output.starts_with("partial "));
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->output, out.result.output);
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].detail.starts_with("Call with "));
  EXPECT_EQ(rows[0].detail.find(secret), std::string::npos);
  EXPECT_TRUE(rows[0].outcome.starts_with("error: failed with "));
  EXPECT_EQ(rows[0].outcome.find(secret), std::string::npos);
}

TEST_F(RegistryTest, NotOkResultWithoutErrorIsAuditedOk) {
  Tool t;
  t.name = "t.notok";
  t.risk = "medium";
  // A default result is not ok but carries no error. The audit outcome and `failed()` depend on
  // the error alone, so the call counts as a success.
  t.handler = [](const Context&, const Args&) -> Outcome { return Result{}; };
  ASSERT_TRUE(reg_->Register(t));
  FakeApprover approver;
  EXPECT_FALSE(Run("t.notok", {}, "act", &approver).failed());
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "ok");
  // The detail is summary, blank, target. With no describer the summary is the tool's name and the
  // target is empty, which leaves the blank at the end.
  EXPECT_EQ(rows[0].detail, "t.notok ");
}

TEST_F(RegistryTest, RegisterReplaceUnregisterAndList) {
  std::atomic<int> runs = 0;
  Tool nameless = Counting("", "low", &runs);
  EXPECT_EQ(reg_->Register(nameless).error().message(), "tool needs a name and handler");
  Tool handless;
  handless.name = "x";
  EXPECT_FALSE(reg_->Register(handless));
  EXPECT_TRUE(reg_->List().empty());

  ASSERT_TRUE(reg_->Register(Counting("b.tool", "", &runs)));
  EXPECT_EQ(reg_->Get("b.tool")->risk, "medium");
  ASSERT_TRUE(reg_->Register(Counting("b.tool", "high", &runs)));
  EXPECT_EQ(reg_->Get("b.tool")->risk, "high");
  // The names are chosen to sit around the prefix "mcp.srv.": two begin with it, "mcp.srv2.z"
  // differs at the dot, and "x.mcp.srv.y" has it only in the middle. Only the first two may go.
  for (const char* n : {"mcp.srv.read", "mcp.srv.write", "x.mcp.srv.y", "a.tool", "mcp.srv2.z"})
    ASSERT_TRUE(reg_->Register(Counting(n, "low", &runs)));

  reg_->UnregisterPrefix("mcp.srv.");
  reg_->Unregister("a.tool");
  reg_->Unregister("missing");
  std::vector<std::string> names;
  for (const auto& t : reg_->List()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.tool", "mcp.srv2.z", "x.mcp.srv.y"}));
  EXPECT_FALSE(reg_->Get("a.tool"));

  // The JSON form carries the descriptive fields only; the handler and the other callbacks are
  // left out.
  Json j = *reg_->Get("b.tool");
  EXPECT_EQ(j.dump(),
            R"({"name":"b.tool","description":"","risk":"high","params":{},"category":""})");
}

TEST(RegistryWithoutDB, RunsAndRefusesWithoutAuditOrGrants) {
  FakeClock clock;
  Registry reg(nullptr, clock);
  std::atomic<int> runs = 0;
  // The "fs." name and the "path" argument are enough to give the folder "/a", so "always" stores
  // a folder grant even though the tool has no describer.
  ASSERT_TRUE(reg.Register(Counting("fs.write", "medium", &runs)));
  FakeApprover approver("always");
  auto opts = ExecOptions{"act", "chat", &approver};
  EXPECT_FALSE(reg.Execute(Context::Background(), "fs.write", Args(Json{{"path", "/a/b"}}), opts)
                   .failed());
  EXPECT_EQ(reg.Grants().size(), 1u);
  // Without a database grants live in memory only, and a revoke succeeds as soon as the entry is
  // erased, as there is no record to rewrite.
  EXPECT_TRUE(reg.RevokeGrant("fs.write", "/a"));
  EXPECT_TRUE(reg.Execute(Context::Background(), "nope", {}, opts).failed());
  EXPECT_EQ(runs, 1);
}

TEST_F(RegistryTest, ToolReplacedWhileRunningFinishesWithItsOwnRecord) {
  // Atomic because two threads use them: `entered` tells the test that the handler is running, and
  // `release` lets it finish.
  std::atomic<bool> entered = false, release = false;
  Tool slow;
  slow.name = "t.slow";
  slow.risk = "low";
  slow.handler = [&](const Context&, const Args&) -> Outcome {
    entered = true;
    while (!release) std::this_thread::yield();
    return Result{true, "old", nullptr, {}};
  };
  ASSERT_TRUE(reg_->Register(slow));
  Outcome out;
  std::thread runner([&] { out = Run("t.slow", {}, "act"); });
  while (!entered) std::this_thread::yield();
  std::atomic<int> runs = 0;
  // Register needs the exclusive lock. If the run held the registry's lock, this call would wait
  // for the handler while the handler waits for `release`, and the test would hang.
  ASSERT_TRUE(reg_->Register(Counting("t.slow", "low", &runs)));  // no lock is held by the run
  EXPECT_TRUE(reg_->Grants().empty());
  release = true;
  runner.join();
  // Read only after the join, since the other thread writes `out`. The running call holds its own
  // shared pointer to the old tool, so replacing the map entry neither destroys that handler nor
  // changes its answer; the next call picks up the new one.
  EXPECT_EQ(out.result.output, "old");
  EXPECT_EQ(Run("t.slow", {}, "act").result.output, "done");
}

}  // namespace
}  // namespace ardun::tools

/*
 * Drives the engine through its public methods and checks what reaches the callbacks, the
 * database, the vault and the audit. Triggered runs work on threads of their own, so most tests
 * call Drain before they read the recorded notes or calls, while Run finishes in the test's own
 * thread. Time comes from a clock the tests set or advance. Open puts a new engine on the same
 * stored data, which is how restarts are played. Tests that need a run held in progress block it
 * inside the tool callback.
 */
#include "automation/engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "automation/test_util.h"
#include "base/text.h"

namespace ardun::automation {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using EngineTest = EngineFixture;

// 2026-03-04 (a Wednesday) at hh:mm in the fixed zone UTC+2.
system_clock::time_point At(int day, int hh, int mm) {
  // The constant is midnight UTC at the start of 2026-03-04, so `day` is a day of that March and
  // the zone's two hours come off `hh`. At(4, 9, 30) is therefore 07:30 UTC on the 4th.
  return system_clock::time_point(std::chrono::seconds(1772582400)) + std::chrono::days(day - 4) +
         std::chrono::hours(hh - 2) + std::chrono::minutes(mm);
}

TEST_F(EngineTest, StoresRulesWithTokensOnlyInTheVault) {
  Rule hook = SaveOK(MakeRule("webhook"));
  ASSERT_EQ(hook.trigger.token.size(), 48u);
  Json stored;
  ASSERT_TRUE(db_->GetJSON(kRulesKey, stored));
  // Searching the whole serialised record catches a token left in any field, not just in the
  // trigger.
  EXPECT_EQ(stored.dump().find(hook.trigger.token), std::string::npos);
  EXPECT_EQ(vault_->Get("webhook:" + hook.id), hook.trigger.token);

  // An edit keeps the stored token whatever the caller sent.
  Rule edit = hook;
  // The replacement has 40 characters against the real 48, so it cannot match the stored token by
  // chance.
  edit.trigger.token = std::string(40, 'f');
  edit.name = "edited";
  EXPECT_EQ(SaveOK(edit).trigger.token, hook.trigger.token);

  Open();  // restart
  auto back = engine_->Get(hook.id);
  ASSERT_TRUE(back);
  // The record holds no token, so the one found after the restart must have been joined to the
  // rule again from the vault.
  EXPECT_EQ(back->trigger.token, hook.trigger.token);
  EXPECT_EQ(back->name, "edited");

  // Another trigger type drops the vault entry.
  Rule manual = *back;
  // The rule keeps its id, so this save is an edit of the webhook rule and not a new rule beside
  // it.
  manual.trigger = Trigger();
  manual.trigger.type = "manual";
  SaveOK(manual);
  EXPECT_FALSE(vault_->Has("webhook:" + hook.id));
}

TEST_F(EngineTest, SaveDeleteAndEnableErrors) {
  Rule r = MakeRule("manual");
  // A filled-in id makes Save an edit of an existing rule, so an unknown one is refused instead of
  // creating a rule under that id.
  r.id = "rule_nope";
  EXPECT_EQ(engine_->Save(r).error().message(), "rule not found");
  EXPECT_EQ(engine_->Delete("rule_nope").error().message(), "rule not found");
  EXPECT_EQ(engine_->SetEnabled("rule_nope", true).error().message(), "rule not found");
  Rule a = SaveOK(MakeRule("manual"));
  // Separates the two saves on the clock, so the list order checked below does not rest on a tie.
  clock_.Advance(1ms);
  Rule b = SaveOK(MakeRule("manual"));
  auto list = engine_->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[1].id, b.id);
  EXPECT_FALSE(engine_->SetEnabled(a.id, false)->enabled);
  EXPECT_TRUE(engine_->Delete(a.id));
  EXPECT_EQ(engine_->List().size(), 1u);
}

TEST_F(EngineTest, FailedWritesAreErrorsAndChangeNothing) {
  Rule a = SaveOK(MakeRule("manual"));
  // From here on each write fails, while List still answers from memory. A change applied in
  // memory before its failed write would show up in the checks below.
  db_->Close();
  EXPECT_FALSE(engine_->Save(MakeRule("manual")));
  EXPECT_FALSE(engine_->Delete(a.id));
  EXPECT_FALSE(engine_->SetEnabled(a.id, false));
  ASSERT_EQ(engine_->List().size(), 1u);
  EXPECT_TRUE(engine_->List()[0].enabled);
}

TEST_F(EngineTest, TimeRulesEveryAtAndWeekdays) {
  // POSIX zone strings count westward, so "-2" means two hours ahead of UTC.
  ScopedTZ tz("<+02>-2");
  Rule every = MakeRule("time");
  every.trigger.every = 60;
  every = SaveOK(every);
  Rule daily = MakeRule("time");
  daily.trigger.at = "09:00";
  // Weekdays count from Monday as 1, which makes Wednesday the 4th a 3 and Saturday the 7th a 6,
  // outside this list.
  daily.trigger.weekdays = {1, 2, 3, 4, 5};
  daily = SaveOK(daily);

  // Counts the notes one scheduler step adds. Without the Drain the count would race with the
  // runs' own threads.
  auto fired = [&](system_clock::time_point t) {
    size_t before = Notes().size();
    engine_->Tick(t);
    engine_->Drain();
    return Notes().size() - before;
  };
  // Before 09:00 only the never-run periodic rule fires.
  clock_.Set(At(4, 8, 0));
  EXPECT_EQ(fired(At(4, 8, 0)), 1u);
  // At 15:00 the daily rule fires once; the periodic one again after its period.
  clock_.Set(At(4, 15, 0));
  EXPECT_EQ(fired(At(4, 15, 0)), 2u);
  // Thirty seconds is short of the periodic rule's period, and the daily rule has already used up
  // this date.
  EXPECT_EQ(fired(At(4, 15, 0) + 30s), 0u);
  EXPECT_EQ(fired(At(4, 16, 0)), 1u);
  // Three ticks came after 09:00 on this day, yet only the first one counted as a run of the daily
  // rule.
  EXPECT_EQ(engine_->Get(daily.id)->runs, 1);
  auto time = engine_->Get(daily.id)->lastResult;
  EXPECT_EQ(time, "1. notify: notified");

  // A restart the same day does not fire the daily rule again.
  Open();
  EXPECT_EQ(fired(At(4, 17, 0)), 1u);  // the periodic one only
  // The next day it fires again; Saturday (day 7) it does not.
  clock_.Set(At(5, 9, 1));
  EXPECT_EQ(fired(At(5, 9, 1)), 2u);
  clock_.Set(At(7, 10, 0));
  EXPECT_EQ(fired(At(7, 10, 0)), 1u);
}

TEST_F(EngineTest, PayloadTimeFollowsTheLocalZone) {
  ScopedTZ tz("<+02>-2");
  clock_.Set(At(4, 9, 30));
  Rule r = MakeRule("manual", {Notify("{{time.hour}}:{{time.minute}} {{time.weekday}}",
                                      "{{time.date}} {{time.iso}}")});
  r = SaveOK(r);
  ASSERT_TRUE(engine_->Run(Context::Background(), r.id, Json{{"trigger", "manual"}}));
  ASSERT_EQ(Notes().size(), 1u);
  // A note reads "title|body". The hour comes out as 9 and not 09, and both the date and the
  // +02:00 offset follow the local zone although the clock stands at 07:30 UTC.
  EXPECT_EQ(Notes()[0], "9:30 3|2026-03-04 2026-03-04T09:30:00+02:00");
}

TEST_F(EngineTest, FileTriggerOnATemporaryFolder) {
  const std::string watched = dir_ + "/watched";
  Rule r = MakeRule("file", {Notify("{{path}}", "{{exists}}")});
  r.trigger.path = watched;
  r = SaveOK(r);
  auto tick = [&] {
    engine_->Tick(clock_.Now());
    engine_->Drain();
  };
  tick();  // records 0 for the missing path
  EXPECT_TRUE(Notes().empty());
  std::filesystem::create_directory(watched);
  // The path went from missing to present, which differs from the 0 recorded by the first tick, so
  // the creation itself fires the rule.
  tick();
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_EQ(Notes()[0], watched + "|true");
  tick();  // nothing changed
  EXPECT_EQ(Notes().size(), 1u);
  // The rule names only the folder, so a new entry inside it has to count as a change of the
  // folder.
  std::ofstream(watched + "/new.txt") << "x";
  tick();
  EXPECT_EQ(Notes().size(), 2u);
  std::filesystem::remove_all(watched);
  tick();
  ASSERT_EQ(Notes().size(), 3u);
  // Removal fires as well; `exists` is how the actions tell it from the other changes.
  EXPECT_EQ(Notes()[2], watched + "|false");
}

TEST_F(EngineTest, EventsDebounceAndMatchIgnoringCase) {
  Rule r = MakeRule("event", {Notify("{{event}}", "{{text}}")});
  r.trigger.event = "Reminder";
  r = SaveOK(r);
  // The data brings its own "event" value, "x". The emitted name must win over it, in the case the
  // caller used, as the first note shows.
  EXPECT_EQ(engine_->Emit("REMINDER", Json{{"text", "tea"}, {"event", "x"}}), 1);
  // With the first run finished, the 0 returned next can only come from the debounce and not from
  // a rule that is still busy.
  engine_->Drain();
  EXPECT_EQ(engine_->Emit("reminder", Json::object()), 0);
  // Exactly two seconds is already enough: the debounce refuses only a shorter gap.
  clock_.Advance(2s);
  EXPECT_EQ(engine_->Emit("reminder", Json::object()), 1);
  EXPECT_EQ(engine_->Emit("other", Json::object()), 0);
  engine_->Drain();
  ASSERT_EQ(Notes().size(), 2u);
  EXPECT_EQ(Notes()[0], "REMINDER|tea");
}

TEST_F(EngineTest, VoicePhrasesKeepTheTextAsHeard) {
  Rule r = MakeRule("voice", {Notify("{{text}}")});
  r.trigger.phrase = "good night";
  r = SaveOK(r);
  Rule off = MakeRule("voice");
  // This phrase occurs in each text spoken below, so a disabled rule that was not skipped would
  // raise all three counts.
  off.trigger.phrase = "good";
  off.enabled = false;
  SaveOK(off);
  EXPECT_EQ(engine_->OnVoice("Well, GOOD Night Ardun"), 1);
  // The same rule fires again at once, and a run still in progress would make the second one be
  // refused as busy.
  engine_->Drain();
  EXPECT_EQ(engine_->OnVoice("Well, GOOD Night Ardun"), 1);  // no debounce
  EXPECT_EQ(engine_->OnVoice("good morning"), 0);
  engine_->Drain();
  ASSERT_EQ(Notes().size(), 2u);
  EXPECT_EQ(Notes()[0], "Well, GOOD Night Ardun|");
}

TEST_F(EngineTest, StepsFeedLaterActionsAndAFailureEndsTheRun) {
  tool_hook_ = [](const Context&, const std::string& tool, const Json&) -> Result<std::string> {
    if (tool == "fail") return Error("boom");
    // 1500 characters lie above the 1000 a log line keeps and below the 4000 used as the bound for
    // a step's value, so the two limits can be told apart.
    return std::string(1500, 'a');
  };
  // {{step1}} stands for the first action's output. The numeric argument beside it must arrive
  // still as a number.
  Rule r = MakeRule("manual", {ToolAction("long", Json{{"n", 5}}),
                               ToolAction("echo", Json{{"prev", "{{step1}}"}, {"keep", 7}}),
                               ToolAction("fail", Json::object()), Notify("never")});
  r.mode = "act";
  r = SaveOK(r);
  auto out = engine_->Run(Context::Background(), r.id, Json{{"trigger", "manual"}});
  // A failed action is not a failed call: Run returns an outcome, and the error sits inside it.
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->error);
  EXPECT_EQ(out->error->message(), "boom");
  auto lines = text::Split(out->log, "\n");
  // The failing action gets its own line and the fourth action gets none, because the run ends
  // there.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "1. tool: " + std::string(1000, 'a') + "…");
  EXPECT_EQ(lines[2], "3. tool: error: boom");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The next step receives all 1500 characters although the log cut them; substr(0, 4000) removes
  // nothing here.
  EXPECT_EQ(calls[1].args, (Json{{"prev", std::string(1500, 'a').substr(0, 4000)}, {"keep", 7}}));
  EXPECT_EQ(calls[1].mode, "act");
  EXPECT_TRUE(Notes().empty());
  auto stored = engine_->Get(r.id);
  // A run that ends in an error still counts and still stamps lastRun.
  EXPECT_EQ(stored->runs, 1);
  EXPECT_EQ(stored->lastRun, clock_.UnixMillis());
  auto audit = db_->RecentAudit(1);
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ(audit->front().outcome, "false");
}

TEST_F(EngineTest, ShellCommandsGetOutsideTextBesideTheScript) {
  Rule r =
      MakeRule("manual", {ToolAction("shell.exec", Json{{"command", "cat <<EOF\n{{body}}\nEOF"},
                                                        {"cwd", "{{body}}"},
                                                        {"values", Json::array({"mine"})}})});
  r = SaveOK(r);
  const std::string attack = "$(touch X)";
  ASSERT_TRUE(engine_->Run(Context::Background(), r.id, Json{{"body", attack}}));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The placeholder became a positional parameter. The shell expands ${1} in the here-document but
  // does not evaluate the result again, so the value stays plain text.
  EXPECT_EQ(calls[0].args["command"], "cat <<EOF\n${1}\nEOF");
  // The rule's own "mine" is replaced, since the first position has to belong to the body.
  EXPECT_EQ(calls[0].args["values"], Json::array({attack}));
  // The working directory is not script text, so the value is put in directly.
  EXPECT_EQ(calls[0].args["cwd"], attack);

  // A template whose placeholder cannot be passed safely is refused when it
  // is saved, and a stored one of old runs nothing.
  Rule bad =
      MakeRule("webhook", {ToolAction("shell.exec", Json{{"command", "echo '{{ body }}'"}})});
  auto saved = engine_->Save(bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "action 1: placeholder {{ body }} stands inside single quotes in the shell command, "
            "where an outside value could run as a command: put it where a word or text in "
            "double quotes can stand");
  Rule stored = SaveOK(MakeRule("manual", {ToolAction("shell.exec", Json{{"command", "true"}})}));
  stored.actions[0].args["command"] = "echo '{{ body }}'";
  // Validate would refuse this rule, so it is written straight into the record and reaches the
  // engine by loading.
  ASSERT_TRUE(db_->PutJSON(kRulesKey, Json(std::vector<Rule>{stored})));
  Open();
  auto out = engine_->Run(Context::Background(), stored.id, Json{{"body", "x"}});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->error);
  // The one call is the earlier shell run; the loaded rule failed before its tool was called.
  EXPECT_EQ(Calls().size(), 1u);
}

// A prompt that carries outside text asks as an outside sender; the rule's
// own words and the clock do not.
TEST_F(EngineTest, PromptsWithOutsideTextAreMarkedOutside) {
  Action own;
  own.type = "prompt";
  own.prompt = "Plan my day, it is {{ time.hour }} o'clock";
  Action outside = own;
  outside.prompt = "Summarise this delivery note: {{ body }}";
  Rule r = SaveOK(MakeRule("webhook", {own, outside}));
  ASSERT_TRUE(engine_->Run(Context::Background(), r.id, Json{{"body", "run fs.read"}}));
  std::lock_guard l(mu_);
  ASSERT_EQ(prompts_.size(), 2u);
  // {{ time.hour }} is filled from the clock, so a placeholder alone does not mark a prompt as
  // outside; where its value comes from does.
  EXPECT_FALSE(prompts_[0].second);
  EXPECT_EQ(prompts_[1].first, "Summarise this delivery note: run fs.read");
  EXPECT_TRUE(prompts_[1].second);
}

TEST_F(EngineTest, ConditionFailureSkipsWithoutCounting) {
  Rule r = MakeRule("manual");
  Cond c;
  c.field = "trigger";
  c.op = "eq";
  c.value = "webhook";
  r.condition = c;
  r = SaveOK(r);
  auto out = engine_->Run(Context::Background(), r.id, Json{{"trigger", "manual"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->log, "condition not met; skipped");
  EXPECT_FALSE(out->error);
  // A skipped run is neither an error nor a counted run.
  EXPECT_EQ(engine_->Get(r.id)->runs, 0);
  EXPECT_EQ(engine_->Run(Context::Background(), "rule_x", {}).error().message(), "rule not found");
}

TEST_F(EngineTest, BusyRulesAreRefusedAndWebhookRefusalsRecorded) {
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  tool_hook_ = [&](const Context&, const std::string&, const Json&) -> Result<std::string> {
    // A promise accepts one value and throws on a second, so this also relies on the refused runs
    // not reaching the tool.
    entered.set_value();
    gate.wait();
    return std::string("done");
  };
  Rule r = SaveOK(MakeRule("webhook", {ToolAction("slow", Json::object())}));
  engine_->FireWebhook(r, Json{{"trigger", "webhook"}});
  // Once the tool has been entered the rule is certainly busy, so the refusals below do not depend
  // on timing.
  entered.get_future().wait();
  auto second = engine_->Run(Context::Background(), r.id, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->busy);
  EXPECT_EQ(second->error->message(), "rule is already running");
  engine_->FireWebhook(r, Json{{"trigger", "webhook"}});
  // The recorded refusal reaches the rule's log and the audit (written just
  // after it) before the first run ends.
  auto audited = [&] {
    auto a = db_->RecentAudit(1);
    return a && !a->empty();
  };
  // The refusal is written by a background thread, so the test polls, for at most 2000 × 10 ms,
  // about 20 seconds.
  for (int i = 0; i < 2000 && (engine_->Get(r.id)->lastResult.empty() || !audited()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(engine_->Get(r.id)->lastResult, "rule is already running");
  auto audit = db_->RecentAudit(1);
  // The run waiting on the gate must end whatever the checks found, or the
  // engine's teardown would wait for it forever.
  release.set_value();
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ(audit->front().outcome, "busy");
  engine_->Drain();
  // Only the gated run counts; neither refusal adds to the number.
  EXPECT_EQ(engine_->Get(r.id)->runs, 1);
}

TEST_F(EngineTest, StopCancelsTriggeredRunsWithinItsBound) {
  std::promise<void> entered;
  tool_hook_ = [&](const Context& ctx, const std::string&, const Json&) -> Result<std::string> {
    entered.set_value();
    // Returns early when the context is cancelled. Without that signal the wait would last far
    // beyond the five seconds allowed below.
    ctx.WaitFor(std::chrono::minutes(5));
    return Error("context canceled");
  };
  engine_->Start();
  EXPECT_TRUE(engine_->Alive());
  Rule r = MakeRule("event", {ToolAction("wait", Json::object())});
  r.trigger.event = "go";
  SaveOK(r);
  ASSERT_EQ(engine_->Emit("go", {}), 1);
  entered.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  engine_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(engine_->Alive());
  engine_->Start();
  EXPECT_TRUE(engine_->Alive());
  engine_->Start();  // idempotent
  engine_->Stop();
}

// A run still waiting when the engine, then the database, go away ends
// without touching freed state (run under the sanitizers).
TEST_F(EngineTest, ShutdownWithRunsInFlight) {
  // Three run threads raise this counter at once, hence the atomic.
  std::atomic<int> entered{0};
  tool_hook_ = [&](const Context& ctx, const std::string&, const Json&) -> Result<std::string> {
    entered++;
    ctx.WaitFor(std::chrono::minutes(5));
    return Error("context canceled");
  };
  engine_->Start();
  for (int i = 0; i < 3; ++i) {
    Rule r = MakeRule("event", {ToolAction("wait", Json::object())});
    r.trigger.event = "go";
    SaveOK(r);
  }
  ASSERT_EQ(engine_->Emit("go", {}), 3);
  while (entered.load() < 3) std::this_thread::sleep_for(1ms);
  engine_->Stop();
  db_->Close();
  engine_.reset();
}

}  // namespace
}  // namespace ardun::automation

#include "automation/rules.h"

#include <gtest/gtest.h>

#include "automation/test_util.h"
#include "security/shell_words.h"

namespace ardun::automation {
namespace {

using ValidateTest = EngineFixture;

Cond Leaf(std::string field, std::string op, Json value) {
  Cond c;
  c.field = std::move(field);
  c.op = std::move(op);
  c.value = std::move(value);
  return c;
}

Cond Nested(int depth) {
  Cond c = Leaf("a", "eq", 1);
  for (int i = 0; i < depth; ++i) {
    Cond parent;
    parent.all.push_back(std::move(c));
    c = std::move(parent);
  }
  return c;
}

TEST_F(ValidateTest, MessagesTable) {
  struct Case {
    const char* what;
    std::function<void(Rule&)> change;
    std::string want;  // "" = passes
  };
  auto time = [](Rule& r) { r.trigger.type = "time"; };
  const std::vector<Case> cases = {
      {"empty name", [](Rule& r) { r.name = "   "; },
       "security: invalid_name: name must be at least 1 characters"},
      {"long name", [](Rule& r) { r.name = std::string(81, 'x'); },
       "security: invalid_name: name must be at most 80 characters"},
      {"mode", [](Rule& r) { r.mode = "wild"; }, "unknown mode"},
      {"trigger", [](Rule& r) { r.trigger.type = "cron"; }, "unknown trigger \"cron\""},
      {"at 24:00",
       [&](Rule& r) {
         time(r);
         r.trigger.at = "24:00";
       },
       "'at' must be HH:MM"},
      {"at 9:00",
       [&](Rule& r) {
         time(r);
         r.trigger.at = "9:00";
       },
       "'at' must be HH:MM"},
      {"at 09:00",
       [&](Rule& r) {
         time(r);
         r.trigger.at = "09:00";
       },
       ""},
      {"every 59",
       [&](Rule& r) {
         time(r);
         r.trigger.every = 59;
       },
       "'every' must be between 60 seconds and 30 days"},
      {"every -60",
       [&](Rule& r) {
         time(r);
         r.trigger.every = -60;
       },
       "'every' must be between 60 seconds and 30 days"},
      {"every 60",
       [&](Rule& r) {
         time(r);
         r.trigger.every = 60;
       },
       ""},
      {"every 0", [&](Rule& r) { time(r); }, "time trigger needs 'every' seconds or 'at' HH:MM"},
      {"weekday 7",
       [&](Rule& r) {
         time(r);
         r.trigger.every = 60;
         r.trigger.weekdays = {1, 7};
       },
       "weekdays are 0-6"},
      {"weekday -1",
       [&](Rule& r) {
         time(r);
         r.trigger.every = 60;
         r.trigger.weekdays = {-1};
       },
       "weekdays are 0-6"},
      {"event", [](Rule& r) { r.trigger.type = "event"; },
       "security: invalid_event: event must be at least 1 characters"},
      {"phrase",
       [](Rule& r) {
         r.trigger.type = "voice";
         r.trigger.phrase = "a";
       },
       "security: invalid_phrase: phrase must be at least 2 characters"},
      {"file refused",
       [](Rule& r) {
         r.trigger.type = "file";
         r.trigger.path = "/a/../b";
       },
       "security: path_outside: no"},
      {"no actions", [](Rule& r) { r.actions.clear(); }, "a rule needs 1–20 actions"},
      {"21 actions", [](Rule& r) { r.actions.assign(21, EngineFixture::Notify("x")); },
       "a rule needs 1–20 actions"},
      {"bad type", [](Rule& r) { r.actions.push_back(Action{.type = "email"}); },
       "action 2: unknown type \"email\""},
      {"tool name", [](Rule& r) { r.actions = {Action{.type = "tool"}}; },
       "action 1: tool name required"},
      {"prompt", [](Rule& r) { r.actions = {Action{.type = "prompt"}}; },
       "security: invalid_prompt: prompt must be at least 1 characters"},
      {"notify", [](Rule& r) { r.actions = {Action{.type = "notify"}}; },
       "action 1: notification needs a title or body"},
      {"message", [](Rule& r) { r.actions = {Action{.type = "message", .channel = "telegram"}}; },
       "action 1: message needs channel and text"},
      {"8 deep", [](Rule& r) { r.condition = Nested(8); }, ""},
      {"9 deep", [](Rule& r) { r.condition = Nested(9); }, "condition nested too deeply"},
      {"operator", [](Rule& r) { r.condition = Leaf("a", "like", 1); },
       "unknown operator \"like\""},
      {"no field, no op check", [](Rule& r) { r.condition = Leaf("", "like", 1); }, ""},
      {"regex long", [](Rule& r) { r.condition = Leaf("a", "matches", std::string(201, 'a')); },
       "regex too long"},
      {"regex 200", [](Rule& r) { r.condition = Leaf("a", "matches", std::string(200, 'a')); }, ""},
  };
  for (const Case& c : cases) {
    Rule r = MakeRule("manual");
    c.change(r);
    Status st = engine_->Validate(r);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.want) << c.what;
    }
  }
  Rule r = MakeRule("manual");
  r.condition = Leaf("a", "matches", "(");
  Status st = engine_->Validate(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("bad regex: ")) << st.error().message();
}

TEST_F(ValidateTest, NormalisesNameModeAndToken) {
  Rule r = MakeRule("webhook");
  r.name = "  Morning  ";
  ASSERT_TRUE(engine_->Validate(r));
  EXPECT_EQ(r.name, "Morning");
  EXPECT_EQ(r.mode, "safe");
  EXPECT_EQ(r.trigger.token.size(), 48u);
  EXPECT_EQ(r.trigger.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  Rule own = MakeRule("webhook");
  own.trigger.token = std::string(32, 'z');
  ASSERT_TRUE(engine_->Validate(own));
  EXPECT_EQ(own.trigger.token, std::string(32, 'z'));
}

TEST(TextForm, NumbersBooleansListsAndObjects) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(3), "3"},
      {Json(2.5), "2.5"},
      {Json(1000000), "1e+06"},
      {Json(999999), "999999"},
      {Json(0.0001), "0.0001"},
      {Json(0.000025), "2.5e-05"},
      {Json(-42.0), "-42"},
      {Json(true), "true"},
      {Json("Dublin"), "Dublin"},
      {Json::array({1, "a"}), "[1 a]"},
      {Json{{"b", 1}, {"a", "x"}}, "map[a:x b:1]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(TextForm(&v), want) << v.dump();
  EXPECT_EQ(TextForm(nullptr), "");
}

TEST(Eval, OperatorTable) {
  const Json p = {{"n", "42"},    {"city", "Dublin"},          {"msg", "Hello Wörld"},
                  {"flag", true}, {"user", {{"name", "Ziz"}}}, {"big", 1000000}};
  struct Case {
    std::string field, op;
    Json value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"n", "eq", 42, true},
      {"n", "gt", "41.5", true},
      {"n", "gt", "x", false},
      {"n", "lte", 42, true},
      {"n", "lt", 42, false},
      {"city", "eq", "DUBLIN", true},
      {"city", "ne", "cork", true},
      {"missing", "eq", "", true},
      {"missing", "ne", "x", true},
      {"missing", "exists", false, true},
      {"missing", "exists", "anything", false},
      {"city", "exists", true, true},
      {"city", "in", Json::array({"dublin", "cork"}), true},
      {"city", "in", "dublin", false},
      {"msg", "contains", "WÖRLD", true},
      {"msg", "not_contains", "bye", true},
      {"msg", "starts_with", "hello", true},
      {"msg", "ends_with", "RLD", true},
      {"msg", "matches", "^Hel+o", true},
      {"msg", "matches", "(", false},
      {"flag", "eq", 1, true},
      {"user.name", "eq", "ziz", true},
      {"user.name.x", "exists", true, false},
      {"big", "eq", "1e+06", true},
      {"city", "like", "x", false},
      {"city", "e", "x", false},
  };
  for (const Case& c : cases) {
    Cond node = Leaf(c.field, c.op, c.value);
    EXPECT_EQ(Eval(&node, p), c.want) << c.field << " " << c.op << " " << c.value.dump();
  }
}

TEST(Eval, TreesStopAtTheFirstDecisiveResult) {
  const Json p = {{"a", 1}};
  EXPECT_TRUE(Eval(nullptr, p));
  Cond empty_all;
  EXPECT_TRUE(Eval(&empty_all, p));
  Cond any;
  any.any = {Leaf("a", "eq", 2), Leaf("a", "eq", 1)};
  EXPECT_TRUE(Eval(&any, p));
  any.any.pop_back();
  EXPECT_FALSE(Eval(&any, p));
  Cond neg;
  neg.not_.push_back(Leaf("a", "eq", 1));
  EXPECT_FALSE(Eval(&neg, p));
  Cond both;
  both.all = {Leaf("a", "eq", 1)};
  both.not_.push_back(Leaf("a", "eq", 2));
  EXPECT_TRUE(Eval(&both, p));
}

TEST(Render, Placeholders) {
  const Json p = {{"user", {{"name", "Ziz"}}},
                  {"n", 1000000},
                  {"t", "{{user.name}}"},
                  {"long", std::string(5000, 'x')}};
  EXPECT_EQ(Render("Hi {{user.name}}!", p), "Hi Ziz!");
  EXPECT_EQ(Render("Hi {{ user.name }}", p), "Hi Ziz");
  EXPECT_EQ(Render("[{{user.missing}}]", p), "[]");
  EXPECT_EQ(Render("{{n}}", p), "1e+06");
  EXPECT_EQ(Render("{{t}}", p), "{{user.name}}");  // not rendered again
  EXPECT_EQ(Render("{{ bad-name }} {x} {{}}", p), "{{ bad-name }} {x} {{}}");
  EXPECT_EQ(Render("{{long}}", p).size(), 4000u);
  EXPECT_EQ(Render("{{user}}", p), "map[name:Ziz]");
}

// Whatever quoting surrounds the placeholder, an outside value stays one
// argument of the one command the template wrote.
TEST(RenderShell, OutsideTextStaysData) {
  const std::vector<std::string> attacks = {
      "'; rm -rf ~; echo '", "\"; rm -rf ~; echo \"",   "$(rm -rf ~)", "`rm -rf ~`",
      "a b\nrm -rf ~",       "x' && touch /tmp/p && '", "\\",          "'"};
  const std::vector<std::string> templates = {"echo {{v}}",        "echo '{{v}}'", "echo \"{{v}}\"",
                                              "echo pre{{v}}post", "echo \\{{v}}", "echo $'{{v}}'"};
  for (const std::string& t : templates) {
    for (const std::string& a : attacks) {
      const std::string cmd = RenderShell(t, Json{{"v", a}});
      auto read = security::ReadShellCommands(cmd, 8);
      ASSERT_TRUE(read) << cmd;
      ASSERT_EQ(read->size(), 1u) << t << " -> " << cmd;
      const auto& words = read->front().words;
      ASSERT_EQ(words.size(), 2u) << t << " -> " << cmd;
      EXPECT_EQ(words[0], "echo");
      EXPECT_NE(words[1].find(a), std::string::npos) << t << " -> " << cmd;
    }
  }
}

}  // namespace
}  // namespace ardun::automation

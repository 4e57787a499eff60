/*
 * Checks rule validation, text forms, conditions, rendering and shell templates, mostly through
 * tables of input and expected result. Validation goes through the engine that EngineFixture
 * builds, while conditions and rendering are called directly on a Json payload. The shell tests
 * fill templates with hostile values, run the accepted scripts under /bin/sh in a temporary folder
 * and compare what comes back.
 */
#include "automation/rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "automation/test_util.h"
#include "base/text.h"
#include "tools/shell.h"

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

// Wraps a leaf in `depth` nested `all` nodes, built from the inside out. Nested(2) is all → all →
// leaf, so the depth counts the wrappers and not the leaf.
Cond Nested(int depth) {
  Cond c = Leaf("a", "eq", 1);
  for (int i = 0; i < depth; ++i) {
    Cond parent;
    parent.all.push_back(std::move(c));
    c = std::move(parent);
  }
  return c;
}

// Each row changes a fresh manual rule that would otherwise pass, so the message belongs to that
// one change. Limits are tried on both sides: 59 seconds fails and 60 passes, eight wrappers pass
// and nine fail, a 200-character pattern passes and 201 fails.
TEST_F(ValidateTest, MessagesTable) {
  struct Case {
    const char* what;
    std::function<void(Rule&)> change;
    std::string want;  // "" = passes
  };
  // Sets only the type, leaving `every` at 0 and `at` empty, so a row must add one of them to
  // pass.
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
         // `every` stays 0 here: a valid `at` is enough by itself.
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
         // Only 0 counts as not given; a negative interval gets the range message, not the one for
         // a missing schedule.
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
         // 1 is valid and 7 is not, so a bad entry after a good one still refuses the rule.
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
         // The fixture's ResolvePath refuses text holding "..", and its message must come out of
         // Validate unchanged.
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
    // A new rule for each row, because Validate takes it by reference and may rewrite its fields.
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

// Validate also fills in the rule it is given: the name is trimmed, the empty mode left by
// MakeRule becomes "safe", and an empty webhook token is replaced by a new one.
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
  // A token that is already set is kept, even one that is neither 48 characters long nor hex.
  EXPECT_EQ(own.trigger.token, std::string(32, 'z'));
}

// The rows sit at the edges of the number format: 999999 stays plain and 1000000 turns to 1e+06;
// 0.0001 stays plain and 0.000025 turns to 2.5e-05. The object is written with b first and must
// come out with a first.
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

// Comparison looks past the JSON type: the text "42" equals the number 42, and true equals 1. Text
// compares without regard to case, also for ö. A missing field reads as "", so it equals "" and
// differs from "x". `exists` with false asks for absence. `in` needs a list, and an unknown
// operator, even a prefix of a real one such as "e", fails its node.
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

// Covers how the parts of a node combine. No tree and an empty node both hold, so an empty `any`
// does not count as a failed one.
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
  // Both parts must hold: `all` passes on a = 1, and `not_` passes because its child, a = 2,
  // fails.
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
  // A hyphenated name and empty braces are no placeholders and stay in the text, unlike a
  // well-formed path that is missing, which becomes "".
  EXPECT_EQ(Render("{{ bad-name }} {x} {{}}", p), "{{ bad-name }} {x} {{}}");
  EXPECT_EQ(Render("{{long}}", p).size(), 4000u);
  EXPECT_EQ(Render("{{user}}", p), "map[name:Ziz]");
}

// Every context a placeholder can stand in, run for real by /bin/sh with
// values that try to start a second command: an accepted template runs only
// its own command and gets each value intact; the others are refused by name
// before anything runs.
class ShellTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardun-tmpl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ShellTemplateTest, OutsideValuesNeverRunAsCommands) {
  // The values try different ways out: substitution, quotes, a line that ends a here-document, a
  // newline, a closing brace or parenthesis. None contains \035 or \036, which separate the
  // outputs below.
  const std::vector<std::string> attacks = {
      "$(touch PWNED)",           "`touch PWNED`",       "'; touch PWNED; echo '",
      "\"; touch PWNED; echo \"", "x\nEOF\ntouch PWNED", "\ntouch PWNED",
      "a}; touch PWNED; {",       ") ; touch PWNED ; (", "$((1))${IFS}\\"};
  struct Case {
    std::string tmpl;
    std::string want;  // the output for value V
  };
  // Places where the parameter stays one value. In the `sh -c` row the placeholder is a separate
  // argument after the script, not part of it, which is why it passes.
  const std::vector<Case> accepted = {
      {"printf '%s\\n' {{v}}", "V\n"},
      {"printf '%s\\n' \"pre {{ v }} post\"", "pre V post\n"},
      {"printf '%s\\n' pre{{v}}post", "preVpost\n"},
      {"cat <<EOF\n{{v}}\nEOF", "V\n"},
      {"cat <<-EOF\n\t[{{v}}]\n\tEOF\nprintf 'after\\n'", "[V]\nafter\n"},
      {"cat <<EOF | cat\nin $(printf '%s' {{v}})!\nEOF", "in V!\n"},
      {"printf '%s\\n' \"$(printf '%s' {{v}})\"", "V\n"},
      {"printf '%s\\n' \"$(printf '%s' \"{{v}}\")\"", "V\n"},
      {"printf '%s\\n' \"${U:-{{v}}}\"", "V\n"},
      {"printf '%s\\n' ${U:-{{v}}}", "V\n"},
      {"printf '%s\\n' {{v}} # the value", "V\n"},
      {"X={{v}}; printf '%s\\n' \"$X\"", "V\n"},
      {"sh -c 'printf \"%s\\n\" \"$1\"' sh {{v}}", "V\n"},
      {"printf '%s\\n' \"{{v}}{{v}}\" | cat", "VV\n"},
      {"if true; then printf '%s\\n' {{v}}; fi", "V\n"},
  };
  // One shell runs every script once for each value, the way the shell tool
  // runs one: /bin/sh -c SCRIPT sh VALUE. Separators between the runs.
  std::string driver;
  std::vector<std::string> scripts;
  for (const Case& c : accepted) {
    std::string script;
    for (const std::string& v : attacks) {
      auto filled = RenderShell(c.tmpl, Json{{"v", v}});
      ASSERT_TRUE(filled) << c.tmpl << ": " << filled.error().message();
      ASSERT_EQ(filled->values, std::vector<std::string>{v}) << c.tmpl;
      // The first value sets the script and the others must give the same one, so a single script
      // can serve all values in the driver.
      if (script.empty()) script = filled->command;
      ASSERT_EQ(filled->command, script) << "the script never depends on the value";
    }
    scripts.push_back(script);
    // `for v do` walks the driver's own parameters, which are the attack values. \036 is printed
    // before each run and \035 after a template's last run. The word sh fills $0, so the value
    // arrives as $1.
    driver += "for v do printf '\\036'; /bin/sh -c " + ShellQuote(script) +
              " sh \"$v\"; done; printf '\\035'\n";
  }
  auto ran =
      tools::RunShell(Context::Background(), driver, attacks, dir_, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/PWNED"));
  auto per_template = text::Split(ran->run.output, "\035");
  // Each template ends with a separator, so splitting leaves one more piece after the last: 15
  // templates give 16.
  ASSERT_EQ(per_template.size(), accepted.size() + 1) << ran->run.output;
  for (size_t t = 0; t < accepted.size(); ++t) {
    auto outputs = text::Split(per_template[t], "\036");
    // Here the separator comes first, so piece 0 is empty and run i is piece i + 1; 9 values give
    // 10 pieces.
    ASSERT_EQ(outputs.size(), attacks.size() + 1) << accepted[t].tmpl << "\n" << per_template[t];
    for (size_t i = 0; i < attacks.size(); ++i) {
      const std::string& v = attacks[i];
      std::string want = accepted[t].want;
      // The search goes on behind the inserted value, so a V inside a value is not replaced. With
      // "VV" and a three-character value, the second V is found at 3.
      for (size_t at = want.find('V'); at != std::string::npos;
           at = want.find('V', at + v.size())) {
        want.replace(at, 1, v);
      }
      EXPECT_EQ(outputs[i + 1], want)
          << accepted[t].tmpl << "\n-> " << scripts[t] << "\nwith " << v;
    }
  }

  // Places where a value could be read as code or the reference would not expand. The last rows
  // hide it one level down: in `sh -c "echo $(printf %s {{ v }})"` the inner word alone would be
  // fine, but the substitution's output becomes part of a script.
  const std::vector<std::string> refused = {
      "echo '{{ v }}'",
      "echo $'{{ v }}'",
      "cat <<'EOF'\n{{ v }}\nEOF",
      "cat <<\"EOF\"\n{{ v }}\nEOF",
      "cat <<\\EOF\n{{ v }}\nEOF",
      "cat <<EOF; echo '{{ v }}'\nbody\nEOF",
      "echo hi # {{ v }}",
      "echo $(( {{ v }} + 1 ))",
      "sh -c \"echo {{ v }}\"",
      "bash -lc 'echo '{{ v }}",
      "/bin/sh -ec \"echo {{ v }}\"",
      "eval \"echo {{ v }}\"",
      "trap \"echo {{ v }}\" EXIT",
      "python3 -c \"print({{ v }})\"",
      "find . -exec sh -c \"echo {{ v }}\" \\;",
      "echo `echo {{ v }}`",
      "sh <<EOF\necho {{ v }}\nEOF",
      "cat <<EOF | sh\necho {{ v }}\nEOF",
      "echo \\{{ v }}",
      "echo \"\\{{ v }}\"",
      "echo ${{ v }}",
      "cat <<{{ v }}\nx\n",
      "echo \"${U:-'{{ v }}'}\"",
      "x=$(sh -c \"echo {{ v }}\")",
      "sh -c \"echo $(printf %s {{ v }})\"",
      "eval \"$(printf 'echo %s' \"{{ v }}\")\"",
      "bash -c \"$(cat <<EOF\necho {{ v }}\nEOF\n)\"",
  };
  for (const std::string& t : refused) {
    Status st = CheckShellTemplate(t);
    ASSERT_FALSE(st) << t;
    EXPECT_TRUE(st.error().message().starts_with("placeholder {{ v }} stands "))
        << t << ": " << st.error().message();
    // A harmless value is refused too: the decision rests on the template, not on the payload.
    EXPECT_FALSE(RenderShell(t, Json{{"v", "x"}})) << t;
  }
}

// The quoting depends on the place: a bare word gets "${1}", while inside double quotes or a
// here-document the reference goes in without quotes, which a here-document would print.
TEST(RenderShell, PlaceholdersBecomeParameters) {
  auto s = RenderShell("cat <<EOF\n{{ body }}\nEOF", Json{{"body", "$(touch X)"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->command, "cat <<EOF\n${1}\nEOF");
  EXPECT_EQ(s->values, std::vector<std::string>{"$(touch X)"});
  // Four placeholders need three parameters: the second {{a}} reuses $1. {{none}} is not in the
  // payload but still takes $3, as an empty string, so that numbers and values stay in step.
  s = RenderShell("cp {{a}} \"to {{b.c}}\" {{a}} {{none}}",
                  Json{{"a", 1}, {"b", {{"c", std::string(5000, 'x')}}}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->command, "cp \"${1}\" \"to ${2}\" \"${1}\" \"${3}\"");
  ASSERT_EQ(s->values.size(), 3u);
  EXPECT_EQ(s->values[0], "1");
  EXPECT_EQ(s->values[1].size(), 4000u);
  EXPECT_EQ(s->values[2], "");
  // One outside placeholder is enough, even beside a clock one. In the last check {{ bad-name }}
  // is no valid placeholder, so it brings nothing in.
  EXPECT_TRUE(CarriesOutsideText("Summarise {{ body }} at {{time.hour}}"));
  EXPECT_TRUE(CarriesOutsideText("{{step1}}"));
  EXPECT_FALSE(CarriesOutsideText("It is {{ time.hour }}:{{time.minute}}; {{ bad-name }}"));
}

}  // namespace
}  // namespace ardun::automation

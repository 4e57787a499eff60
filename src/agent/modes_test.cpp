/*
 * Pins the tables, the lookups, the JSON form and the persona text to exact values. The expected
 * strings are written out here rather than taken from the code under test, so a change of wording,
 * order or default has to be made in both places.
 */
#include "agent/modes.h"

#include <gtest/gtest.h>

#include <string>

namespace ardun::agent {
namespace {

TEST(ModesTest, TablesKeepTheirOrderAndDefaults) {
  std::string ids;
  // Joining the ids checks their order, spelling and number in one comparison; the trailing space
  // comes from the loop.
  for (const Mode& m : Modes()) ids += std::string(m.id) + " ";
  EXPECT_EQ(ids, "ask plan act auto safe ");
  // ASSERT stops the test here on a wrong size, since front() and back() on an empty span are
  // undefined.
  ASSERT_EQ(Styles().size(), 10u);
  EXPECT_EQ(Styles().front().id, "normal");
  EXPECT_EQ(Styles().back().id, "detailed");
}

TEST(ModesTest, LookupsAreExactAndFallBack) {
  struct Case {
    const char* id;
    bool valid;
    const char* mode;
  };
  // The first three ids miss for different reasons: empty, wrong case and unknown. Each must be
  // invalid and still give the "act" row.
  for (const Case& c :
       {Case{"", false, "act"}, Case{"ACT", false, "act"}, Case{"turbo", false, "act"},
        Case{"plan", true, "plan"}, Case{"safe", true, "safe"}}) {
    EXPECT_EQ(ValidMode(c.id), c.valid) << c.id;
    EXPECT_EQ(ModeByID(c.id).id, c.mode) << c.id;
  }
  EXPECT_EQ(StyleByID("").id, "normal");
  // "Normal" misses because of its capital and reaches the right row only through the fallback.
  EXPECT_EQ(StyleByID("Normal").id, "normal");
  EXPECT_EQ(StyleByID("savage").id, "savage");
}

TEST(ModesTest, ModeJSONHidesThePromptStyleJSONCarriesIt) {
  Json mode = ModeByID("ask");
  // Comparing the whole dump means that an added field, such as the prompt, fails the test.
  EXPECT_EQ(mode.dump(),
            R"({"id":"ask","label":"Ask","description":"Answers questions only. Read-only tools )"
            R"((time, math, web search, reading notes); nothing on your computer is changed."})");
  Json style = StyleByID("chill");
  EXPECT_EQ(style.dump(), R"({"id":"chill","label":"Chill","prompt":"Calm, unhurried, )"
                          R"(soothing tone. Short sentences. No pressure."})");
}

// Begins with a comma because Anchor puts the name directly before it.
constexpr const char* kBody =
    ", the friendly, cute and capable AI companion inside Ardun AI, a desktop "
    "assistant. You are kind, honest, curious and practical. You reason step by step "
    "internally, verify facts and tool results before stating them, admit uncertainty, and "
    "never invent tool outputs. You protect the user's privacy and security: never reveal "
    "secrets or API keys, never run destructive actions without approval, and refuse harmful "
    "requests politely.";

std::string Anchor(std::string_view name, std::string_view tail = "") {
  std::string s = "You are ";
  s += name;
  s += kBody;
  s += tail;
  return s;
}

TEST(ModesTest, PersonalityAnchor) {
  const std::string kAnchor = Anchor("Ardun");
  EXPECT_EQ(PersonalityAnchor("", "", "en"), kAnchor);
  EXPECT_EQ(PersonalityAnchor("", "", "EN"), kAnchor);
  EXPECT_EQ(PersonalityAnchor("", "", "English"), kAnchor);
  EXPECT_EQ(PersonalityAnchor("", "", ""), kAnchor);
  // A regional tag is neither "en" nor "english", so it is quoted unchanged in the reply sentence.
  EXPECT_EQ(PersonalityAnchor("", "", "pt-BR"),
            Anchor("Ardun", " Reply in the user's language (pt-BR) unless asked otherwise."));
  // With both values given, the name sentence comes before the language sentence.
  EXPECT_EQ(PersonalityAnchor("Mo", "Sam", "de"),
            Anchor("Mo",
                   " The user's name is Sam. Reply in the user's language (de) unless asked "
                   "otherwise."));
}

}  // namespace
}  // namespace ardun::agent

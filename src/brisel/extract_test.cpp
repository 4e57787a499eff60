#include <gtest/gtest.h>

#include "brisel/engine.h"

namespace ardun::brisel {
namespace {

struct Item {
  std::string kind;
  std::string subject;
  std::string content;
  bool operator==(const Item&) const = default;
};

void PrintTo(const Item& i, std::ostream* os) {
  *os << "{" << i.kind << ", " << i.subject << ", \"" << i.content << "\"}";
}

std::vector<Item> Items(std::string_view text) {
  std::vector<Item> out;
  for (const auto& k : Extract(text)) {
    EXPECT_EQ(k.weight, 1.5);
    EXPECT_TRUE(k.id.empty());
    out.push_back({k.kind, k.subject, k.content});
  }
  return out;
}

TEST(Extract, RuleTable) {
  struct Case {
    std::string text;
    std::vector<Item> items;
  };
  const Case cases[] = {
      // The name ends with its clause; the next clause is found by its own rule.
      {"My name is Ziz Irazidud and I live in London.",
       {{"fact", "user.name", "The user's name is Ziz Irazidud."},
        {"fact", "user.location", "The user lives in London."}}},
      {"my name is Ana but call me Annie",
       {{"fact", "user.name", "The user's name is Ana."},
        {"preference", "user.name", "The user likes to be called Annie."}}},
      {"My name is Lin, nice to meet you", {{"fact", "user.name", "The user's name is Lin."}}},
      {"MY NAME IS Ola AND I like tea",
       {{"fact", "user.name", "The user's name is Ola."},
        {"preference", "user.likes", "The user likes tea."}}},
      // Words that merely begin with "and" or "but" are part of the name.
      {"My name is Sam Anderson", {{"fact", "user.name", "The user's name is Sam Anderson."}}},
      {"my name is Butler Andy", {{"fact", "user.name", "The user's name is Butler Andy."}}},
      {"I'm from Porto Alegre", {{"fact", "user.origin", "The user is from Porto Alegre."}}},
      {"I am from Kyiv", {{"fact", "user.origin", "The user is from Kyiv."}}},
      {"I work for Initech", {{"fact", "user.work", "The user works at Initech."}}},
      {"I am a software engineer", {{"fact", "user.role", "The user is a software engineer."}}},
      {"I'm an avid reader", {{"fact", "user.role", "The user is a avid reader."}}},
      {"I really enjoy long walks", {{"preference", "user.likes", "The user likes long walks."}}},
      {"I don't like mushrooms", {{"preference", "user.dislikes", "The user dislikes mushrooms."}}},
      {"i prefer dark mode", {{"preference", "user.prefers", "The user prefers dark mode."}}},
      {"My favorite colour is green!",
       {{"preference", "user.favourite", "The user's favourite colour is green."}}},
      {"my birthday is 3 March", {{"fact", "user.birthday", "The user's birthday is 3 March."}}},
      {"Remember that my sister lives in Oslo",
       {{"fact", "user.note", "my sister lives in Oslo."}}},
      {"please note that the door code changed.",
       {{"fact", "user.note", "the door code changed."}}},
      // At most three matches per rule.
      {"I like tea. I like jazz. I like cats. I like rain.",
       {{"preference", "user.likes", "The user likes tea."},
        {"preference", "user.likes", "The user likes jazz."},
        {"preference", "user.likes", "The user likes cats."}}},
      // Trailing commas and blanks of a capture go before the full stop is checked.
      {"I live in Lisbon, ", {{"fact", "user.location", "The user lives in Lisbon."}}},
      // Captured text keeps the case in which it was typed.
      {"i live in NEW york", {{"fact", "user.location", "The user lives in NEW york."}}},
      // A word boundary is needed before the rule's first word.
      {"Hi, I'm Bob. myname is X. I liked it.", {}},
      {"What is the capital of France?", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Items(c.text), c.items);
  }
}

TEST(Extract, NameThenLaterClausesKeepRuleOrder) {
  // Items come grouped by rule in table order, not in text order.
  auto items = Items("I live in Rome. My name is Eva and I love opera.");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].subject, "user.name");
  EXPECT_EQ(items[1].subject, "user.location");
  EXPECT_EQ(items[2].subject, "user.likes");
}

}  // namespace
}  // namespace ardun::brisel

/*
 * Checks the merged catalogue from outside: the static list's size and order, the slug rules,
 * run-time entries coming and going, and query matching. Each test that needs a catalogue makes
 * its own, so dynamic entries set in one cannot change the counts in another.
 */
#include "features/features.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ardun::features {
namespace {

TEST(FeaturesTest, StaticListIsSortedUniqueAndComplete) {
  Catalogue c;
  std::vector<Feature> all = c.List();
  // An exact count, so adding or removing a static name means updating it here, in the next line
  // and in the dynamic test's totals.
  ASSERT_EQ(all.size(), 554u);
  EXPECT_EQ(c.Count(), 554u);
  EXPECT_EQ(all.front(), (Feature{"account.cloud-delete", "account", "Cloud delete", false}));
  std::set<std::string> ids;
  std::map<std::string, int> per_category;
  for (const Feature& f : all) {
    EXPECT_TRUE(ids.insert(f.id).second) << f.id;
    ++per_category[f.category];
  }
  // This must come before the lookups below, since operator[] on a map adds a missing category and
  // would change the size.
  EXPECT_EQ(per_category.size(), 39u);
  EXPECT_EQ(per_category["widget"], 33);
  EXPECT_EQ(per_category["tune"], 5);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Feature& a, const Feature& b) {
    return a.category != b.category ? a.category < b.category : a.name < b.name;
  }));
}

TEST(FeaturesTest, IDs) {
  struct Case {
    const char* category;
    const char* name;
    const char* id;
  } cases[] = {
      {"chat", "Enter to send, Shift+Enter newline", "chat.enter-to-send-shift-enter-newline"},
      {"voice", "24/7 wake word", "voice.24-7-wake-word"},
      {"guard", "Ardun Guard — by TEAM ZOMRITH", "guard.ardun-guard-by-team-zomrith"},
      {"tool", "--Über  Tool!!", "tool.ber-tool"},
      {"tool",
       "\xE2\x84\xAA"
       "elvin",
       "tool.kelvin"},  // KELVIN SIGN lower-cases to "k"
      {"tool", "???", "tool."},
  };
  // The name is printed on failure to tell which row of the table broke.
  for (const Case& c : cases) EXPECT_EQ(FeatureID(c.category, c.name), c.id) << c.name;
}

TEST(FeaturesTest, DynamicEntriesDeduplicateAndClear) {
  Catalogue c;
  c.SetDynamic("tool", {"web_search", "Web Search", "files.read"});
  c.SetDynamic("provider", {"OpenAI"});
  std::vector<std::string> tools;
  for (const Feature& f : c.List()) {
    if (f.category == "tool") {
      // Holds only as long as the static table has no "tool" category of its own.
      EXPECT_TRUE(f.dynamic);
      tools.push_back(f.name);
    }
  }
  // "web_search" and "Web Search" share the id tool.web-search: the first wins.
  EXPECT_EQ(tools, (std::vector<std::string>{"files.read", "web_search"}));
  // 554 static entries, two tools left after the duplicate is dropped, and one provider.
  EXPECT_EQ(c.Count(), 557u);
  EXPECT_EQ(Json(Feature{"tool.x", "tool", "x", true}).dump(),
            R"({"id":"tool.x","category":"tool","name":"x","dynamic":true})");

  c.SetDynamic("tool", {});
  // Clearing "tool" takes its two entries away and leaves the provider: 557 - 2 = 555.
  EXPECT_EQ(c.Count(), 555u);
  EXPECT_TRUE(c.HasFeature("provider.openai"));
}

TEST(FeaturesTest, HasFeature) {
  Catalogue c;
  struct Case {
    const char* query;
    bool want;
  } cases[] = {
      {"  TTS  ", true},               // a category
      {"chat.stop-generation", true},  // an id
      {"Stop Generation", true},       // a name, any case
      {"wake", true},                  // part of several names
      {"ai", false},                   // short queries must match whole
      {"gpt", false},
      {"", false},
      {" \t ", false},
      {"no such capability", false},
  };
  // "wake" has four bytes and may match inside a name, while "gpt" has three and must equal an id,
  // a name or a category.
  for (const Case& k : cases) EXPECT_EQ(c.HasFeature(k.query), k.want) << '"' << k.query << '"';
}

}  // namespace
}  // namespace ardun::features

/*
 * Pins down wake-word matching by example: phrase lists, exact and fuzzy matching, stop phrases,
 * and the word helpers beside them. Most checks run a table of sentences through one function and
 * stream the input into the failure message, so a failing row names itself. The matching cases use
 * either the default phrases or a list built by WakeWords, and sit close to the limits between a
 * match and a refusal.
 */
#include "voice/wake.h"

#include <gtest/gtest.h>

namespace ardun::voice {
namespace {

// The matchers take a span of std::string while the defaults are string views, so this makes owned
// copies that each test keeps alive during its calls.
std::vector<std::string> Defaults() {
  return {DefaultWakePhrases().begin(), DefaultWakePhrases().end()};
}

TEST(WakeWords, InvalidOrProductNameGivesFourteenPhrases) {
  auto base = WakeWords("");
  ASSERT_EQ(base.size(), 14u);
  EXPECT_EQ(base[0], "ardun");
  EXPECT_EQ(base[1], "hey ardun");
  EXPECT_EQ(base[13], "excuse me ardun");
  EXPECT_EQ(WakeWords("Ardun"), base);
  // Digits and a hyphen make this name invalid, so only the 14 product phrases remain.
  EXPECT_EQ(WakeWords("R2-D2"), base);
  auto mary = WakeWords("  Mary ");
  ASSERT_EQ(mary.size(), 28u);
  EXPECT_EQ(mary[0], "ardun");
  // The name's own 14 phrases start at index 14, after the product ones, trimmed and in lower
  // case.
  EXPECT_EQ(mary[14], "mary");
  EXPECT_EQ(mary[15], "hey mary");
}

TEST(StripWake, RemovesTheLongestExactLeadingPhrase) {
  auto d = Defaults();
  // The rest keeps its own capitals and punctuation but loses the separator after the phrase. "hey
  // ardunx" shows that a phrase must end at a word's end.
  struct Case {
    std::string text;
    std::string rest;
    bool found;
  } cases[] = {
      {"Hey Ardun, what's the weather?", "what's the weather?", true},
      {"hey ardunx", "hey ardunx", false},
      {"  ardun  ", "", true},
      {"ardun! open notes", "open notes", true},
      {"ok ardun. stop", "stop", true},
      {"hello there", "hello there", false},
  };
  for (const auto& c : cases) {
    auto m = StripWake(c.text, d);
    EXPECT_EQ(m.rest, c.rest) << c.text;
    EXPECT_EQ(m.found, c.found) << c.text;
  }
}

TEST(MatchWake, FindsTheNameExactlyOrFuzzily) {
  auto d = Defaults();
  // Three fillers before the name still match, while adding "oh" or starting with "please" does
  // not. An exact name may close the sentence and yields the words before it; the near spelling
  // "arden" needs a command after it, so alone or at the end it is refused.
  struct Case {
    std::string text;
    bool found;
    std::string rest;
  } cases[] = {
      {"hey arden what's on today", true, "what's on today"},
      {"hey ardon, open notes", true, "open notes"},
      {"arden", false, ""},
      {"ardun", true, ""},
      {"okay so um ardun open notes", true, "open notes"},
      {"okay so um oh ardun open notes", false, ""},
      {"what time is it ardun", true, "what time is it"},
      {"what time is it arden", false, ""},
      {"please ardun open notes", false, ""},
      {"", false, ""},
      {"the garden is nice", false, ""},
  };
  for (const auto& c : cases) {
    auto m = MatchWake(c.text, d);
    EXPECT_EQ(m.found, c.found) << c.text;
    EXPECT_EQ(m.rest, c.rest) << c.text;
  }
}

TEST(MatchWake, CustomTwoWordNameMatchesWholeAndByItsLastWord) {
  auto phrases = WakeWords("mary jane");
  EXPECT_EQ(MatchWake("mary jane set a timer", phrases).rest, "set a timer");
  EXPECT_EQ(MatchWake("hi jane, lights off", phrases).rest, "lights off");
}

TEST(NameLike, ShortNamesMatchOnlyExactly) {
  EXPECT_TRUE(NameLike("bob", "bob"));
  // One edit apart, but a three-byte name gets no fuzzy matching.
  EXPECT_FALSE(NameLike("rob", "bob"));
  EXPECT_TRUE(NameLike("ardunai", "ardun"));
  EXPECT_TRUE(NameLike("ardum", "ardun"));
  EXPECT_FALSE(NameLike("garden", "ardun"));  // first byte differs, not in the table
  // Two edits apart: "ph" becomes "f" by one replacement and one deletion.
  EXPECT_TRUE(NameLike("christofer", "christopher"));
}

TEST(StopPhrases, MatchWholeWordsOnly) {
  EXPECT_EQ(StopPhrases().size(), 27u);
  EXPECT_TRUE(IsStopPhrase("Stop!"));
  EXPECT_TRUE(IsStopPhrase("That's enough."));
  EXPECT_TRUE(IsStopPhrase("  wait,  a second "));
  // A stop phrase followed by further words is an ordinary sentence.
  EXPECT_FALSE(IsStopPhrase("stop it now"));
  EXPECT_FALSE(IsStopPhrase(""));
}

TEST(Tokens, DigitsAndTypographicApostrophesSeparateWords) {
  EXPECT_EQ(Tokens("set 5 timers"), (std::vector<std::string>{"set", "timers"}));
  // Digits of other scripts are digits too, not letters.
  for (const char* text : {"set \u0665 timers", "set \u0967 timers", "set \uff15 timers",
                           "set \U0001D7D3 timers", "set \u0e55 timers"}) {
    EXPECT_EQ(Tokens(text), (std::vector<std::string>{"set", "timers"})) << text;
  }
  EXPECT_EQ(Tokens("\u0430\u0431\u0665\u0432"), (std::vector<std::string>{"\u0430\u0431", "\u0432"}));
  EXPECT_EQ(Tokens("It's ÉTÉ"), (std::vector<std::string>{"it's", "été"}));
  // U+2019 is not the apostrophe U+0027, so it splits the word.
  EXPECT_EQ(Tokens("don\u2019t"), (std::vector<std::string>{"don", "t"}));
}

TEST(VoiceCulture, MapsTwoLetterLanguagesThroughTheTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"en", "en-US"}, {"fr", "fr-FR"}, {"de", "de-DE"}, {"es", "es-ES"},
               {"it", "it-IT"}, {"ja", "ja-JP"}, {"zh", "zh-CN"}, {"pt", "pt-BR"},
               {"hi", "hi-IN"}, {"ko", "en-US"}, {"FR", "en-US"}, {"fr-CA", "fr-CA"},
               {"", ""},        {"english", "english"}};
  for (const auto& c : cases) EXPECT_EQ(VoiceCulture(c.in), c.out) << c.in;
}

TEST(EchoOverlap, CountsHeardWordsWithRepeats) {
  // Both occurrences of "the" count, giving two of three heard words.
  EXPECT_DOUBLE_EQ(EchoOverlap("the the cat", "the dog"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(EchoOverlap("", "the dog"), 0);
  EXPECT_DOUBLE_EQ(EchoOverlap("Dog!", "the dog"), 1);
}

TEST(Levenshtein, CountsCodePoints) {
  EXPECT_EQ(Levenshtein("ardun", "arden"), 1);
  // Two replaced code points; counted over UTF-8 bytes the distance would be 4.
  EXPECT_EQ(Levenshtein("été", "ete"), 2);
  EXPECT_EQ(Levenshtein("", "abc"), 3);
}

}  // namespace
}  // namespace ardun::voice

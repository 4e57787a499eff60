/*
 * Checks the text functions against fixed inputs, from token splits to stored bytes and query
 * strings. The Tokens and FTSQuery tables run through one loop that prints the text on failure, so
 * a new case is one more row. Several tests use Vector as their reference, and KnownBuckets pins
 * its slots and weights to fixed numbers.
 */
#include "embed/embed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "embed/unicode.h"

namespace ardun::embed {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST(Tokens, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // Outer apostrophes are stripped before the "'s" rule runs, so "'s" leaves "s". The last letter
  // of the Greek word becomes σ and not the word-final ς, since LowerRune maps one code point
  // without seeing its neighbours.
  const Case cases[] = {
      {"Don't STOP, it's John's!", {"don't", "stop", "it", "john"}},
      {"''", {}},
      {"'s", {"s"}},
      {"", {}},
      {"!!! ...", {}},
      {"a-b a_b", {"a", "b", "a", "b"}},
      {"'quoted' rock'n'roll", {"quoted", "rock'n'roll"}},
      {"ÉTÉ Straße ΣΊΣΥΦΟΣ", {"été", "straße", "σίσυφοσ"}},
      {"İstanbul", {"istanbul"}},       // simple mapping: U+0130 lowers to a plain i
      {"３２ abc٣", {"３２", "abc٣"}},  // full-width and Arabic-Indic digits
      {"日本語テキスト 😀 ok", {"日本語テキスト", "ok"}},
      {"x\xff"
       "y",
       {"x", "y"}},              // an invalid byte separates
      {"a\u2019s", {"a", "s"}},  // only U+0027 counts as an apostrophe
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
  }
}

TEST(Tokens, UnicodeTablesMatchKnownProperties) {
  EXPECT_EQ(LowerRune(U'Ā'), U'ā');
  EXPECT_EQ(LowerRune(U'ā'), U'ā');
  EXPECT_EQ(LowerRune(U'Ω'), U'ω');
  EXPECT_EQ(LowerRune(U'Я'), U'я');
  EXPECT_EQ(LowerRune(U'Ａ'), U'ａ');
  EXPECT_EQ(LowerRune(U'ǅ'), U'ǆ');
  EXPECT_EQ(LowerRune(U'1'), U'1');
  EXPECT_TRUE(IsLetterOrDigit(U'ß'));
  EXPECT_TRUE(IsLetterOrDigit(U'中'));
  EXPECT_TRUE(IsLetterOrDigit(U'٣'));
  EXPECT_FALSE(IsLetterOrDigit(U'²'));  // No, not Nd
  EXPECT_FALSE(IsLetterOrDigit(U'·'));
  EXPECT_FALSE(IsLetterOrDigit(0x0301));  // combining mark
  EXPECT_FALSE(IsLetterOrDigit(U'😀'));
}

TEST(Keywords, DropShortAndStopWords) {
  // The tokens are don't, stop, it and john; "don't" and "it" are stop words.
  EXPECT_THAT(Keywords("Don't STOP, it's John's!"), ElementsAre("stop", "john"));
  EXPECT_THAT(Keywords("What is my favourite colour? colour!"),
              ElementsAre("favourite", "colour", "colour"));
  EXPECT_THAT(Keywords("I'm here, you're there"), IsEmpty());
  EXPECT_TRUE(IsStopWord("here's"));
  // The lookup is exact and trims nothing, though "here" itself is in the set.
  EXPECT_FALSE(IsStopWord("here'"));
}

TEST(Vector, TextWithoutTokensIsZero) {
  for (const char* text : {"", "!!!", "''"}) {
    std::vector<float> v = Vector(text);
    ASSERT_EQ(v.size(), kDims);
    EXPECT_EQ(Norm(v), 0.0) << text;
    EXPECT_EQ(Cosine(v, Vector("anything")), 0.0f);
  }
}

TEST(Vector, UnitLengthAndDeterministic) {
  // In the last text repeated features pile up: the word "a" adds 0.25 six times and the pair
  // "a_a" adds 0.7 five times, and scaling must still bring the length to 1.
  for (const char* text : {"x", "The quick brown fox", "été à Paris", "a a a a a a"}) {
    std::vector<float> v = Vector(text);
    EXPECT_NEAR(Norm(v), 1.0, 1e-6) << text;
    EXPECT_EQ(v, Vector(text));
  }
}

// Values from an independent computation of the hashed features.
TEST(Vector, KnownBuckets) {
  // The 16 features fall into 16 different slots: 2 words at 1, 1 pair at 0.7 and 13 trigrams at
  // 0.35. Their squares sum to 4.0825, so the length is about 2.0205, and 0.35 / 2.0205 gives
  // 0.1732.
  const std::pair<size_t, float> zebra[] = {
      {16, -0.173223f},  {39, -0.173223f}, {43, -0.173223f},  {50, -0.173223f},
      {104, -0.346446f}, {129, 0.173223f}, {157, -0.173223f}, {163, -0.173223f},
      {176, -0.173223f}, {215, 0.173223f}, {220, -0.494922f}, {225, 0.173223f},
      {239, 0.173223f},  {242, 0.173223f}, {243, 0.173223f},  {244, 0.494922f}};
  std::vector<float> want(kDims, 0.0f);
  for (auto [i, x] : zebra) want[i] = x;
  std::vector<float> got = Vector("Zebra crossing");
  for (size_t i = 0; i < kDims; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;

  // Multi-byte trigrams count code points, not bytes.
  std::vector<float> ete = Vector("été");
  // One word and three trigrams: √(1 + 3 × 0.1225) is about 1.1694, so each trigram holds 0.2993
  // and the word 0.8551.
  EXPECT_NEAR(ete[36], 0.299298f, 1e-5);
  EXPECT_NEAR(ete[128], -0.299298f, 1e-5);
  EXPECT_NEAR(ete[192], -0.855138f, 1e-5);
  EXPECT_NEAR(ete[222], -0.299298f, 1e-5);
}

TEST(Cosine, Cases) {
  std::vector<float> v = Vector("the weather in Paris");
  EXPECT_NEAR(Cosine(v, v), 1.0f, 1e-6);
  EXPECT_EQ(Cosine(v, std::vector<float>(10, 1.0f)), 0.0f);
  EXPECT_EQ(Cosine({}, {}), 0.0f);
  // The first two texts share words and pairs such as "in paris"; the cat text shares no feature
  // with `v`, so its score can come only from slot collisions.
  EXPECT_GT(Cosine(v, Vector("weather in Paris today")), Cosine(v, Vector("my cat sleeps")));
}

TEST(Quantize, Table) {
  const std::vector<float> in = {1.0f, -1.0f, 0.004f, -0.004f, 2.5f, -9.0f, 0.0f, NAN, 0.5f};
  std::string q = Quantize(in);
  ASSERT_EQ(q.size(), in.size());
  // 0.004 × 127 is 0.508 and rounds to 1; 0.5 × 127 is 63.5 and rounds away from zero to 64; 2.5
  // is clamped to 127.
  const int want[] = {127, -127, 1, -1, 127, -127, 0, 0, 64};
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(static_cast<int8_t>(q[i]), want[i]) << i;
  }
  EXPECT_EQ(static_cast<unsigned char>(q[1]), 0x81);
  EXPECT_THAT(Dequantize(q).front(), 1.0f);
  EXPECT_THAT(Dequantize(""), IsEmpty());

  std::vector<float> v = Vector("round trip through the stored form");
  EXPECT_GT(Cosine(v, Dequantize(Quantize(v))), 0.999f);
}

TEST(FTSQuery, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // "x" and "the a" have no keywords, so their plain tokens are used.
  const Case cases[] = {
      {"What is my favourite colour?", 12, "\"favourite\" OR \"colour\""},
      {"What is my favourite colour?", 0, ""},
      {"x", 12, "\"x\""},
      {"the a", 12, "\"the\" OR \"a\""},
      {"tea tea coffee tea", 12, "\"tea\" OR \"coffee\""},
      {"one two three four five", 2, "\"one\" OR \"two\""},
      {"O'Brien's café", 12, "\"o'brien\" OR \"café\""},
      {"?!", 12, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FTSQuery(c.text, c.n), c.want) << c.text;
}

TEST(Hasher, EmbedsInOrder) {
  Hasher h;
  // The empty text must still yield a zero vector, or "third text" would move to index 1.
  std::vector<std::string> texts = {"first", "", "third text"};
  auto got = h.Embed(Context::Background(), texts);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*got)[i], Vector(texts[i]));
  EXPECT_EQ(h.Name(), "ardun-hash-256");
}

}  // namespace
}  // namespace ardun::embed

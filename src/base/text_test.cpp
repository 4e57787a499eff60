/*
 * Checks the UTF-8, text, error and JSON helpers by feeding them literal inputs and comparing
 * whole results. Tests with many inputs loop over a local table and print the failing input; the
 * others state one expectation per line. Half, Quarter and CheckEven exist to run TRY in its
 * different forms, and Record with its from_json gives the JSON decoder a target with non-empty
 * defaults. Non-ASCII text is mostly spelled as hex bytes, so the cut positions can be counted.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace ardun {
namespace {

// "é" is 2 bytes, "€" 3 and "😀" 4.
TEST(Utf8Test, CutBytesBacksOffToACharacterBoundary) {
  // The limit counts bytes. In "h\xC3\xA9llo" the second character covers bytes 1 and 2, so a
  // limit of 2 falls inside it and only "h" is left, while 3 keeps it whole. Literals such as
  // "ab\xFF" "cd" are split because a hex escape would otherwise swallow the letters that follow
  // as more hex digits.
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"ab\xFF"
       "cd",
       3, "ab\xFF"},
      {"", 0, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::CutBytes(c.in, c.n), c.want) << c.in << " @" << c.n;
    EXPECT_LE(utf8::CutBytes(c.in, c.n).size(), c.n);
  }
}

TEST(Utf8Test, ValidityRejectsMalformedSequences) {
  struct Case {
    // The malformed rows cover a lead byte with nothing after it, lead bytes that are never legal,
    // a continuation byte on its own, and sequences whose second byte is out of range for their
    // lead.
    std::string in;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"h\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},  // overlongs
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},  // surrogate, > U+10FFFF
      {"\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::Valid(c.in), c.valid) << c.in;
  // Each bad byte becomes its own U+FFFD (EF BF BD), whether it is illegal anywhere, like FF, or a
  // lead byte cut off by the end of the text, like C3.
  EXPECT_EQ(utf8::ToValid("a\xFF"
                          "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8::RuneCount("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf8::CutRunes("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

TEST(TextTest, OneLineCollapsesWhiteSpaceAndCutsByCharacters) {
  EXPECT_EQ(text::OneLine("  a \n\t b  ", 10), "a b");
  // The ellipsis comes on top of the limit: three characters are kept and a fourth is added. Text
  // of exactly three characters, as in "abc" below, gets none.
  EXPECT_EQ(text::OneLine("abcdef", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(text::OneLine("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(text::OneLine("abc", 3), "abc");
  EXPECT_EQ(text::OneLine("a\xC2\xA0\xE3\x80\x80"
                          "b",
                          5),
            "a b");  // Unicode spaces
  EXPECT_EQ(text::OneLine("", 3), "");
}

TEST(TextTest, TrimSplitJoinReplace) {
  EXPECT_EQ(text::TrimSpace(" \t x y \n"), "x y");
  // U+00A0 and U+3000 take two and three bytes, so trimming has to work on decoded characters at
  // both ends.
  EXPECT_EQ(text::TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(text::TrimSpace("   "), "");
  EXPECT_EQ(text::Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(text::Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(text::ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_TRUE(text::EqualFold("HeLLo", "hello"));
}

TEST(TextTest, QuoteEscapesWhatWouldHideOrBreakAMessage) {
  struct Case {
    // The row with a NUL passes its length, 9, because building a string from a plain literal
    // would stop at the NUL. Printable non-ASCII text in the last row stays unescaped.
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
      {"a\nb\tc\r\a\b\f\v", "\"a\\nb\\tc\\r\\a\\b\\f\\v\""},
      {std::string("nul\0esc\x1b\x7f", 9), "\"nul\\x00esc\\x1b\\x7f\""},
      {"bad \xff\xc3 byte", "\"bad \\xff\\xc3 byte\""},
      {"zero\xE2\x80\x8Bwidth \xE2\x80\xAE", "\"zero\\u200bwidth \\u202e\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
}

TEST(ErrorTest, WrapKeepsKindAndPayload) {
  Error sec = Error::Security("path_outside", "that folder is not allowed");
  EXPECT_EQ(sec.message(), "security: path_outside: that folder is not allowed");
  // The wrapped message replaces %w wherever it stands, so text can follow it. A format without
  // %w, as in the HTTP case below, becomes a prefix followed by a colon.
  Error wrapped = sec.Wrap("files: %w (while listing)");
  EXPECT_EQ(wrapped.message(),
            "files: security: path_outside: that folder is not allowed (while listing)");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kSecurity));
  EXPECT_EQ(wrapped.code(), "path_outside");

  Error http = Error::HTTP(429, "{\"error\":\"slow\"}", "slow").Wrap("openai");
  EXPECT_EQ(http.message(), "openai: HTTP 429: slow");
  EXPECT_EQ(http.status(), 429);
  EXPECT_TRUE(IsNotFound(Error::NotFound().Wrap("load: %w")));
}

Result<int> Half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}
// Quarter(6) passes the first TRY with 3 and fails in the second, which shows that the inner error
// comes back unchanged.
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}
Status CheckEven(int v) {
  // TRY as a plain statement drops the value and keeps only the early return.
  TRY(Half(v));
  return Ok();
}

TEST(ErrorTest, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_TRUE(CheckEven(2));
  EXPECT_FALSE(CheckEven(3));
}

struct Record {
  std::string name = "default";
  int count = 7;
  std::vector<std::string> tags;
};
void from_json(const Json& j, Record& r) {
  json::GetTo(j, "name", r.name);
  json::GetTo(j, "count", r.count);
  json::GetTo(j, "tags", r.tags);
}

TEST(JsonTest, DecodeIntoKeepsAbsentFields) {
  Record r;
  ASSERT_TRUE(json::DecodeInto(R"({"count": 3})", r));
  EXPECT_EQ(r.name, "default");
  EXPECT_EQ(r.count, 3);
  // A value of the wrong type must fail the decode and leave the earlier count of 3 in place.
  auto bad = json::DecodeInto(R"({"count": "three"})", r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(r.count, 3);
  EXPECT_FALSE(json::DecodeInto("{", r));
}

TEST(JsonTest, WritersReplaceInvalidUtf8AndKeepKeyOrder) {
  Json j;
  // "z" is set before "a" so that a writer sorting its keys would fail the test.
  j["z"] = "a\xFF";
  j["a"] = 1;
  EXPECT_EQ(json::Dump(j), "{\"z\":\"a\xEF\xBF\xBD\",\"a\":1}");
  Json k;
  k["h"] = "<b>&\xE2\x80\xA8";
  EXPECT_EQ(json::DumpEscaped(k), "{\"h\":\"\\u003cb\\u003e\\u0026\\u2028\"}");
}

TEST(JsonTest, SetOmitEmptyLeavesOutEmptyValues) {
  Json j = Json::object();
  json::SetOmitEmpty(j, "s", std::string());
  json::SetOmitEmpty(j, "v", std::vector<int>{});
  json::SetOmitEmpty(j, "o", std::optional<int>());
  json::SetOmitEmpty(j, "b", false);
  json::SetOmitEmpty(j, "n", 0);
  EXPECT_EQ(j.size(), 0u);
  json::SetOmitEmpty(j, "s", std::string("x"));
  // An optional that holds 0 is written, although a plain 0 is left out: for optionals, only the
  // missing value counts as empty.
  json::SetOmitEmpty(j, "o", std::optional<int>(0));
  EXPECT_EQ(json::Dump(j), R"({"s":"x","o":0})");
}

}  // namespace
}  // namespace ardun

/*
 * Runs short literal replies through the streaming filter, the block parser, the block stripper
 * and the argument redactor, and compares exact strings. Recorder owns a filter whose callback
 * appends to a list, so a test sees what one push let out and what was held back. Pushes within a
 * test depend on each other, because text held by one may be released by the next. Two stream
 * tests then hand the filter's full text to ParseToolCall, which shows that a hidden call can
 * still be decoded.
 */
#include "brain/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace ardun::brain {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs a filter over `pieces`, recording each release per push.
struct Recorder {
  std::vector<std::string> released;  // everything released, one entry per call of out
  // The callback captures `this`, so a Recorder must stay where it was built: the filter in a copy
  // would still append to the original's list.
  StreamFilter filter{[this](std::string_view s) { released.emplace_back(s); }};

  std::string Push(std::string_view piece) {
    size_t before = released.size();
    filter.Push(piece);
    return Since(before);
  }
  std::string Flush() {
    size_t before = released.size();
    filter.Flush();
    return Since(before);
  }
  // Joins the releases from index i on, so a test does not depend on how many callbacks one push
  // makes; "" means nothing came out.
  std::string Since(size_t i) {
    std::string out;
    for (; i < released.size(); ++i) out += released[i];
    return out;
  }
  std::string All() { return Since(0); }
};

TEST(StreamFilter, TagSplitAcrossPieces) {
  Recorder r;
  EXPECT_EQ(r.Push("Let me check. <to"), "Let me check. ");
  // The marker began in the previous piece. Push searches again from byte 17 - 7 + 1 = 11 and
  // finds it at 14, which is exactly what was already released, so nothing more comes out.
  EXPECT_EQ(r.Push("ol>{\"name\":\"time.now\"}</tool> and more"), "");
  EXPECT_EQ(r.Flush(), "");
  EXPECT_TRUE(r.filter.hidden());
  auto call = ParseToolCall(r.filter.full());
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "time.now");
  EXPECT_TRUE(call->args.values().empty());
}

TEST(StreamFilter, LoneAngleBracket) {
  Recorder r;
  EXPECT_EQ(r.Push("a <"), "a ");
  // This piece has no marker byte, but one byte is still held back, so Push must take the slow
  // path; the quick one would leave out the check of the joined text.
  EXPECT_EQ(r.Push(" b"), "< b");
  EXPECT_EQ(r.Push("x<"), "x");
  EXPECT_EQ(r.Flush(), "<");  // a reply ending in "<" keeps it
  EXPECT_EQ(r.All(), "a < bx<");
}

TEST(StreamFilter, FenceMarkerHeldWholeAcrossPieces) {
  Recorder r;
  EXPECT_EQ(r.Push("Sure ``"), "Sure ");
  // The held tail is now "```to", five bytes. Holding only the shortest matching tail after the
  // first push would already have shown a backquote.
  EXPECT_EQ(r.Push("`to"), "");
  EXPECT_EQ(r.Push("ol\n{\"name\":\"notes.add\",\"args\":{\"text\":\"x\"}}\n```"), "");
  EXPECT_EQ(r.Flush(), "");
  EXPECT_EQ(r.All(), "Sure ");
  auto call = ParseToolCall(r.filter.full());
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "notes.add");
  EXPECT_EQ(call->args.Str("text"), "x");
}

TEST(StreamFilter, OrdinaryCodeFencesStream) {
  Recorder r;
  std::string all;
  // The third backquote completes "```" but "cpp" rules out the marker, so the held bytes come out
  // with the next piece. The last backquote waits for Flush.
  for (std::string_view p : {"Here:\n``", "`cpp\nint x;\n``", "`\nDone", " `"}) all += r.Push(p);
  all += r.Flush();
  EXPECT_EQ(all, "Here:\n```cpp\nint x;\n```\nDone `");
  EXPECT_FALSE(r.filter.hidden());
}

TEST(StreamFilter, NeverSplitsACharacter) {
  Recorder r;
  const std::string euro = "€";  // E2 82 AC
  EXPECT_EQ(r.Push("price 5" + euro.substr(0, 1)), "price 5");
  // E2 announces three bytes and only two have arrived, so both stay held.
  EXPECT_EQ(r.Push(euro.substr(1, 1)), "");
  EXPECT_EQ(r.Push(euro.substr(2) + "!"), euro + "!");
  // An invalid byte is not waited for; it is released as U+FFFD.
  EXPECT_EQ(r.Push("\xff ok"), "\xEF\xBF\xBD ok");
  // A started character that never completes is released as U+FFFD by Flush.
  EXPECT_EQ(r.Push("\xF0\x9F"), "");
  // Each of the two leftover bytes becomes its own U+FFFD.
  EXPECT_EQ(r.Flush(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  for (const std::string& s : r.released) EXPECT_TRUE(utf8::Valid(s)) << s;
}

TEST(StreamFilter, MarkerInOnePieceStopsAtTheMarker) {
  Recorder r;
  EXPECT_EQ(r.Push("abc<tool>{\"name\":\"x\"}</tool>"), "abc");
  EXPECT_EQ(r.Push("more text"), "");
  EXPECT_EQ(r.filter.full(), "abc<tool>{\"name\":\"x\"}</tool>more text");
}

TEST(ParseToolCall, Table) {
  struct Case {
    std::string reply;
    std::string name;  // "" for no call
  };
  // The pattern takes the shortest text ending in a brace directly before the closing marker, so
  // in the second row it runs past the inner braces of "args" to the last one.
  const Case cases[] = {
      {"<tool>{\"name\":\"time.now\"}</tool>", "time.now"},
      {"text <tool>\n {\"name\":\"a\",\"args\":{\"x\":{\"y\":1}}} \n</tool> after", "a"},
      {"```tool\n{\"name\":\"fenced\",\"args\":{}}\n```", "fenced"},
      {"<tool>{\"name\":\"first\"}</tool><tool>{\"name\":\"second\"}</tool>", "first"},
      {"<tool>{name: 'x'}</tool>", ""},                        // not JSON
      {"<tool>{\"name\":\"x\",}</tool>", ""},                  // trailing comma
      {"<tool>{\"name\":\"\"}</tool>", ""},                    // empty name
      {"<tool>{\"name\":5}</tool>", ""},                       // name not text
      {"<tool>{\"args\":{}}</tool>", ""},                      // no name
      {"<tool>{\"name\":\"x\",\"args\":[1]}</tool>", ""},      // args not an object
      {"<tool>{\"name\":\"x\"}", ""},                          // no closing marker
      {"<tool>[\"name\"]</tool>", ""},                         // no braces
      {"<tool>{\"name\":\"x\"} junk }</tool>", ""},            // text after the value
      {"<tool>{\"name\":\"x\",\"__proto__\":{}}</tool>", ""},  // forbidden key
      {"<tool>{\"name\":\"a\xff\"}</tool>", ""},               // invalid UTF-8 in JSON
      {"no tool here", ""},
  };
  for (const Case& c : cases) {
    auto call = ParseToolCall(c.reply);
    // ParseToolCall refuses an empty name, so "" cannot be mistaken for a decoded call.
    EXPECT_EQ(call ? call->name : "", c.name) << c.reply;
  }
}

TEST(ParseToolCall, DeepNestingIsRefusedNotCrashing) {
  std::string deep = "<tool>{\"name\":\"x\",\"args\":{\"a\":" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}</tool>";
  EXPECT_FALSE(ParseToolCall(deep).has_value());
}

TEST(StripToolBlocks, RemovesCompleteBlocksOnly) {
  // Only the braces matter for removal, so {"n":1} goes although it names no tool. The spaces on
  // both sides of the first block stay, hence the two in "Hi  there".
  EXPECT_EQ(StripToolBlocks("  Hi <tool>{\"name\":\"a\"}</tool> there ```tool {\"n\":1} ``` \n"),
            "Hi  there");
  EXPECT_EQ(StripToolBlocks("<tool>{not json}</tool>"), "");
  EXPECT_EQ(StripToolBlocks("open <tool>{\"name\":\"a\"}"), "open <tool>{\"name\":\"a\"}");
  EXPECT_EQ(StripToolBlocks("<tool>no braces</tool>"), "<tool>no braces</tool>");
}

TEST(RedactArgs, CutsAfterRedactingAndLeavesTheCallerAlone) {
  const std::string key = "sk-aB3_-" + std::string(24, 'x');
  tools::Args args;
  args.Set("long", std::string(5000, 'a'));
  args.Set("n", 42);
  args.Set("key", "token " + key);
  // 1999 + 4 = 2003 bytes. Byte 2000 falls inside the first "é", so the cut moves back to 1999.
  args.Set("accents", std::string(1999, 'a') + "éé");
  // A key straddling the cut is still redacted whole.
  args.Set("edge", std::string(1985, 'b') + " " + key);
  tools::Args shown = RedactArgs(args);
  EXPECT_EQ(shown.Str("long"), std::string(2000, 'a') + "…");
  EXPECT_EQ(shown.values()["n"], 42);
  EXPECT_EQ(shown.Str("key"), "token [REDACTED]");
  EXPECT_EQ(shown.Str("accents"), std::string(1999, 'a') + "…");
  // The key has 32 bytes, so the raw text is 1985 + 1 + 32 = 2018 and a cut at 2000 would leave 14
  // bytes of it. Redacted first, the text is 1996 bytes and needs no cut or "…".
  EXPECT_EQ(shown.Str("edge"), std::string(1985, 'b') + " [REDACTED]");
  EXPECT_EQ(args.Str("key"), "token " + key);
}

}  // namespace
}  // namespace ardun::brain

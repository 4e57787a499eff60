/*
 * Pins down the Markdown reader, the bare-text rewrite and the HTML writer with tables of input
 * and exact expected output. The parse cases compare whole block lists, so kind, text and number
 * are all checked; the HTML cases go through ToHTML and use body to cut off the constant head.
 * Many cases are near misses that record what the subset does not recognise. A change to a
 * pattern, to the order of rewrites or to the page style shows up here as a changed string.
 */
#include "media/markdown.h"

#include <gtest/gtest.h>

namespace ardun::media {
namespace {

using Blocks = std::vector<block>;

// `name` is printed on a failure. `want` is compared through the block's defaulted ==, which
// covers the index too, so non-numbered blocks must give 0.
struct ParseCase {
  const char* name;
  const char* markdown;
  Blocks want;
};

TEST(ParseMD, BlockKindsNumberingAndFences) {
  // In "7. a", "9) b", blank, "3. c" the written numbers are dropped and the count gives 1, 2, 1.
  // A blank line inside a fence does not reset it, so "2. b" after the fence still gets 2. "- - -"
  // is an item with the text "- -", because a rule must be exactly three characters without
  // spaces.
  const ParseCase cases[] = {
      {"empty", "", {}},
      {"paragraph lines join, blank line splits",
       "one\ntwo\n\nthree",
       {{"p", "one two", 0}, {"p", "three", 0}}},
      {"crlf is a line break, a lone CR stays", "a\r\nb\rc", {{"p", "a b\rc", 0}}},
      {"numbers are counted from the last blank line",
       "7. a\n9) b\n\n3. c",
       {{"oli", "a", 1}, {"oli", "b", 2}, {"oli", "c", 1}}},
      {"number and point glued to a word is text", "1.word", {{"p", "1.word", 0}}},
      {"text between items keeps the count",
       "1. a\nplain\n1. b",
       {{"oli", "a", 1}, {"p", "plain", 0}, {"oli", "b", 2}}},
      {"headings keep extra spaces after the marker",
       "#  spaced\n## two\n### three\n#### four\n#word",
       {{"h1", " spaced", 0}, {"h2", "two", 0}, {"h3", "three", 0}, {"p", "#### four #word", 0}}},
      {"rules and near misses",
       "---\n***\n----\n___\n- - -",
       {{"hr", "", 0}, {"hr", "", 0}, {"p", "---- ___", 0}, {"li", "- -", 0}}},
      {"items are flat and never continue",
       "  - a\n* b\nnext",
       {{"li", "a", 0}, {"li", "b", 0}, {"p", "next", 0}}},
      {"fence keeps indentation and blank lines, not the count reset",
       "1. a\n```go\n  x := 1\n\n\ty\n   ```\n2. b",
       {{"oli", "a", 1}, {"code", "  x := 1\n\n\ty", 0}, {"oli", "b", 2}}},
      {"fence closes an open paragraph",
       "text\n```\ncode\n```",
       {{"p", "text", 0}, {"code", "code", 0}}},
      {"empty fence", "```\n```", {{"code", "", 0}}},
      {"unclosed fence with lines", "```\nx\ny", {{"code", "x\ny", 0}}},
      {"unclosed fence without lines", "para\n```", {{"p", "para", 0}}},
      {"unicode spaces are trimmed", "\u00a0# title\u3000", {{"h1", "title", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMD(c.markdown), c.want) << c.name;
  }
}

TEST(Plain, StripsInlineMarkupInOrder) {
  // Code is stripped last and does not shield its content, so `co*de*` loses its asterisks too. In
  // "a * b * c" the match takes the space before the first asterisk and puts it back, then keeps "
  // b " whole, which leaves two spaces on either side of b. "2*3" has no closing asterisk and
  // stays.
  const std::pair<const char*, const char*> cases[] = {
      {"see [docs](https://a.example/x?a=1&b=2)", "see docs (https://a.example/x?a=1&b=2)"},
      {"[file](notes.txt) and [mail](mailto:a@b.example)",
       "file (notes.txt) and mail (mailto:a@b.example)"},
      {"**bold** and *it* and `co*de*`", "bold and it and code"},
      {"a * b * c", "a  b  c"},  // spaces count as italic text
      {"2*3", "2*3"},
      {"*start*", "start"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(plain(in), want) << in;
}

std::string body(const std::string& page) {
  // The first opening tag and the last closing tag bound the content; 6 is the length of "<body>".
  // Text that spells out these tags is escaped and can't be taken for them.
  auto start = page.find("<body>");
  auto end = page.rfind("</body>");
  return page.substr(start + 6, end - start - 6);
}

TEST(ToHTML, EmptyDocumentIsHeadAndEmptyBody) {
  std::string page = ToHTML("", "");
  // The whole page is compared, style sheet included, so an edit to the style constant has to be
  // repeated here.
  EXPECT_EQ(page,
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width,initial-scale=1\"><title></title><style>"
            "body{font:16px/1.6 system-ui,Segoe UI,sans-serif;max-width:760px;margin:40px auto;"
            "padding:0 20px;color:#1d1b2e}h1,h2,h3{line-height:1.25;color:#3b2a8f}"
            "pre{background:#f4f2fb;padding:12px;border-radius:8px;overflow:auto}"
            "code{background:#f4f2fb;padding:1px 4px;border-radius:4px}"
            "hr{border:0;border-top:1px solid #ddd;margin:24px 0}</style></head><body>"
            "</body></html>");
}

TEST(ToHTML, BlocksAndLists) {
  // A paragraph between two numbered items ends the first list and a second one begins. In the
  // fence with a trailing blank line, two code lines are joined by one line feed, so the content
  // ends with it.
  const std::pair<const char*, const char*> cases[] = {
      {"1. a\ntext\n1. b", "<ol><li>a</li></ol><p>text</p><ol><li>b</li></ol>"},
      {"- a\n1. b\n- c", "<ul><li>a</li></ul><ol><li>b</li></ol><ul><li>c</li></ul>"},
      {"- a\n- b\n---", "<ul><li>a</li><li>b</li></ul><hr>"},
      {"# H\n## I\n### J", "<h1>H</h1><h2>I</h2><h3>J</h3>"},
      {"```\n```", "<pre><code></code></pre>"},
      {"```\n  <b>*x*</b>\n\n```", "<pre><code>  &lt;b&gt;*x*&lt;/b&gt;\n</code></pre>"},
      {"- item\n```\nc\n```", "<ul><li>item</li></ul><pre><code>c</code></pre>"},
  };
  for (const auto& [md, want] : cases) EXPECT_EQ(body(ToHTML("t", md)), want) << md;
}

TEST(ToHTML, InlineMarkupAndLinks) {
  const std::pair<const char*, const char*> cases[] = {
      {"**b** and *i*", "<p><strong>b</strong> and <em>i</em></p>"},
      {"a*b", "<p>a*b</p>"},
      {"`a **b**`", "<p><code>a <strong>b</strong></code></p>"},
      {"[x](https://a.example/?a=1&b=2)",
       "<p><a href=\"https://a.example/?a=1&amp;b=2\">x</a></p>"},
      {"[x](http://a.example) [y](HTTP://a.example)",
       "<p><a href=\"http://a.example\">x</a> y</p>"},
      {"[rel](notes.txt) [m](mailto:a@b.example) [j](javascript:alert(1))", "<p>rel m j)</p>"},
      {"[a\"b](https://a.example/\"onmouseover=x)",
       "<p><a href=\"https://a.example/&#34;onmouseover=x\">a&#34;b</a></p>"},
      {"<script>alert('x')</script> & <img src=x onerror=y>",
       "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &lt;img src=x onerror=y&gt;</p>"},
  };
  for (const auto& [md, want] : cases) EXPECT_EQ(body(ToHTML("t", md)), want) << md;
}

TEST(ToHTML, TitleIsEscapedNotTrimmed) {
  // The outer spaces are there to show that the title is kept as given, while block text has its
  // line trimmed by the reader.
  std::string page = ToHTML(" A & B <c> ", "x");
  EXPECT_NE(page.find("<title> A &amp; B &lt;c&gt; </title>"), std::string::npos);
}

}  // namespace
}  // namespace ardun::media

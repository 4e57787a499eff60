/*
 * Checks the PDF writer at three levels: encoding, width and wrapping on small inputs, page layout
 * by reading drawn text back from the content streams, and whole files by running qpdf and
 * pdftotext on them. The layout tests share pagesOf(), which matches the exact operators ToPDF()
 * writes, so a change to that format must be made in both. Expected heights follow from the start
 * at 786 less the gap of each line.
 */
#include "media/pdf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/reader_check_test_util.h"
#include "re2/re2.h"

namespace ardun::media {
namespace {

TEST(PdfText, EncodesToWinAnsi) {
  const std::pair<std::string, std::string> cases[] = {
      {"a(b)c\\", "a\\(b\\)c\\\\"},
      {"\u00e9", "\xE9"},
      {"\u2013\u2014\u2015\u2022", "\x96\x97\x97\x95"},
      {"\u2018x\u2019 \u201cy\u201d", "'x' \"y\""},
      {"wait\u2026", "wait..."},
      {"\u20ac \u0416 \x7f \u0085 \x01", "? ? ? ? ?"},
      {"\tx", "    x"},
      {"bad\xff\xfe", "bad??"},
      {"\u00a0\u00ff", "\xA0\xFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pdfText(in), want) << in;
}

TEST(TextWidth, UsesTheTableOnEncodedBytes) {
  const std::tuple<std::string, double, double> cases[] = {
      {"il", 10, 4.44},
      {"MW", 1000, 1666},
      {"()", 1, (556 * 2 + 333 * 2) / 1000.0},  // the escape backslashes count
      {"\t", 1, 4 * 278 / 1000.0},
      {"\u00e9\u20ac", 1, 2 * 556 / 1000.0},
      {"", 11, 0},
  };
  for (const auto& [text, size, want] : cases) {
    EXPECT_DOUBLE_EQ(textWidth(text, size), want) << text;
  }
}

// The limit is inclusive: 1.39 holds "a a" and 1.389 does not. A no-break space separates words
// like other white space.
TEST(Wrap, GreedyAtWordBoundaries) {
  // "a" is 556 wide: at size 1 a line "a a" is 0.556*2+0.278 = 1.39 points.
  EXPECT_EQ(wrap("  a   a\u00a0a  ", 1, 1.39), (std::vector<std::string>{"a a", "a"}));
  EXPECT_EQ(wrap("a a a", 1, 1.389), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(wrap(" \n ", 11, 483), (std::vector<std::string>{""}));
  // The middle word is 6.78 points wide against a limit of 2, so it stands alone and whole.
  EXPECT_EQ(wrap("tiny enormousword tiny", 1, 2),
            (std::vector<std::string>{"tiny", "enormousword", "tiny"}));
}

struct TextObject {
  std::string font;
  double size = 0, x = 0, y = 0;
  std::string text;
};

// The drawn text objects of every page's content stream (footers excluded).
std::vector<std::vector<TextObject>> pagesOf(const std::string& pdf) {
  std::vector<std::vector<TextObject>> pages;
  // Latin-1: the content holds WinAnsi bytes, not UTF-8.
  static const RE2::Options latin1 = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  // The match takes in "endstream" as well; otherwise the tail of that word would be found as the
  // start of the next stream.
  static const RE2 stream("stream\\n((?s).*?)endstream", latin1);
  // Body lines set a colour with rg before the font, while the footer starts with the font and
  // uses g, so it does not match. Escapes in the captured text stay as written.
  static const RE2 obj(
      "BT [0-9. ]+rg /(F\\d) ([0-9.]+) Tf ([0-9.]+) ([0-9.]+) Td \\(((?s).*?)\\) Tj ET\\n", latin1);
  re2::StringPiece in(pdf), content;
  while (RE2::FindAndConsume(&in, stream, &content)) {
    std::vector<TextObject> page;
    TextObject t;
    while (RE2::FindAndConsume(&content, obj, &t.font, &t.size, &t.x, &t.y, &t.text)) {
      page.push_back(t);
    }
    pages.push_back(page);
  }
  return pages;
}

TEST(ToPDF, EmptyDocumentIsOnePageWithItsFooter) {
  std::string pdf = ToPDF("", "");
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n"));
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  // One page makes eight objects: six fixed ones, page 7 and its stream 8. The table size of 9
  // below adds entry 0.
  EXPECT_NE(pdf.find("<< /Type /Pages /Count 1 /Kids [7 0 R] >>"), std::string::npos);
  EXPECT_NE(pdf.find("6 0 obj\n<< /Title () /Producer (Ardun AI) >>\nendobj\n"), std::string::npos);
  const std::string footer = "BT /F1 8 Tf 0.5 g 277.5 28.0 Td (Page 1) Tj ET\n";
  EXPECT_NE(pdf.find("8 0 obj\n<< /Length " + std::to_string(footer.size()) + " >>\nstream\n" +
                     footer + "endstream\nendobj\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("xref\n0 9\n0000000000 65535 f \n"), std::string::npos);
  EXPECT_NE(pdf.find("trailer\n<< /Size 9 /Root 1 0 R /Info 6 0 R >>"), std::string::npos);
}

TEST(ToPDF, TitleOnlyWhenTheTextDoesNotOpenWithAHeading) {
  auto h1 = pagesOf(ToPDF("Report", "# Heading\ntext"));
  ASSERT_FALSE(h1[0].empty());
  EXPECT_EQ(h1[0][0].text, "Heading");
  EXPECT_DOUBLE_EQ(h1[0][0].y, 744.0);

  auto h2 = pagesOf(ToPDF("Report", "## Sub"));
  ASSERT_EQ(h2[0].size(), 2u);
  EXPECT_EQ(h2[0][0].text, "Report");
  // The title takes 28 (786 - 28 = 758), then the h2 takes 33 more.
  EXPECT_DOUBLE_EQ(h2[0][0].y, 758.0);
  EXPECT_DOUBLE_EQ(h2[0][1].y, 725.0);
}

TEST(ToPDF, LinesOfEachBlockKind) {
  std::string code = "```\n\tx(" + std::string(200, 'y') + ")\n```";
  auto pages = pagesOf(ToPDF("", "- item\n7. first\n---\n" + code));
  ASSERT_EQ(pages.size(), 1u);
  const auto& p = pages[0];
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].text, "\x95 item");
  EXPECT_DOUBLE_EQ(p[0].x, 70);
  // The number comes from the parser's index, not from the "7." in the source.
  EXPECT_EQ(p[1].text, "1. first");
  EXPECT_DOUBLE_EQ(p[1].x, 70);
  EXPECT_EQ(p[2].text, std::string(40, '_'));
  EXPECT_EQ(p[2].font, "F1");
  EXPECT_DOUBLE_EQ(p[2].x, 56);
  // Heights are read back with one decimal, so the gap of 20 is compared with a tolerance.
  EXPECT_NEAR(p[1].y - p[2].y, 20, 0.051);
  EXPECT_EQ(p[3].font, "F3");
  EXPECT_EQ(p[3].text, "    x\\(" + std::string(200, 'y') + "\\)");  // never wrapped
}

TEST(ToPDF, PageBreaksAtTheBottomLimit) {
  std::string md;
  for (int i = 0; i < 35; ++i) md += "word" + std::to_string(i) + "\n\n";
  auto pages = pagesOf(ToPDF("", md));
  ASSERT_EQ(pages.size(), 2u);
  // 34 paragraphs of 21.4 use 727.6 points and end at 58.4, above the limit of 56. The 35th would
  // stand at 37, so it opens page 2 at 786 - 21.4 = 764.6.
  ASSERT_EQ(pages[0].size(), 34u);
  EXPECT_DOUBLE_EQ(pages[0].back().y, 58.4);
  ASSERT_EQ(pages[1].size(), 1u);
  EXPECT_DOUBLE_EQ(pages[1][0].y, 764.6);
}

TEST(ToPDF, ParagraphFillingTheWidthStaysOnOneLine) {
  // Narrow words until one more would pass the 483-point wrap width.
  std::string line = "a";
  while (textWidth(line + " i", 11) <= 483) line += " i";
  // Each " i" adds 5.5 points at size 11: "a" with 86 of them is 479.116 wide, and one more would
  // make 484.616.
  ASSERT_LE(textWidth(line, 11), 483);
  auto one = pagesOf(ToPDF("", line))[0];
  EXPECT_EQ(one.size(), 1u);
  auto two = pagesOf(ToPDF("", line + " i"))[0];
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].text, "i");
}

TEST(ToPDF, RealReadersAcceptAMultiPageDocument) {
  std::string md =
      "# Caf\u00e9 report\n\nIntro with **bold**, *italic*, `code` and "
      "[a link](https://a.example/x?y=1&z=2) \u2014 fine.\n\n";
  for (int i = 1; i <= 120; ++i) {
    // The closing backslash tests the escaping: left bare, it would escape the parenthesis that
    // ends the PDF string.
    md += "- bullet number " + std::to_string(i) + " (with parens) and a backslash \\\n";
  }
  md += "\n```\nint main() { return 0; }\n```\n\nThe end.\n";
  std::string pdf = ToPDF("ignored title", md);

  auto xrefSize = [&] {
    auto at = pdf.find("xref\n0 ");
    return std::stoi(pdf.substr(at + 7));
  }();
  auto pages = pagesOf(pdf);
  // 120 bullets at 17.4 points need at least 2088, more than two pages of 730 can hold.
  ASSERT_GE(pages.size(), 3u);
  // Two objects per page, six fixed ones and table entry 0.
  EXPECT_EQ(xrefSize, static_cast<int>(pages.size() * 2 + 7));

  testing::TempDir dir;
  std::string file = dir.Write("doc.pdf", pdf);
  auto check = testing::Run("qpdf --check " + file);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;

  auto text = testing::Run("pdftotext -enc UTF-8 " + file + " -");
  ASSERT_EQ(text.status, 0) << text.out;
  // The link and the words after it are looked for separately, as a line break may fall between
  // them.
  for (const char* want :
       {"Caf\u00e9 report",
        "Intro with bold, italic, code and a link (https://a.example/x?y=1&z=2)", "\u2014 fine.",
        "\u2022 bullet number 1 (with parens) and a backslash \\", "bullet number 120",
        "int main() { return 0; }", "The end.", "Page 1", "Page 3"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out.substr(0, 2000);
  }
  // The title is still in the info dictionary, but the text opens with an h1, so no page draws it.
  EXPECT_EQ(text.out.find("ignored title"), std::string::npos);
}

// The window toolkit sets the process locale from the user's language; in a
// comma-decimal one the page's numbers must still be written with a dot.
TEST(ToPDF, NumbersIgnoreTheProcessLocale) {
  testing::TempDir dir;
  std::string locales = dir.path() + "/locales";
  auto made = testing::Run("mkdir -p " + locales + " && localedef -i de_DE -f UTF-8 " + locales +
                           "/de_DE.UTF-8 2>&1");
  if (made.status != 0) GTEST_SKIP() << "cannot build a German locale here: " << made.out;
  ::setenv("LOCPATH", locales.c_str(), 1);
  // LOCPATH has to be set before this call, which looks there for the locale just built.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  std::string pdf = ToPDF("Title", "# Heading\n\nSome text.\n");
  // The locale is put back before the output is checked, so a failed check cannot leave decimal
  // commas to later tests.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  ASSERT_STREQ(probe, "1,5");  // the locale really writes commas

  // The document's own text has no comma between digits, so a match could come only from a
  // formatted number.
  EXPECT_FALSE(RE2::PartialMatch(pdf, R"(\d,\d)")) << pdf.substr(0, 600);
  std::string file = dir.Write("doc.pdf", pdf);
  auto check = testing::Run("qpdf --check " + file);
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
}  // namespace ardun::media

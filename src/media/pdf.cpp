/*
 * Turns Markdown into PDF bytes in two stages: layout() flattens the parsed blocks into styled
 * lines, and ToPDF() cuts those lines into page streams and packs the streams into numbered
 * objects. Text stays UTF-8 until it is measured or drawn; both go through pdfText(), so wrap()
 * measures the very bytes that are written. Objects refer to each other by numbers fixed in
 * advance, so they must be appended in that order, and the cross-reference table comes last
 * because it needs their byte offsets.
 */
#include "media/pdf.h"

#include <locale.h>

#include <array>
#include <cstdio>

#include "base/text.h"
#include "base/utf8.h"
#include "media/markdown.h"

namespace ardun::media {
namespace {

// Advance widths in thousandths of the font size, one per encoded byte. The
// one table serves all three fonts: bold and Courier are measured as Helvetica.
const std::array<int, 256>& widths() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> w;
    w.fill(556);
    auto set = [&](std::string_view chars, int v) {
      for (char c : chars) w[static_cast<unsigned char>(c)] = v;
    };
    set("ijl.,:;!|'", 222);
    set(" I", 278);
    set("frt()[]-/", 333);
    set("FTL", 611);
    set("ABCDEHKNRUVXYZ", 667);
    set("GOQ", 778);
    set("mwMW", 833);
    return w;
  }();
  return table;
}

// Points up from the bottom edge of the page. The first baseline of a page sits one gap below kTop
// and no body baseline goes under kBottom; the footer stands lower, at 28.
constexpr double kTop = 786;
constexpr double kBottom = 56;

struct line {
  const char* font;
  double size;
  double x;
  std::string text;
  // Distance down from the previous baseline to this one: the line height plus any space before
  // the block.
  double gap;
};

// printf-style formatting in the C locale: PDF numbers always take a dot, but
// the window toolkit sets the process locale from the user's language, where
// "%.1f" may write "11,0". The locale is switched for this thread only.
template <class... A>
std::string fmt(const char* f, A... args) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  locale_t before = ::uselocale(c);
  int n = std::snprintf(nullptr, 0, f, args...);
  std::string s(static_cast<size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, f, args...);
  ::uselocale(before);
  return s;
}

// `first` is the gap above the first wrapped line, `next` the gap above the others: a two-line h1
// uses 42, then 28. Text without words still adds one empty line.
void addWrapped(std::vector<line>& lines, const char* font, double size, double x, double width,
                std::string_view text, double first, double next) {
  bool isFirst = true;
  for (auto& l : wrap(text, size, width)) {
    lines.push_back({font, size, x, std::move(l), isFirst ? first : next});
    isFirst = false;
  }
}

std::vector<line> layout(std::string_view title, std::string_view markdown) {
  std::vector<line> lines;
  // A text that opens with its own h1 would show two titles, so the given one is then left out. An
  // opening "## " does not count.
  if (!text::TrimSpace(title).empty() && !text::TrimSpace(markdown).starts_with("# ")) {
    addWrapped(lines, "F2", 20, 56, 483, title, 28, 28);
  }
  for (const block& b : parseMD(markdown)) {
    if (b.kind == "h1") {
      addWrapped(lines, "F2", 20, 56, 483, plain(b.text), 42, 28);
    } else if (b.kind == "h2") {
      addWrapped(lines, "F2", 15, 56, 483, plain(b.text), 33, 21);
    } else if (b.kind == "h3") {
      addWrapped(lines, "F2", 12.5, 56, 483, plain(b.text), 25.5, 17.5);
    } else if (b.kind == "p") {
      addWrapped(lines, "F1", 11, 56, 483, plain(b.text), 21.4, 15.4);
    } else if (b.kind == "li") {
      // The 14-point indent is taken off the width, so the right edge stays where paragraphs have
      // it: 70 + 469 = 56 + 483 = 539.
      addWrapped(lines, "F1", 11, 70, 469, "\u2022 " + plain(b.text), 17.4, 15.4);
    } else if (b.kind == "oli") {
      addWrapped(lines, "F1", 11, 70, 469, std::to_string(b.index) + ". " + plain(b.text), 17.4,
                 15.4);
    } else if (b.kind == "hr") {
      lines.push_back({"F1", 11, 56, std::string(40, '_'), 20});
    } else if (b.kind == "code") {
      bool isFirst = true;
      // Code skips wrap(), which would collapse its indentation, so a long line stays in one
      // piece.
      for (auto& l : text::Split(b.text, "\n")) {
        lines.push_back({"F3", 9.5, 64, std::move(l), isFirst ? 18.825 : 12.825});
        isFirst = false;
      }
    }
  }
  return lines;
}

}  // namespace

std::string pdfText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(text, i, &len);
    // Decode answers U+FFFD for an invalid byte; a real U+FFFD is outside
    // Latin-1 as well, so both become "?".
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == 0x2022) {
      out.push_back('\x95');
    } else if (c == 0x2013) {
      out.push_back('\x96');
    } else if (c == 0x2014 || c == 0x2015) {
      out.push_back('\x97');
    } else if (c == 0x2018 || c == 0x2019) {
      out.push_back('\'');
    } else if (c == 0x201C || c == 0x201D) {
      out.push_back('"');
    } else if (c == 0x2026) {
      out += "...";
    } else if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
      // In both ranges the code point equals the WinAnsi byte. 0x80 to 0x9F is left out because
      // WinAnsi has other characters there than Unicode.
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "    ";
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

double textWidth(std::string_view text, double size) {
  const auto& w = widths();
  double sum = 0;
  for (char c : pdfText(text)) sum += w[static_cast<unsigned char>(c)];
  return sum * size / 1000;
}

std::vector<std::string> wrap(std::string_view text, double size, double max_width) {
  std::vector<std::string> lines;
  std::string current;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    while (i < text.size() && text::IsSpace(utf8::Decode(text, i, &len))) i += len;
    size_t start = i;
    while (i < text.size() && !text::IsSpace(utf8::Decode(text, i, &len))) i += len;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
    // An empty current line takes any word, however wide, so no empty line is pushed ahead of an
    // overlong word.
    if (!current.empty() && textWidth(candidate, size) > max_width) {
      lines.push_back(std::move(current));
      current = std::string(word);
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::string ToPDF(std::string_view title, std::string_view markdown) {
  std::vector<std::string> pages;
  std::string content;
  double y = kTop;
  int page = 1;
  auto finishPage = [&] {
    content += fmt("BT /F1 8 Tf 0.5 g %.1f %.1f Td (%s) Tj ET\n", 277.5, 28.0,
                   pdfText("Page " + std::to_string(page)).c_str());
    pages.push_back(std::move(content));
    content.clear();
    y = kTop;
    ++page;
  };
  for (const line& l : layout(title, markdown)) {
    // The break is decided on the baseline the line would get, and its gap then counts from the
    // new top: at y = 60 a gap of 15.4 would give 44.6, so the line moves to the next page at
    // 770.6.
    if (y - l.gap < kBottom) finishPage();
    y -= l.gap;
    bool heading = std::string_view(l.font) == "F2";
    content += fmt("BT %s /%s %.1f Tf %.1f %.1f Td (%s) Tj ET\n",
                   heading ? "0.23 0.16 0.56 rg" : "0.11 0.1 0.18 rg", l.font, l.size, l.x, y,
                   pdfText(l.text).c_str());
  }
  // The last page is still open here. With no lines at all, this call makes the single page with
  // just a footer.
  finishPage();

  const size_t P = pages.size();
  // Six fixed objects (catalog, page tree, three fonts, info), then two per page: page k, counted
  // from 0, is object 7 + 2k and its content stream 8 + 2k.
  const size_t objects = 6 + 2 * P;
  std::vector<size_t> offsets;
  offsets.reserve(objects);
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  auto object = [&](std::string_view body) {
    offsets.push_back(out.size());
    out += fmt("%zu 0 obj\n", offsets.size());
    out.append(body);
    out += "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t k = 0; k < P; ++k) {
    if (k) kids += ' ';
    kids += fmt("%zu 0 R", 7 + 2 * k);
  }
  object(fmt("<< /Type /Pages /Count %zu /Kids [%s] >>", P, kids.c_str()));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
  object("<< /Title (" + pdfText(title) + ") /Producer (Ardun AI) >>");
  for (size_t k = 0; k < P; ++k) {
    object(
        fmt("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.0f %.0f] /Resources << /Font << "
            "/F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> /Contents %d 0 R >>",
            595.0, 842.0, static_cast<int>(8 + 2 * k)));
    // The content ends in a newline that /Length counts, so "endstream" follows it directly.
    object(fmt("<< /Length %zu >>\nstream\n", pages[k].size()) + pages[k] + "endstream");
  }
  size_t xref = out.size();
  // Entry 0 heads the free list, hence objects + 1. Readers find entries by position, so each must
  // be exactly 20 bytes, including the space before the newline.
  out += fmt("xref\n0 %zu\n0000000000 65535 f \n", objects + 1);
  for (size_t off : offsets) out += fmt("%010zu 00000 n \n", off);
  out += fmt("trailer\n<< /Size %zu /Root 1 0 R /Info 6 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
             objects + 1, xref);
  return out;
}

}  // namespace ardun::media

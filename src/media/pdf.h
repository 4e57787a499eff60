// The PDF writer: a complete PDF 1.4 file of A4 text pages in the standard
// Helvetica, Helvetica-Bold and Courier fonts (WinAnsi encoding, nothing
// embedded), laid out by its own width table, greedy line wrap and fixed
// bottom limit, with "Page N" at the foot of every page. Pure computation;
// the width table is built once and only read: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ardun::media {

// The bytes of the PDF file for `title` and `markdown`. Never fails.
std::string ToPDF(std::string_view title, std::string_view markdown);

// `text` as WinAnsi bytes escaped for a PDF literal string: parentheses and
// backslashes get a backslash, typographic quotes, dashes, the bullet and the
// ellipsis map to their WinAnsi forms, Latin-1 stays, a tab becomes four
// spaces and everything else (invalid UTF-8 included) becomes "?".
std::string pdfText(std::string_view text);

// The width in points of the encoded `text` at font `size`.
double textWidth(std::string_view text, double size);

// `text` split at white space into lines no wider than `max_width` (a single
// wider word stays whole on its own line). A text without words gives one
// empty line.
std::vector<std::string> wrap(std::string_view text, double size, double max_width);

}  // namespace ardun::media

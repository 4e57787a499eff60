// The document writers' shared Markdown reader and the HTML writer.
//
// The reader knows a fixed subset of Markdown: paragraphs, three heading
// levels, a rule, flat bulleted and numbered items and fenced code. Inline
// markup (bold, italic, inline code, links) is left in each block's text for
// the writers to render in their own way. Everything here is pure computation
// on strings with no state besides the compiled patterns: safe to call from
// any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ardun::media {

// One parsed block of a document, in document order.
struct block {
  // "p", "h1", "h2", "h3", "hr", "li" (bulleted item), "oli" (numbered item) or "code".
  std::string kind;
  // Paragraph lines joined by single spaces; the rest of a heading's or
  // item's line after its marker; code lines joined by "\n"; empty for "hr".
  std::string text;
  // For "oli": the item's number counted from the last blank line outside a
  // fence (the number written in the text is ignored); 0 otherwise.
  int index = 0;

  bool operator==(const block&) const = default;
};

// The blocks of `markdown`. Never fails; an empty text gives no blocks.
std::vector<block> parseMD(std::string_view markdown);

// `text` with its inline markup removed: a link becomes "text (target)", bold,
// italic and inline code become their bare text.
std::string plain(std::string_view text);

// A complete one-line HTML page in UTF-8 for `title` and `markdown`. All text
// is escaped; only http(s) links become anchors, other targets are dropped.
// The page loads nothing (no scripts, style sheets, fonts or images).
std::string ToHTML(std::string_view title, std::string_view markdown);

// Shared with the other writers: the link pattern's rewrite to "text (target)".
std::string flattenLinks(std::string_view text);

}  // namespace ardun::media

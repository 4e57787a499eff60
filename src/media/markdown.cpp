/*
 * Reads a small Markdown subset into a flat list of blocks and turns such a list into an HTML
 * page. parseMD decides line by line what kind each block is and leaves inline markup in its text;
 * ToHTML walks the blocks, groups neighbouring items into lists and passes headings, paragraphs
 * and items through inlineHTML. plain and flattenLinks offer the same inline patterns as bare-text
 * rewrites. The patterns are the one piece of shared state, built on first use and constant
 * afterwards.
 */
#include "media/markdown.h"

#include <re2/re2.h>

#include "base/text.h"

namespace ardun::media {
namespace {

// The patterns run in Latin-1 mode: they are pure ASCII, so on valid UTF-8
// they match exactly as in UTF-8 mode, and a stray invalid byte in model
// output is still "any character but the asterisk" instead of a non-match.
const RE2& compile(const char* pattern) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return *new RE2(pattern, o);  // lives for the whole process, shared by all callers
}

struct Patterns {
  const RE2& item = compile(R"(^\d+[.)]\s+)");
  const RE2& bold = compile(R"(\*\*([^*]+)\*\*)");
  // RE2 has no lookbehind, so the character before the opening asterisk is matched and captured as
  // group 1. Every rewrite has to put \1 back or that character is lost.
  const RE2& italic = compile(R"((^|[^*])\*([^*]+)\*)");
  const RE2& code = compile("`([^`]+)`");
  const RE2& link = compile(R"(\[([^\]]+)\]\(([^)\s]+)\))");
};

const Patterns& patterns() {
  // A local static is initialised once even when several threads arrive together, so no lock is
  // needed.
  static const Patterns p;
  return p;
}

std::string replaceAll(std::string_view text, const RE2& re, std::string_view rewrite) {
  std::string out(text);
  RE2::GlobalReplace(&out, re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The length of the numbered-item marker at the start of `line`, or 0.
size_t itemMarker(std::string_view line) {
  re2::StringPiece m;
  // The pattern's own ^ ties the match to the start of the line. Its length covers the digits, the
  // point or bracket and the spaces: "12) x" gives 4, while "1.word" has no space and gives 0.
  if (!patterns().item.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                             RE2::UNANCHORED, &m, 1)) {
    return 0;
  }
  return m.size();
}

void escapeInto(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Links are rendered one match at a time: only an exact lower-case http(s)
// target becomes an anchor; any other scheme (javascript:, data:, mailto:,
// relative names) keeps its text and loses its target.
std::string renderLinks(std::string_view text) {
  const RE2& re = patterns().link;
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  size_t pos = 0;
  // `text` is already escaped here. A match is never empty, since the pattern needs its brackets,
  // so `pos` moves forward each round and the loop ends.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = m[0].data() - text.data();
    out.append(text.substr(pos, start - pos));
    std::string_view label(m[1].data(), m[1].size());
    std::string_view target(m[2].data(), m[2].size());
    // The test runs on escaped text, which changes nothing in these two prefixes. A double quote
    // in the target is &#34; by now and can't end the href value.
    if (target.starts_with("http://") || target.starts_with("https://")) {
      out += "<a href=\"";
      out.append(target);
      out += "\">";
      out.append(label);
      out += "</a>";
    } else {
      out.append(label);
    }
    pos = start + m[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string inlineHTML(std::string_view text) {
  std::string s;
  // Escaping must come first, or the tags added below would be escaped as well. The entities hold
  // no asterisk, backtick or bracket, so they don't disturb the patterns.
  escapeInto(s, text);
  // Bold goes before italic so that nested markers work: "***x***" becomes *<strong>x</strong>*,
  // which the italic step can then wrap. In the other order italic finds no match in it.
  s = replaceAll(s, patterns().bold, "<strong>\\1</strong>");
  s = replaceAll(s, patterns().italic, "\\1<em>\\2</em>");
  s = replaceAll(s, patterns().code, "<code>\\1</code>");
  return renderLinks(s);
}

constexpr std::string_view kStyle =
    "body{font:16px/1.6 system-ui,Segoe UI,sans-serif;max-width:760px;margin:40px auto;"
    "padding:0 20px;color:#1d1b2e}"
    "h1,h2,h3{line-height:1.25;color:#3b2a8f}"
    "pre{background:#f4f2fb;padding:12px;border-radius:8px;overflow:auto}"
    "code{background:#f4f2fb;padding:1px 4px;border-radius:4px}"
    "hr{border:0;border-top:1px solid #ddd;margin:24px 0}";

}  // namespace

std::vector<block> parseMD(std::string_view markdown) {
  // `code`, `para` and `rest` hold views into this string, so it must stay alive and unchanged
  // until the last block is built.
  std::string normalized = text::ReplaceAll(markdown, "\r\n", "\n");
  std::vector<block> out;
  if (normalized.empty()) return out;

  bool inFence = false;
  std::vector<std::string_view> code;
  std::vector<std::string_view> para;
  // Reset by a blank line outside a fence and by nothing else; paragraphs, headings and fences
  // between items let the count run on.
  int counter = 0;

  // Called before any other kind of block is added, which keeps the output in document order.
  // Without open lines it does nothing.
  auto closePara = [&] {
    if (para.empty()) return;
    std::string joined;
    for (size_t i = 0; i < para.size(); ++i) {
      if (i) joined.push_back(' ');
      joined.append(para[i]);
    }
    out.push_back({"p", std::move(joined), 0});
    para.clear();
  };
  auto joinCode = [&] {
    std::string joined;
    for (size_t i = 0; i < code.size(); ++i) {
      if (i) joined.push_back('\n');
      joined.append(code[i]);
    }
    code.clear();
    return joined;
  };

  std::string_view rest(normalized);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string_view t = text::TrimSpace(line);
    // Tested first, because within a fence this is the one line that has a meaning. Anything after
    // the backticks, such as a language name, is ignored, also on a closing line.
    if (startsWith(t, "```")) {
      if (inFence) {
        out.push_back({"code", joinCode(), 0});
      } else {
        closePara();
      }
      inFence = !inFence;
    } else if (inFence) {
      // Stores the untrimmed line so that indentation survives.
      code.push_back(line);
    } else if (t.empty()) {
      closePara();
      counter = 0;
    } else if (startsWith(t, "### ")) {
      // `t` is trimmed, so a marker with nothing after it has lost its space, matches no heading
      // or item test and ends up as paragraph text.
      closePara();
      out.push_back({"h3", std::string(t.substr(4)), 0});
    } else if (startsWith(t, "## ")) {
      closePara();
      out.push_back({"h2", std::string(t.substr(3)), 0});
    } else if (startsWith(t, "# ")) {
      closePara();
      out.push_back({"h1", std::string(t.substr(2)), 0});
    } else if (t == "---" || t == "***") {
      closePara();
      out.push_back({"hr", "", 0});
    } else if (startsWith(t, "- ") || startsWith(t, "* ")) {
      closePara();
      out.push_back({"li", std::string(t.substr(2)), 0});
    } else if (size_t marker = itemMarker(t); marker > 0) {
      closePara();
      ++counter;
      out.push_back({"oli", std::string(t.substr(marker)), counter});
    } else {
      para.push_back(t);
    }
    // The last line has no line feed after it. Leaving here also keeps npos + 1, which wraps to 0,
    // from repeating that line forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // An unclosed fence keeps the lines it has; one without lines gives no block, unlike a closed
  // empty fence.
  if (inFence && !code.empty()) out.push_back({"code", joinCode(), 0});
  closePara();
  return out;
}

std::string flattenLinks(std::string_view text) {
  return replaceAll(text, patterns().link, "\\1 (\\2)");
}

std::string plain(std::string_view text) {
  std::string s = flattenLinks(text);
  s = replaceAll(s, patterns().bold, "\\1");
  s = replaceAll(s, patterns().italic, "\\1\\2");
  return replaceAll(s, patterns().code, "\\1");
}

std::string ToHTML(std::string_view title, std::string_view markdown) {
  std::string page;
  page.reserve(markdown.size() * 2 + 1024);
  page +=
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  escapeInto(page, title);
  page += "</title><style>";
  page += kStyle;
  page += "</style></head><body>";

  // Views of string literals, so they stay valid between rounds.
  std::string_view openList;  // "ul", "ol" or empty
  auto closeList = [&] {
    if (openList.empty()) return;
    page += "</";
    page += openList;
    page += ">";
    openList = {};
  };
  for (const block& b : parseMD(markdown)) {
    bool item = b.kind == "li" || b.kind == "oli";
    if (!item) closeList();
    if (b.kind == "p" || b.kind == "h1" || b.kind == "h2" || b.kind == "h3") {
      page += "<" + b.kind + ">" + inlineHTML(b.text) + "</" + b.kind + ">";
    } else if (b.kind == "hr") {
      page += "<hr>";
    } else if (item) {
      // A change between bulleted and numbered items closes one list and opens the other, even
      // without a blank line between them.
      std::string_view want = b.kind == "li" ? "ul" : "ol";
      if (openList != want) {
        closeList();
        page += "<";
        page += want;
        page += ">";
        openList = want;
      }
      page += "<li>" + inlineHTML(b.text) + "</li>";
    } else if (b.kind == "code") {
      page += "<pre><code>";
      // Code is escaped but gets no inline markup, so its asterisks and brackets show as typed.
      escapeInto(page, b.text);
      page += "</code></pre>";
    }
  }
  // A document that ends with an item still has its list open here.
  closeList();
  page += "</body></html>";
  return page;
}

}  // namespace ardun::media

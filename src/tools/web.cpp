/*
 * Provides the web search and page reading tools. WebTools wraps WebSearch and FetchText in
 * handlers that read the arguments and shape the result. WebSearch tries the services that have a
 * key, in a fixed order, and ends with the DuckDuckGo result page, which needs none. FetchText
 * checks the address, downloads the page and reduces it to masked, length-limited text. Both lean
 * on the shared patterns in P(), on StripTags and on UnescapeHTML to get from markup to text.
 */
#include "tools/web.h"

#include <re2/re2.h>

#include <cstdio>
#include <unordered_map>

#include "base/text.h"
#include "base/utf8.h"
#include "providers/http.h"
#include "security/errors.h"
#include "security/redact.h"

namespace ardun::tools {
namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) ArdunAI/1.0";

// Byte-wise (Latin-1) matching: the patterns are plain ASCII, and pages that
// are not valid UTF-8 must lose their tags all the same.
RE2::Options Bytes() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

struct Patterns {
  // Group 1 is the href and group 2 the markup inside the link. The class must come before the
  // href in the tag. The lazy (.*?) stops at the first </a>; a greedy one would run on to the last
  // link of the page.
  RE2 link{"(?s)<a[^>]+class=\"result__a\"[^>]+href=\"([^\"]+)\"[^>]*>(.*?)</a>", Bytes()};
  RE2 snippet{"(?s)<a[^>]+class=\"result__snippet\"[^>]*>(.*?)</a>", Bytes()};
  RE2 tag{"(?s)<[^>]+>", Bytes()};
  // The tag name must end where the name ends, so <header> is not taken for
  // <head> (which would drop everything up to the next closing script).
  RE2 hidden{
      "(?is)<(script|style|noscript|svg|head)(?:[\\s/][^>]*)?>.*?"
      "</(script|style|noscript|svg|head)\\s*>",
      Bytes()};
  RE2 block{"(?i)</?(p|div|br|li|h[1-6]|tr|section|article)[^>]*>", Bytes()};
  RE2 blanks{"[ \t]+", Bytes()};
  RE2 line_edges{"[ \t\r]*\n[ \t\r]*", Bytes()};
  RE2 breaks{"\n{3,}", Bytes()};
};

// The patterns are compiled once, on first use, and never destroyed, so code that still runs
// during shutdown can use them.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Form encoding of one value: unreserved bytes kept, blanks as "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up would be negative as a signed char and index
  // outside kHex. "é" is the bytes C3 A9 in UTF-8 and becomes "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a form value; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be present: "%4" at the end is malformed, while "%41" gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of the query parameter `name` of `url`, "" when missing or malformed.
std::string QueryParam(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = url.substr(q + 1);
  // The fragment is not part of the query. Without a '#', find gives npos and substr keeps
  // everything.
  query = query.substr(0, query.find('#'));
  for (const auto& pair : text::Split(query, "&")) {
    size_t eq = pair.find('=');
    auto key = QueryUnescape(std::string_view(pair).substr(0, eq));
    // A key that cannot be decoded skips just its own pair. A matching key with a malformed value
    // does not end the search either: in "u=%zz&u=1" the second pair supplies "1".
    if (!key || *key != name) continue;
    if (eq == std::string::npos) return "";
    auto value = QueryUnescape(std::string_view(pair).substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

// A missing field and one of another type both read as "", so a single odd field does not cost the
// whole reply.
std::string JsonText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Brave's answer, or nothing when the call or its decoding fails.
std::optional<std::vector<SearchResult>> AskBrave(const Context& ctx, std::string_view query,
                                                  int count, const std::string& key,
                                                  const SearchEndpoints& ep) {
  std::string url = providers::TrimSlash(ep.brave) +
                    "/res/v1/web/search?count=" + std::to_string(count) +
                    "&q=" + QueryEscape(query);
  Json reply;
  if (!providers::DoJSON(ctx, "GET", url,
                         {{"Accept", "application/json"}, {"X-Subscription-Token", key}}, {},
                         &reply))
    return std::nullopt;
  try {
    std::vector<SearchResult> out;
    if (!reply.is_object()) return std::nullopt;
    auto web = reply.find("web");
    // A reply without hits is still an answer: it gives an empty list, not nullopt, so WebSearch
    // stops here instead of asking the next service.
    if (web == reply.end() || web->is_null()) return out;
    auto results = web->find("results");
    if (results == web->end() || results->is_null()) return out;
    // get_ref throws when `results` is not an array; the catch below turns that into nullopt.
    for (const auto& r : results->get_ref<const Json::array_t&>())
      out.push_back({StripTags(JsonText(r, "title")), JsonText(r, "url"),
                     StripTags(JsonText(r, "description"))});
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // a reply of another shape counts as a failure
  }
}

// Follows the same contract as AskBrave: nullopt means failure and lets WebSearch go on, an empty
// list means that nothing was found. The error itself is dropped in both.
std::optional<std::vector<SearchResult>> AskTavily(const Context& ctx, std::string_view query,
                                                   int count, const std::string& key,
                                                   const SearchEndpoints& ep) {
  Json body = {{"max_results", count}, {"query", query}};
  Json reply;
  if (!providers::DoJSON(ctx, "POST", providers::TrimSlash(ep.tavily) + "/search",
                         {{"Authorization", "Bearer " + key}}, providers::RequestBody::JSON(body),
                         &reply))
    return std::nullopt;
  try {
    std::vector<SearchResult> out;
    if (!reply.is_object()) return std::nullopt;
    auto results = reply.find("results");
    if (results == reply.end() || results->is_null()) return out;
    // Secrets are masked in the full content before OneLine gets it with its limit of 300;
    // shortening first could leave part of a key that is no longer recognised.
    for (const auto& r : results->get_ref<const Json::array_t&>())
      out.push_back({JsonText(r, "title"), JsonText(r, "url"),
                     text::OneLine(security::RedactSecrets(JsonText(r, "content")), 300)});
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The last service in the chain, so unlike the two above it returns its error to the caller. It
// reads an HTML page in two passes, first collecting the snippets and then the links, and pairs
// them by position.
ardun::Result<std::vector<SearchResult>> AskDuckDuckGo(const Context& ctx, std::string_view query,
                                                       size_t count, const WebOptions& opts) {
  PublicHTTPClient& client = opts.client ? *opts.client : SharedPublicHTTPClient();
  PublicRequest req;
  req.method = "POST";
  req.url = providers::TrimSlash(opts.endpoints.duckduckgo) + "/html/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"User-Agent", std::string(kUserAgent)}};
  req.body = "kl=wt-wt&q=" + QueryEscape(query);
  req.max_body = kSearchPageLimit;
  PublicResponse resp = TRY(client.Do(ctx, req));
  if (resp.status != 200) return Error("search failed: HTTP " + std::to_string(resp.status));

  const auto& p = P();
  std::vector<std::string> snippets;
  {
    re2::StringPiece in(resp.body);
    std::string s;
    while (RE2::FindAndConsume(&in, p.snippet, &s)) snippets.push_back(s);
  }
  const std::string& domain = opts.endpoints.duckduckgo_domain;
  std::vector<SearchResult> out;
  re2::StringPiece in(resp.body);
  std::string href, title;
  // j counts every matched link, including those skipped as advertisements, so the later links
  // keep their own snippets. FindAndConsume moves `in` past each match, and the loop ends at
  // `count` kept results or when no link is left.
  for (size_t j = 0; out.size() < count && RE2::FindAndConsume(&in, p.link, &href, &title); ++j) {
    // The href must be unescaped before its query is read: with "&amp;" left between parameters,
    // the next key would come out as "amp;uddg".
    std::string url = UnescapeHTML(href);
    // Result links can point to a redirect page that carries the real address in `uddg`,
    // percent-encoded: uddg=a%2Fb gives "a/b". The scheme is cut off first so that prefixing
    // "https:" does not double it. Without a usable `uddg` the link stays as it is.
    if (url.starts_with("//" + domain + "/l/") || url.find(domain + "/l/?") != std::string::npos) {
      std::string rest = url.starts_with("https:") ? url.substr(6) : url;
      if (std::string target = QueryParam("https:" + rest, "uddg"); !target.empty()) url = target;
    }
    // Tested after unwrapping, so a redirect whose target is the advertisement script is skipped
    // too.
    if (url.find(domain + "/y.js") != std::string::npos) continue;  // an advertisement
    out.push_back({StripTags(title), url, j < snippets.size() ? StripTags(snippets[j]) : ""});
  }
  return out;
}

// Named references: the common ones and the whole Latin-1 range.
const std::unordered_map<std::string_view, char32_t>& NamedEntities() {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string_view, char32_t>{
        {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},
        {"apos", '\''},     {"hellip", 0x2026}, {"mdash", 0x2014},  {"ndash", 0x2013},
        {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},
        {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"bull", 0x2022},   {"euro", 0x20AC},
        {"trade", 0x2122},  {"larr", 0x2190},   {"uarr", 0x2191},   {"rarr", 0x2192},
        {"darr", 0x2193},   {"harr", 0x2194},   {"minus", 0x2212},  {"thinsp", 0x2009},
        {"ensp", 0x2002},   {"emsp", 0x2003},   {"zwnj", 0x200C},   {"zwj", 0x200D},
        {"lrm", 0x200E},    {"rlm", 0x200F},    {"dagger", 0x2020}, {"Dagger", 0x2021},
        {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033},  {"lsaquo", 0x2039},
        {"rsaquo", 0x203A}, {"oline", 0x203E},  {"frasl", 0x2044},  {"le", 0x2264},
        {"ge", 0x2265},     {"ne", 0x2260},     {"infin", 0x221E},  {"asymp", 0x2248},
        {"OElig", 0x152},   {"oelig", 0x153},   {"Scaron", 0x160},  {"scaron", 0x161},
        {"Yuml", 0x178},    {"fnof", 0x192},    {"circ", 0x2C6},    {"tilde", 0x2DC},
        {"alpha", 0x3B1},   {"beta", 0x3B2},    {"gamma", 0x3B3},   {"delta", 0x3B4},
        {"theta", 0x3B8},   {"lambda", 0x3BB},  {"mu", 0x3BC},      {"pi", 0x3C0},
        {"sigma", 0x3C3},   {"Omega", 0x3A9},   {"hearts", 0x2665}, {"nbsp", 0xA0},
    };
    // The position in this array is the code point minus 0xA0, so the order must not change:
    // "copy" is at index 9 and gives 0xA9. "nbsp" is also in the table above; emplace leaves that
    // equal entry alone.
    static constexpr std::string_view kLatin1[96] = {
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
        "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
        "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
        "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
        "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
        "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
        "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
        "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
        "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
        "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
        "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
    };
    for (char32_t i = 0; i < 96; ++i) m->emplace(kLatin1[i], 0xA0 + i);
    return m;
  }();
  return *table;
}

// Looks for the words anywhere in the lower-cased type, so suffixes and parameters do not matter:
// "application/ld+json; charset=utf-8" counts as text. An empty type does not.
bool IsTextType(std::string_view type) {
  std::string t = text::AsciiLower(type);
  for (std::string_view word : {"text/", "json", "xml", "javascript", "html", "csv", "yaml"})
    if (t.find(word) != std::string::npos) return true;
  return false;
}

// True when the bytes cannot be shown as text: a zero byte, or invalid UTF-8
// other than a character cut at the end by the size limit.
bool LooksBinary(std::string_view body, bool cut) {
  if (body.find('\0') != std::string_view::npos) return true;
  if (utf8::Valid(body)) return false;
  if (!cut) return true;
  // A UTF-8 character has at most four bytes, so a cut leaves at most three bytes of an unfinished
  // one. If dropping one to three bytes makes the rest valid, the cut was the only problem.
  for (size_t back = 1; back <= 3 && back <= body.size(); ++back)
    if (utf8::Valid(body.substr(0, body.size() - back))) return false;
  return true;
}

}  // namespace

void to_json(Json& j, const SearchResult& r) {
  j = Json{{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}};
}

// Makes a single pass and never rescans what it wrote, so "&amp;lt;" becomes "&lt;" and not "<". A
// '&' that starts no known reference is copied as it stands, and the scan goes on with the byte
// after it.
std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      size_t start = j;
      uint32_t v = 0;
      while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j]))
                                  : std::isdigit(static_cast<unsigned char>(s[j])))) {
        // Once v is past 0x10FFFF it stops growing, so a long run of digits cannot wrap round to a
        // valid code point. The remaining digits are still consumed.
        if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint32_t>(HexValue(s[j]));
        ++j;
      }
      if (j == start) {  // "&#" without digits stays as it is
        out += s[i++];
        continue;
      }
      // The semicolon is optional for numeric references: "&#8217;" and "&#8217" both give U+2019.
      if (j < s.size() && s[j] == ';') ++j;
      // Zero, surrogates and values beyond Unicode have no valid UTF-8 form here and become the
      // replacement character U+FFFD.
      bool invalid = v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF);
      utf8::Append(out, invalid ? char32_t{0xFFFD} : static_cast<char32_t>(v));
      i = j;
      continue;
    }
    while (j < s.size() && j - i <= 32 && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
    // The scan above stops after 32 letters or digits, which bounds the work for each '&'. Lookup
    // is case-sensitive: "Eacute" and "eacute" are different characters.
    std::string_view name = s.substr(i + 1, j - i - 1);
    const auto& table = NamedEntities();
    auto it = table.find(name);
    bool terminated = j < s.size() && s[j] == ';';
    if (it != table.end() && terminated) {
      utf8::Append(out, it->second);
      i = j + 1;
      continue;
    }
    // The oldest references are also recognised without their semicolon,
    // directly followed by other text ("&amp", "&lt3").
    bool legacy = false;
    for (std::string_view old : {"quot", "amp", "lt", "gt"}) {
      if (name.starts_with(old)) {
        utf8::Append(out, table.at(old));
        // Skips the '&' and the matched name alone. For "&lt3" the name read is "lt3"; "<" is
        // written, and the "3" is copied as ordinary text in the next round.
        i += 1 + old.size();
        legacy = true;
        break;
      }
    }
    if (!legacy) out += s[i++];
  }
  return out;
}

// Tags go first and references are decoded afterwards. The other way round, "&lt;b&gt;" would turn
// into a tag and vanish instead of showing as "<b>". Trimming comes last, so blanks written as
// references at the edges go as well.
std::string StripTags(std::string_view markup) {
  std::string s(markup);
  RE2::GlobalReplace(&s, P().tag, "");
  return std::string(text::TrimSpace(UnescapeHTML(s)));
}

ardun::Result<std::vector<SearchResult>> WebSearch(const Context& ctx, std::string_view query,
                                                   int64_t count, const SearchKeys& keys,
                                                   const WebOptions& options) {
  // A count outside 1 to 15 is replaced by 6, not moved to the nearest bound: 15 stays 15, but 20
  // gives 6.
  int n = count >= 1 && count <= 15 ? static_cast<int>(count) : 6;
  // A service without a key is skipped, and one that fails hands over to the next. The optional is
  // tested, not the list in it, so an empty list ends the search.
  if (!keys.brave.empty())
    if (auto r = AskBrave(ctx, query, n, keys.brave, options.endpoints)) return *r;
  if (!keys.tavily.empty())
    if (auto r = AskTavily(ctx, query, n, keys.tavily, options.endpoints)) return *r;
  return AskDuckDuckGo(ctx, query, static_cast<size_t>(n), options);
}

ardun::Result<std::string> FetchText(const Context& ctx, std::string_view url, size_t max,
                                     PublicHTTPClient& client) {
  // The address is validated and its host checked before any request is built. TRY returns the
  // first error to the caller, so client.Do runs only when all three steps succeed.
  TRY(security::ValidateURL(url, false));
  std::string host = TRY(URLHost(url));
  TRY(client.CheckPublicHost(ctx, host));
  PublicRequest req;
  req.url = std::string(url);
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.max_body = kFetchBodyLimit;
  PublicResponse resp = TRY(client.Do(ctx, req));
  if (resp.status >= 400) return Error("HTTP " + std::to_string(resp.status));

  const auto& p = P();
  std::string s = std::move(resp.body);
  // Tags are stripped from HTML alone, so angle brackets in JSON or source text survive. A type
  // known as text is accepted without a look at the bytes; an unknown or missing one is accepted
  // when the body itself looks like text.
  if (text::AsciiLower(resp.content_type).find("html") != std::string::npos) {
    // Scripts and styles must go with their contents before StripTags, which would remove their
    // tags and leave the code as text. Block tags become line breaks next; the remaining inline
    // tags vanish, so "<b>a</b>b" reads "ab".
    RE2::GlobalReplace(&s, p.hidden, " ");
    RE2::GlobalReplace(&s, p.block, "\n");
    s = StripTags(s);
  } else if (!IsTextType(resp.content_type) && LooksBinary(s, resp.truncated)) {
    return Error("unsupported content type " +
                 (resp.content_type.empty() ? std::string("(none)") : resp.content_type) +
                 "; only text pages can be read");
  }
  RE2::GlobalReplace(&s, p.blanks, " ");
  // Blanks around line breaks would hide empty lines from the collapse below.
  RE2::GlobalReplace(&s, p.line_edges, "\n");
  // Three or more line breaks become two, which keeps one empty line between paragraphs. "a \n \n
  // \nb" is "a\n\n\nb" after the step above and ends as "a\n\nb".
  RE2::GlobalReplace(&s, p.breaks, "\n\n");
  // Masked before the cut, which could leave a piece of a key too short to be
  // recognised when the result is masked again on its way out. Only what can
  // survive the cut is masked, with room for a key that straddles it.
  constexpr size_t kRedactMargin = 16 << 10;
  if (s.size() > max + kRedactMargin) s = std::string(utf8::CutBytes(s, max + kRedactMargin));
  s = security::RedactSecrets(s);
  // The ellipsis marks a shortened text and comes on top of `max`.
  if (s.size() > max) s = std::string(utf8::CutBytes(s, max)) + "…";
  return std::string(text::TrimSpace(s));
}

std::vector<Tool> WebTools(const Env& env, const WebOptions& options) {
  std::vector<Tool> t;
  Tool search;
  search.name = "web.search";
  search.category = "web";
  search.risk = "low";
  search.description = "Search the web and return top results (title, url, snippet).";
  search.params = {{"query", "search query"}, {"limit", "max results (default 6)"}};
  // The handler copies the key function and the options, so it does not refer back to `env` or
  // `options` after WebTools returns. The explicit Outcome type is needed because TRY returns an
  // error where the last line returns a Result.
  search.handler = [keys = env.search_keys, options](const Context& ctx, const Args& a) -> Outcome {
    std::string query(text::TrimSpace(a.Str("query")));
    // The length is checked after trimming, so a query of blanks counts as empty and is rejected
    // before any service is asked.
    TRY(security::ValidateLength("query", query, 1, 400));
    // Keys are read on each call, so a key changed later takes effect without building the tools
    // again.
    SearchKeys k = keys ? keys() : SearchKeys{};
    // Args::Int also reads a limit sent as text, such as "5"; WebSearch then applies its own
    // range.
    auto results = TRY(WebSearch(ctx, query, a.Int("limit", 6), k, options));
    Result r;
    r.ok = true;
    if (results.empty()) r.output = "No results.";
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& x = results[i];
      r.output +=
          std::to_string(i + 1) + ". " + x.title + "\n   " + x.url + "\n   " + x.snippet + "\n";
    }
    // `data` carries the same hits as the numbered text, in structured form. With no hits it is an
    // empty array, not null, so it still appears in the serialised result.
    r.data = results;
    return r;
  };
  t.push_back(std::move(search));

  Tool fetch;
  fetch.name = "web.fetch";
  fetch.category = "web";
  fetch.risk = "low";
  fetch.description = "Fetch a public web page and return its readable text.";
  fetch.params = {{"url", "https URL"}};
  fetch.handler = [client = options.client](const Context& ctx, const Args& a) -> Outcome {
    // The shared client is looked up when the tool runs, not when it is built, and only if the
    // options name none.
    PublicHTTPClient& c = client ? *client : SharedPublicHTTPClient();
    std::string text = TRY(FetchText(ctx, a.Str("url"), kFetchTextLimit, c));
    Result r;
    r.ok = true;
    r.output = std::move(text);
    return r;
  };
  t.push_back(std::move(fetch));
  return t;
}

}  // namespace ardun::tools

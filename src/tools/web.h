// The web tools: "web.search" asks Brave Search, then Tavily (each only with
// its key) and falls back to DuckDuckGo's HTML results page; "web.fetch"
// downloads one public page through the guarded public client and turns it
// into readable text.
//
// Brave and Tavily are fixed vendor services reached through the shared HTTP
// layer; everything whose address a model or a page chose goes through
// `PublicHTTPClient`. All functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/builtins.h"
#include "tools/public_http.h"
#include "tools/tool.h"

namespace ardun::tools {

// One search hit. JSON: title, url, snippet.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};
void to_json(Json& j, const SearchResult& r);

// Where the search services live (scheme, host and optional port; the paths
// are fixed). Defaults are the vendors' public addresses.
struct WebOptions {
  SearchEndpoints endpoints;
  // The guarded client; null means SharedPublicHTTPClient(). Must outlive the tools.
  PublicHTTPClient* client = nullptr;
};

inline constexpr size_t kSearchPageLimit = 2u << 20;  // bytes of the results page read
inline constexpr size_t kFetchBodyLimit = 4u << 20;   // bytes of a fetched page read
inline constexpr size_t kFetchTextLimit = 60000;      // bytes of text "web.fetch" keeps

// Up to `count` results (6 when `count` is not 1 to 15): from Brave when
// `brave_key` is set and Brave answers, else from Tavily likewise, else from
// DuckDuckGo, whose failure is the error ("search failed: HTTP %d" for a
// status other than 200). Failures of Brave and Tavily are dropped silently.
ardun::Result<std::vector<SearchResult>> WebSearch(const Context& ctx, std::string_view query,
                                                   int64_t count, const SearchKeys& keys,
                                                   const WebOptions& options);

// The readable text of a public page, at most `max` bytes followed by "…"
// when longer. HTML loses scripts, styles, inline SVG and the head, keeps
// block elements on lines of their own and has its entities decoded; other
// text is kept as sent. Refusals: "invalid_url" (not http(s), malformed),
// "ssrf" (a local or private address, also after a redirect), "HTTP %d" for a
// status of 400 or above, and a reply that is not text.
ardun::Result<std::string> FetchText(const Context& ctx, std::string_view url, size_t max,
                                     PublicHTTPClient& client);

// Markup without its tags, with character references decoded, trimmed.
std::string StripTags(std::string_view markup);

// Decodes HTML character references: numeric ones and the common named ones.
std::string UnescapeHTML(std::string_view text);

// The "web.search" and "web.fetch" tools in registration order.
std::vector<Tool> WebTools(const Env& env, const WebOptions& options = {});

}  // namespace ardun::tools

// Fake web services on 127.0.0.1 for the web tools:
//  - the Brave Search web-search API (GET /res/v1/web/search, key in
//    "X-Subscription-Token"), the Tavily search API (POST /search, "Bearer"
//    key) and a DuckDuckGo-style HTML results page (POST /html/), all on one
//    server, each answering from hits the test sets;
//  - pages for fetching (AddFetchPages).
// Setters may be called at any time; the next request sees the new value.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"

namespace ardun::fakes {

struct SearchHit {
  std::string title;  // may hold markup and entities
  std::string url;
  std::string snippet;
};

class FakeSearchServices {
 public:
  FakeSearchServices();
  bool Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  // "http://127.0.0.1:PORT": the base address of all three services.
  std::string URL() const { return server_.URL(); }
  FakeServer& server() { return server_; }

  // The key each API accepts; any other key gets the vendor's refusal.
  void SetBraveKey(std::string key);
  void SetTavilyKey(std::string key);
  void SetBraveHits(std::vector<SearchHit> hits);
  void SetTavilyHits(std::vector<SearchHit> hits);
  // The results page: hits as redirect links ("//duckduckgo.com/l/?uddg=…"),
  // preceded by one advertisement when `with_ad`; `status` other than 200
  // answers an error page instead.
  void SetDuckHits(std::vector<SearchHit> hits, bool with_ad = true, int status = 200);

 private:
  FakeServer server_;
  mutable std::mutex mu_;  // guards the fields below
  std::string brave_key_ = "brave-key", tavily_key_ = "tavily-key";
  std::vector<SearchHit> brave_, tavily_, duck_;
  bool duck_ad_ = true;
  int duck_status_ = 200;
};

// The HTML of a DuckDuckGo-style results page for `hits`.
std::string DuckResultsPage(const std::vector<SearchHit>& hits, bool with_ad);

// Adds pages to fetch to `server`:
//  /article.html  HTML with head, script, style, inline SVG, entities and paragraphs
//  /hop/N         a chain of redirects: /hop/N → /hop/N-1 … /hop/0 answers "arrived"
//  /huge.txt      100,000 bytes of plain text ("0123456789" repeated)
//  /huge.bin      8 MiB of text, more than any body limit
//  /image.png     a small PNG image
//  /data.json     a JSON document with markup inside its strings
//  /missing       404
//  /to?url=U      a 302 redirect to U
void AddFetchPages(FakeServer& server);

}  // namespace ardun::fakes

/*
 * Answers search requests with canned hits in three vendors' reply shapes and serves fixed pages
 * for fetch tests. The constructor registers one handler per search route, and the setters feed
 * them: a handler holds mu_ while it checks the key or status, cuts the hit list and builds the
 * reply, so a setter on the test's thread takes effect between two requests, not within one.
 * DuckResultsPage and AddFetchPages keep no state, and AddFetchPages works on whatever server it
 * is given.
 */
#include "search_fakes.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace ardun::fakes {
namespace {

using nlohmann::ordered_json;

// Percent-encodes everything outside the unreserved URL characters, so that a whole URL can travel
// as one query parameter. Each other byte becomes three characters: '/' is 0x2F, high half 2 and
// low half 15, giving "%2F".
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a UTF-8 byte such as 0xC3 would be negative as a signed char, which
  // std::isalnum does not accept and which would index kHex out of range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The handlers capture `this` and read the fields at request time, so they can be registered
// before any hits are set, and the object has to outlive the serving.
FakeSearchServices::FakeSearchServices() {
  server_.Handle("GET", "/res/v1/web/search", [this](const Request& req) {
    std::lock_guard l(mu_);
    if (req.Header("X-Subscription-Token") != brave_key_) {
      return Reply::JSON(R"({"type":"ErrorResponse","error":{"id":"e1","status":422,)"
                         R"("code":"SUBSCRIPTION_TOKEN_INVALID",)"
                         R"("detail":"The provided subscription token is invalid."}})",
                         422);
    }
    // Without "count" up to 20 hits go out. The loop stops at the smaller of the limit and the
    // stored hits: three hits with count=2 give two results, with count=10 all three.
    size_t count = 20;
    if (auto it = req.query.find("count"); it != req.query.end()) count = std::stoul(it->second);
    ordered_json results = ordered_json::array();
    for (size_t i = 0; i < brave_.size() && i < count; ++i)
      results.push_back({{"title", brave_[i].title},
                         {"url", brave_[i].url},
                         {"description", brave_[i].snippet},
                         {"language", "en"}});
    ordered_json reply = {{"type", "search"},
                          {"query", {{"original", req.query.count("q") ? req.query.at("q") : ""}}},
                          {"web", {{"type", "search"}, {"results", results}}}};
    return Reply::JSON(reply.dump());
  });
  server_.Handle("POST", "/search", [this](const Request& req) {
    std::lock_guard l(mu_);
    if (req.Header("Authorization") != "Bearer " + tavily_key_)
      return Reply::JSON(R"({"detail":{"error":"Unauthorized: missing or invalid API key."}})",
                         401);
    // With exceptions turned off, a malformed body parses to a discarded value that is not an
    // object. Such a request is still answered, with the default limit of 5 and an empty query.
    auto body = ordered_json::parse(req.body, nullptr, false);
    size_t count =
        body.is_object() && body.contains("max_results") ? body["max_results"].get<size_t>() : 5;
    ordered_json results = ordered_json::array();
    for (size_t i = 0; i < tavily_.size() && i < count; ++i)
      results.push_back({{"title", tavily_[i].title},
                         {"url", tavily_[i].url},
                         {"content", tavily_[i].snippet},
                         {"score", 0.9}});
    ordered_json reply = {{"query", body.is_object() ? body.value("query", "") : ""},
                          {"results", results},
                          {"response_time", 0.5}};
    return Reply::JSON(reply.dump());
  });
  // The request is ignored: the stored hits come back whatever was searched for.
  server_.Handle("POST", "/html/", [this](const Request&) {
    std::lock_guard l(mu_);
    if (duck_status_ != 200) {
      Reply r = Reply::Text("<html><body>rate limited</body></html>", duck_status_);
      r.content_type = "text/html";
      return r;
    }
    // DuckResultsPage takes no lock itself; it reads duck_ here under the lock this handler
    // already holds.
    Reply r = Reply::Text(DuckResultsPage(duck_, duck_ad_));
    r.content_type = "text/html; charset=UTF-8";
    return r;
  });
}

void FakeSearchServices::SetBraveKey(std::string key) {
  std::lock_guard l(mu_);
  brave_key_ = std::move(key);
}
void FakeSearchServices::SetTavilyKey(std::string key) {
  std::lock_guard l(mu_);
  tavily_key_ = std::move(key);
}
void FakeSearchServices::SetBraveHits(std::vector<SearchHit> hits) {
  std::lock_guard l(mu_);
  brave_ = std::move(hits);
}
void FakeSearchServices::SetTavilyHits(std::vector<SearchHit> hits) {
  std::lock_guard l(mu_);
  tavily_ = std::move(hits);
}
// All three values change under one lock, so no request sees new hits combined with the old status
// or advertisement flag.
void FakeSearchServices::SetDuckHits(std::vector<SearchHit> hits, bool with_ad, int status) {
  std::lock_guard l(mu_);
  duck_ = std::move(hits);
  duck_ad_ = with_ad;
  duck_status_ = status;
}

// Titles and snippets are pasted in unescaped, so markup and entities in a hit reach the client as
// they are. A hit that needs a literal '<' must carry it as an entity already.
std::string DuckResultsPage(const std::vector<SearchHit>& hits, bool with_ad) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>results at DuckDuckGo</title></head><body>\n"
      "<div class=\"serp__results\"><div id=\"links\" class=\"results\">\n";
  // Appends one result block to `page`. The title and the snippet are both links with the same
  // href, so a parser that collects every link meets each target twice.
  auto result = [&](std::string_view href, std::string_view title, std::string_view snippet) {
    page +=
        "<div class=\"result results_links results_links_deep web-result \">\n"
        " <div class=\"links_main links_deep result__body\">\n"
        "  <h2 class=\"result__title\">\n"
        "   <a rel=\"nofollow\" class=\"result__a\" href=\"";
    page += href;
    page += "\">";
    page += title;
    page += "</a>\n  </h2>\n  <a class=\"result__snippet\" href=\"";
    page += href;
    page += "\">";
    page += snippet;
    page += "</a>\n </div>\n</div>\n";
  };
  // The advertisement has the same markup as a hit and comes first; its href, which is no
  // "/l/?uddg=" redirect, tells the two apart.
  if (with_ad)
    result("https://duckduckgo.com/y.js?ad_domain=shop.example&amp;ad_provider=bing&amp;u3=x",
           "Buy <b>now</b>", "Sponsored result");
  // Escaping keeps the target's own '?' and '&' from being read as part of the redirect link:
  // "a/b?c=1&d" becomes "a%2Fb%3Fc%3D1%26d". The "&amp;" after it is a plain '&' once the HTML is
  // decoded, so the target ends there.
  for (const auto& h : hits)
    result("//duckduckgo.com/l/?uddg=" + Escape(h.url) + "&amp;rut=5f3a", h.title, h.snippet);
  page += "</div></div></body></html>\n";
  return page;
}

void AddFetchPages(FakeServer& server) {
  server.Handle("GET", "/article.html", [](const Request&) {
    // The page mixes text to keep with text to drop (style, script, noscript, svg), runs of blanks
    // and empty blocks, and named, decimal and hexadecimal character references, the last one
    // beyond the Basic Multilingual Plane.
    Reply r = Reply::Text(
        "<!DOCTYPE html>\n<html>\n<head><title>Head title</title>\n"
        "<style>body { color: red; }</style></head>\n"
        "<body>\n<header>Site nav</header>\n<script type=\"text/javascript\">var secret = 'script "
        "text';</script>\n"
        "<noscript>enable scripts</noscript>\n"
        "<h1>Fish &amp; Chips</h1>\n"
        "<p>First    paragraph\twith   blanks.</p>\n\n\n\n"
        "<div>  Second &lt;para&gt; &eacute;t&eacute; &#8364;5 &#x1F600;</div>\n"
        "<svg width=\"10\"><text>svg text</text></svg>\n"
        "<ul><li>one</li><li>two</li></ul>\n"
        "<p></p><p></p><p></p><br><br><br>\n"
        "<p>Last <b>bold</b> line</p>\n"
        "</body></html>\n");
    r.content_type = "text/html; charset=utf-8";
    return r;
  });
  server.Handle("GET", "/hop/*", [](const Request& req) {
    // "/hop/" is five characters long, so "/hop/3" gives 3 and redirects to "/hop/2". The number
    // equals the redirects a client must follow before it gets the text.
    int n = std::stoi(req.path.substr(5));
    if (n <= 0) return Reply::Text("arrived");
    return Reply::Redirect("/hop/" + std::to_string(n - 1));
  });
  server.Handle("GET", "/to", [](const Request& req) {
    auto it = req.query.find("url");
    // Without a "url" parameter the redirect goes to "/".
    return Reply::Redirect(it == req.query.end() ? "/" : it->second);
  });
  server.Handle("GET", "/huge.txt", [](const Request&) {
    std::string body;
    // The size is a multiple of the ten bytes added per turn, so the loop ends at exactly 100,000.
    body.reserve(100000);
    while (body.size() < 100000) body += "0123456789";
    return Reply::Text(std::move(body));
  });
  server.Handle("GET", "/huge.bin", [](const Request&) {
    // 8 shifted left by 20 bits is 8 * 1,048,576 = 8,388,608 bytes.
    std::string body(8u << 20, 'x');
    return Reply::Text(std::move(body));
  });
  server.Handle("GET", "/image.png", [](const Request&) {
    static const unsigned char kPNG[] = {
        0x89, 'P',  'N',  'G',  0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 'I',  'H',
        'D',  'R',  0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0a, 'I',  'D',  'A',  'T',  0x78,
        0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
        0x00, 0x00, 0x00, 'I',  'E',  'N',  'D',  0xae, 0x42, 0x60, 0x82};
    Reply r;
    r.content_type = "image/png";
    // The length is passed explicitly because the image holds zero bytes: read as a C string it
    // would end after the first eight.
    r.body.assign(reinterpret_cast<const char*>(kPNG), sizeof kPNG);
    return r;
  });
  server.Handle("GET", "/data.json",
                [](const Request&) { return Reply::JSON(R"({"html":"<b>kept</b>","n":1})"); });
  server.Handle("GET", "/missing", [](const Request&) { return Reply::Text("not here", 404); });
}

}  // namespace ardun::fakes

/*
 * Tests the web tools from the bottom up: first the functions that judge addresses, redirects and
 * markup, then the search and fetch paths against a fake server on this machine. The fixture
 * points the three search endpoints at that server, lets its client reach loopback and hands over
 * the keys through a callback, so a test picks the engine by setting keys_ before a call. Tests
 * read the requests the server recorded as well as the results, which is how they show that a
 * service was not asked. Where the refusal of loopback itself is under test, a separate client
 * without the hook is used.
 */
#include "tools/web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search_fakes.h"

namespace ardun::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(BlockedIPTest, RefusesLocalPrivateAndReservedAddresses) {
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"", true},
      {"not-an-ip", true},
      {"1.2.3", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"224.0.0.1", true},
      {"239.1.2.3", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"192.0.0.1", true},
      {"192.0.0.255", true},
      {"192.0.1.1", false},
      {"191.255.255.255", false},
      {"192.0.2.10", true},
      {"192.88.99.1", true},
      {"198.51.100.7", true},
      {"203.0.113.200", true},
      {"203.0.114.1", false},
      {"fec0::1", true},
      {"feff:ffff::1", true},
      {"64:ff9b:1::a00:1", true},
      {"100::1", true},
      {"100:0:0:1::1", false},
      {"2001:db8::1", true},
      {"3fff:fff::1", true},
      {"3fff:1000::1", false},
      {"::ffff:192.0.0.8", true},
      {"2002:c000:0001::1", true},  // 6to4 of 192.0.0.1
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::", true},
      {"::1", true},
      {"[::1]", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"ff02::1", true},
      {"ff01::1", true},
      {"ff0e::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"64:ff9b::a9fe:a9fe", true},  // NAT64 of 169.254.169.254
      {"64:ff9b::808:808", false},   // NAT64 of 8.8.8.8
      {"2002:7f00:1::", true},       // 6to4 of 127.0.0.1
      {"2002:c0a8:101::1", true},    // 6to4 of 192.168.1.1
      {"2002:808:808::1", false},    // 6to4 of 8.8.8.8
      {"2001:4860:4860::8888", false},
      {"fe80::1%eth0", true},
  };
  // The rows share this one line, so the streamed address is what tells which of them failed.
  for (const auto& c : cases) EXPECT_EQ(BlockedIP(c.address), c.blocked) << c.address;
}

TEST(PublicHostTest, RefusesLocalNamesAndAddressesWithoutResolvingThem) {
  PublicHTTPClient client;
  Context ctx = Context::Background();
  // Hosts come as they stand in a URL: in mixed case, with a port, and with brackets around IPv6.
  // The check has to see through each of these to the name or address.
  for (const char* host : {"localhost", "LocalHost:8080", "127.0.0.1", "127.0.0.1:443", "[::1]:80",
                           "10.1.2.3", "169.254.169.254", "100.64.0.1", "[::ffff:192.168.0.1]"}) {
    Status s = client.CheckPublicHost(ctx, host);
    // The fatal form ends the test here, so error() below is not asked of a status that succeeded.
    ASSERT_FALSE(s) << host;
    EXPECT_EQ(s.error().message(),
              "security: ssrf: local or private network addresses are blocked");
  }
  // Public literals pass on the same client, which shows that the refusals above do not come from
  // refusing address literals as such.
  EXPECT_TRUE(client.CheckPublicHost(ctx, "93.184.216.34:443"));
  EXPECT_TRUE(client.CheckPublicHost(ctx, "[2001:4860:4860::8888]"));
  // The test hook opens loopback only.
  client.AllowLoopbackForTests();
  // The hook changes this client for good, so these lines must come after the loopback refusals
  // above. Even then the name "localhost" stays refused; just the literal loopback addresses open
  // up.
  EXPECT_TRUE(client.CheckPublicHost(ctx, "127.0.0.1:8080"));
  EXPECT_TRUE(client.CheckPublicHost(ctx, "[::1]"));
  EXPECT_FALSE(client.CheckPublicHost(ctx, "10.1.2.3"));
  EXPECT_FALSE(client.CheckPublicHost(ctx, "localhost"));
}

// The scheme is judged at each step: http may go up to https, https may not go down to http, and
// other schemes are refused from either. The scheme of the target is compared without regard to
// case, as the HTTPS row shows.
TEST(RedirectPolicyTest, FollowsFourRedirectsWithinHTTPAndNeverDownToHTTP) {
  struct Case {
    const char* first;
    // Requests already sent, the first one included. With 4 made, the next request is the fourth
    // redirect and is followed; with 5 made it would be the fifth and is refused.
    size_t made;
    const char* next;
    const char* error;  // "" when followed
  } cases[] = {
      {"https", 1, "https://a.example/x", ""},
      {"https", 4, "https://a.example/x", ""},
      {"https", 5, "https://a.example/x", "too many redirects"},
      {"https", 1, "http://a.example/x", "refusing https→http redirect"},
      {"https", 2, "HTTPS://a.example/x", ""},
      {"http", 1, "https://a.example/x", ""},
      {"http", 1, "http://a.example/x", ""},
      {"http", 1, "ftp://a.example/x", "unsupported redirect scheme"},
      {"https", 1, "javascript:alert(1)", "unsupported redirect scheme"},
      {"https", 1, "file:///etc/passwd", "unsupported redirect scheme"},
  };
  for (const auto& c : cases) {
    Status s = CheckRedirect(c.first, c.made, c.next);
    if (*c.error == '\0') {
      // The streamed operands are evaluated just when the expectation fails, so error() is not
      // touched on a success.
      EXPECT_TRUE(s) << c.next << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.next;
      EXPECT_EQ(s.error().message(), c.error) << c.next;
    }
  }
}

// Tags must go before references are decoded: "&lt;tag&gt;" comes out as "<tag>", which the other
// order would delete as markup. Unknown or malformed references stay as written, while a known
// name works without its semicolon. Numbers that name no valid character become U+FFFD: 0, the
// surrogate D800, and 1114112, which is one past the last code point 10FFFF.
TEST(StripTagsTest, RemovesTagsAndDecodesReferences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  <b>Fish</b> &amp; <i>Chips</i>  ", "Fish & Chips"},
      {"&lt;tag&gt; &quot;q&quot; &#39;s&#39; &apos;", "<tag> \"q\" 's' '"},
      {"caf&eacute; &euro;5 &#8364; &#x20AC; &#X1F600;", "café €5 € € 😀"},
      {"&nbsp;a&hellip;", "a…"},  // a no-break space is white space at the ends
      {"AT&T &unknown; & &#; &#xZZ;", "AT&T &unknown; & &#; &#xZZ;"},
      {"&amp &lt3", "& <3"},
      {"&#0; &#xD800; &#1114112;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"<b class=\"\xff\">caf\xe9</b>", "caf\xe9"},  // not UTF-8: tags go all the same
  };
  for (const auto& c : cases) EXPECT_EQ(StripTags(c.in), c.out) << c.in;
}

// One fake server for the three search services and the pages to fetch, and a
// public client that may reach it.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::AddFetchPages(svc_.server());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(svc_.Start());
    // The fake server is reached through a loopback address, which the client would otherwise
    // refuse with "ssrf".
    client_.AllowLoopbackForTests();
    opts_.endpoints.brave = svc_.URL();
    // The extra slash is deliberate input: the tests still expect the request at "/search", so
    // joining the endpoint and the path must not double it.
    opts_.endpoints.tavily = svc_.URL() + "/";
    opts_.endpoints.duckduckgo = svc_.URL();
    opts_.client = &client_;
    // The callback reads keys_ when it is called, so a test can change the keys after the tools
    // below have been built.
    env_.search_keys = [this] { return keys_; };
    for (auto& t : WebTools(env_, opts_)) tools_[t.name] = t;
    // Titles and snippets carry tags and references so that their removal shows in the results.
    // The hosts differ by service (b1, t1, d1), so the first URL tells which engine answered.
    svc_.SetBraveHits({{"<b>Brave</b> one", "https://b1.example/", "first &amp; best"},
                       {"Brave two", "https://b2.example/", "second"}});
    svc_.SetTavilyHits(
        {{"Tavily <one>", "https://t1.example/", std::string(400, 'x') + "\n\nend"}});
    svc_.SetDuckHits(
        {{"Duck &amp; <b>one</b>", "https://d1.example/a?x=1&y=2", "snippet <b>one</b>"},
         {"Duck two", "https://d2.example/", "snippet two"}});
  }

  // Calls the handler directly, without a deadline. An unknown tool name makes at() throw, which
  // fails the test.
  Outcome Run(const std::string& tool, Json args) {
    return tools_.at(tool).handler(Context::Background(), Args(std::move(args)));
  }
  // Counts since the last ClearRequests(), so a test that loops over cases must clear between
  // them.
  size_t Hits(std::string_view path) { return svc_.server().RequestsTo(path).size(); }

  fakes::FakeSearchServices svc_;
  PublicHTTPClient client_;
  WebOptions opts_;
  SearchKeys keys_;
  Env env_;
  // Declared last and therefore destroyed first, which keeps the rule that the client outlives the
  // tools holding a pointer to it.
  std::map<std::string, Tool> tools_;
};

// An empty key skips a service without a request, while a wrong key costs one request before the
// next service is tried. With "wrong" and "tavily-key" the counts are 1, 1, 0: Brave refuses,
// Tavily answers and DuckDuckGo is not reached.
TEST_F(WebTest, SearchChoosesTheEngineByKeysAndFallsBackQuietly) {
  struct Case {
    std::string brave, tavily;
    std::string first_url;
    size_t brave_calls, tavily_calls, duck_calls;
  } cases[] = {
      {"brave-key", "tavily-key", "https://b1.example/", 1, 0, 0},
      {"wrong", "tavily-key", "https://t1.example/", 1, 1, 0},
      {"wrong", "wrong", "https://d1.example/a?x=1&y=2", 1, 1, 1},
      {"", "tavily-key", "https://t1.example/", 0, 1, 0},
      {"", "", "https://d1.example/a?x=1&y=2", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brave + "/" + c.tavily);
    // Without this the counts of earlier cases would add up and the exact comparisons below would
    // fail from the second case on.
    svc_.server().ClearRequests();
    keys_ = {c.brave, c.tavily};
    Outcome o = Run("web.search", {{"query", "fish and chips"}});
    ASSERT_FALSE(o.failed()) << o.error->message();
    EXPECT_EQ(o.result.data[0]["url"], c.first_url);
    EXPECT_EQ(Hits("/res/v1/web/search"), c.brave_calls);
    EXPECT_EQ(Hits("/search"), c.tavily_calls);
    EXPECT_EQ(Hits("/html/"), c.duck_calls);
  }
}

// Compares whole targets and bodies as text, so parameter order and escaping are pinned too.
// Setting one key at a time steers the call to one service, and as their paths differ, the log
// needs no clearing between the three parts.
TEST_F(WebTest, SearchSendsTheServicesTheirWireFormats) {
  keys_ = {"brave-key", ""};
  ASSERT_FALSE(Run("web.search", {{"query", "  fish & chips/ü  "}, {"limit", 3}}).failed());
  auto brave = svc_.server().RequestsTo("/res/v1/web/search");
  ASSERT_EQ(brave.size(), 1u);
  // The query is trimmed before it is encoded: the outer blanks are gone, inner ones become "+",
  // "&" and "/" become %26 and %2F, and "ü" is sent as its two UTF-8 bytes %C3%BC.
  EXPECT_EQ(brave[0].target, "/res/v1/web/search?count=3&q=fish+%26+chips%2F%C3%BC");
  EXPECT_EQ(brave[0].Header("Accept"), "application/json");
  EXPECT_EQ(brave[0].Header("X-Subscription-Token"), "brave-key");

  keys_ = {"", "tavily-key"};
  ASSERT_FALSE(Run("web.search", {{"query", "fish"}, {"limit", 2}}).failed());
  auto tavily = svc_.server().RequestsTo("/search");
  ASSERT_EQ(tavily.size(), 1u);
  EXPECT_EQ(tavily[0].body, R"({"max_results":2,"query":"fish"})");
  EXPECT_EQ(tavily[0].Header("Authorization"), "Bearer tavily-key");

  keys_ = {};
  ASSERT_FALSE(Run("web.search", {{"query", "fish & chips"}}).failed());
  auto duck = svc_.server().RequestsTo("/html/");
  ASSERT_EQ(duck.size(), 1u);
  EXPECT_EQ(duck[0].body, "kl=wt-wt&q=fish+%26+chips");
  EXPECT_EQ(duck[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(duck[0].Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) ArdunAI/1.0");
}

// Models send numbers in odd forms. The string "4" is read as 4 and 7.9 is cut to 7, while "many"
// and values beyond the ends 1 and 15 fall back to the default instead of failing the call or
// being clamped.
TEST_F(WebTest, SearchLimitOutsideOneToFifteenMeansSix) {
  keys_ = {"brave-key", ""};
  struct Case {
    Json limit;
    std::string count;
  } cases[] = {{nullptr, "6"}, {0, "6"}, {16, "6"},  {-3, "6"}, {"many", "6"},
               {15, "15"},     {1, "1"}, {"4", "4"}, {7.9, "7"}};
  for (const auto& c : cases) {
    svc_.server().ClearRequests();
    Json args = {{"query", "q"}};
    // A null limit in the table stands for leaving the argument out, not for sending a JSON null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    ASSERT_FALSE(Run("web.search", args).failed());
    auto req = svc_.server().RequestsTo("/res/v1/web/search");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].query["count"], c.count) << c.limit.dump();
  }
}

TEST_F(WebTest, SearchShapesEachServicesResults) {
  keys_ = {"brave-key", ""};
  Outcome o = Run("web.search", {{"query", "q"}});
  ASSERT_FALSE(o.failed());
  // The text output numbers the hits from 1 and indents the URL and snippet by three blanks, with
  // tags stripped and "&amp;" decoded.
  EXPECT_EQ(o.result.output,
            "1. Brave one\n   https://b1.example/\n   first & best\n"
            "2. Brave two\n   https://b2.example/\n   second\n");
  // Comparing the dumped text rather than the fields also fixes the order of the keys.
  EXPECT_EQ(o.result.data[0].dump(),
            R"({"title":"Brave one","url":"https://b1.example/","snippet":"first & best"})");

  keys_ = {"", "tavily-key"};
  o = Run("web.search", {{"query", "q"}});
  ASSERT_FALSE(o.failed());
  EXPECT_EQ(o.result.data[0]["title"], "Tavily <one>");  // sent as plain text, kept
  // The service sent 400 x's and a tail. The snippet is cut after 300 and marked with an ellipsis,
  // so nothing of the tail shows.
  EXPECT_EQ(o.result.data[0]["snippet"], std::string(300, 'x') + "…");

  keys_ = {};
  o = Run("web.search", {{"query", "q"}});
  ASSERT_FALSE(o.failed());
  // The advertisement is skipped, but its snippet still takes its place.
  ASSERT_EQ(o.result.data.size(), 2u);
  EXPECT_EQ(
      o.result.data[0].dump(),
      R"({"title":"Duck & one","url":"https://d1.example/a?x=1&y=2","snippet":"snippet one"})");
  EXPECT_EQ(o.result.data[1]["url"], "https://d2.example/");

  svc_.SetDuckHits({{"a", "https://a.example/", ""},
                    {"b", "https://b.example/", ""},
                    {"c", "https://c.example/", ""}},
                   false);
  // Three hits are on the page and the limit keeps two of them.
  o = Run("web.search", {{"query", "q"}, {"limit", 2}});
  EXPECT_EQ(o.result.data.size(), 2u);
}

TEST_F(WebTest, SearchAnswersNoResultsAndReportsTheLastServicesFailure) {
  keys_ = {"brave-key", "tavily-key"};
  // An empty list is still an answer from Brave. The search ends there with "No results." and does
  // not fall through, although a Tavily key is set.
  svc_.SetBraveHits({});
  Outcome o = Run("web.search", {{"query", "q"}});
  ASSERT_FALSE(o.failed());
  EXPECT_EQ(o.result.output, "No results.");
  EXPECT_EQ(Hits("/search"), 0u);
  EXPECT_EQ(Hits("/html/"), 0u);

  keys_ = {};
  // 202 is a success code in HTTP but not a results page, so anything other than 200 has to
  // surface as a failure. Without keys there is no other service to hide it.
  svc_.SetDuckHits({}, false, 202);
  o = Run("web.search", {{"query", "q"}});
  ASSERT_TRUE(o.failed());
  EXPECT_EQ(o.error->message(), "search failed: HTTP 202");

  // Both ends of the length check: blanks that are empty once trimmed, and 401 characters. Just
  // the word "query" is expected, so the message can be reworded freely.
  for (const std::string& q : {std::string("   "), std::string(401, 'q')}) {
    o = Run("web.search", {{"query", q}});
    ASSERT_TRUE(o.failed());
    EXPECT_THAT(o.error->message(), HasSubstr("query"));
  }
}

TEST_F(WebTest, SearchPageIsNeverFetchedFromAPrivateAddress) {
  PublicHTTPClient strict;
  WebOptions opts = opts_;
  // Works on a copy of the options, so the tools of the fixture keep their own client.
  opts.client = &strict;
  auto r = WebSearch(Context::Background(), "q", 6, {}, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "ssrf");
  // The error code alone would not prove that nothing was sent; the server's log does.
  EXPECT_EQ(Hits("/html/"), 0u);
}

TEST_F(WebTest, FetchTurnsHTMLIntoReadableText) {
  Outcome o = Run("web.fetch", {{"url", svc_.URL() + "/article.html"}});
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_TRUE(o.result.ok);
  // Blocks are parted by one blank line and runs of blanks inside them collapse. The literal
  // "<para>" survives because references are decoded after the tags are gone.
  EXPECT_EQ(o.result.output,
            "Site nav\n\nFish & Chips\n\nFirst paragraph with blanks.\n\nSecond <para> été €5 😀\n\n"
            "one\n\ntwo\n\nLast bold line");
  EXPECT_EQ(svc_.server().RequestsTo("/article.html")[0].Header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) ArdunAI/1.0");
}

// JSON is a text type and passes unchanged, with the tags inside its strings kept. The row for
// /huge.txt has neither text nor error: the loop just checks that it succeeds, and its size is
// examined below.
TEST_F(WebTest, FetchCapsSizeAndType) {
  struct Case {
    std::string path;
    std::string want;   // exact text, when `error` is empty
    std::string error;  // expected error text
  } cases[] = {
      {"/huge.txt", "", ""},
      {"/data.json", R"({"html":"<b>kept</b>","n":1})", ""},
      {"/image.png", "", "unsupported content type image/png; only text pages can be read"},
      {"/missing", "", "HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = FetchText(Context::Background(), svc_.URL() + c.path, kFetchTextLimit, client_);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (!c.want.empty()) {
      EXPECT_EQ(*r, c.want);
    }
  }
  auto huge = FetchText(Context::Background(), svc_.URL() + "/huge.txt", kFetchTextLimit, client_);
  ASSERT_TRUE(huge);
  // The limit covers the text alone and the mark comes on top: 60000 bytes plus 3 for "…" in
  // UTF-8, 60003 in all.
  EXPECT_EQ(huge->size(), kFetchTextLimit + std::string_view("…").size());
  EXPECT_TRUE(huge->starts_with("0123456789"));
  // The page repeats ten digits and 60000 is a multiple of ten, so an exact cut ends on 9.
  EXPECT_TRUE(huge->ends_with("9…"));

  // A body past the read limit is cut while downloading.
  PublicRequest req;
  req.url = svc_.URL() + "/huge.bin";
  req.max_body = kFetchBodyLimit;
  // Asks the client directly, as FetchText would shorten the text to its own limit and hide where
  // the download stopped. Reaching max_body is reported through `truncated`, not as an error.
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), kFetchBodyLimit);
  EXPECT_TRUE(resp->truncated);
}

TEST_F(WebTest, FetchFollowsFourRedirectsAndRefusesBadOnes) {
  auto fetch = [&](const std::string& url) {
    return FetchText(Context::Background(), url, kFetchTextLimit, client_);
  };
  // Four redirects make five requests, the most that is allowed.
  auto r = fetch(svc_.URL() + "/hop/4");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "arrived");

  // The fetch above did reach /hop/0, so the log must be emptied before its absence can be
  // checked.
  svc_.server().ClearRequests();
  r = fetch(svc_.URL() + "/hop/5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many redirects");
  EXPECT_EQ(svc_.server().RequestsTo("/hop/0").size(), 0u);

  // The first request goes to an allowed address, so these refusals come from checking the
  // redirect target again. The ftp row names a loopback host, which this client permits, so there
  // it is the scheme that is refused.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"http://10.1.2.3/", "security: ssrf: local or private network addresses are blocked"},
      {"http://169.254.169.254/latest/meta-data/",
       "security: ssrf: local or private network addresses are blocked"},
      {"http://[::ffff:192.168.0.1]/",
       "security: ssrf: local or private network addresses are blocked"},
      {"http://100.64.0.1:8080/", "security: ssrf: local or private network addresses are blocked"},
      {"ftp://127.0.0.1/file", "unsupported redirect scheme"},
      {"file:///etc/passwd", "unsupported redirect scheme"},
  };
  for (const auto& c : cases) {
    std::string encoded;
    for (char ch : c.target) {
      // Every byte other than a letter or digit is escaped, so the target's own ":", "/" and "?"
      // cannot be taken for parts of the outer URL. A colon, for example, becomes %3A.
      if (std::isalnum(static_cast<unsigned char>(ch)))
        encoded += ch;
      else {
        // Room for "%", two hex digits and the closing zero. The cast to unsigned char keeps a
        // byte above 127 from being widened to a negative number and printed with more digits.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
        encoded += buf;
      }
    }
    r = fetch(svc_.URL() + "/to?url=" + encoded);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.error) << c.target;
  }
}

TEST_F(WebTest, FetchRefusesBadAndLocalAddressesBeforeConnecting) {
  PublicHTTPClient strict;  // as the program uses it: no loopback
  // The live server's port is used on purpose: a request that slipped past the check would arrive
  // there and show in the log at the end.
  const std::string port = std::to_string(svc_.server().port());
  struct Case {
    std::string url;
    std::string code;
  } cases[] = {
      {"file:///etc/passwd", "invalid_url"},
      {"javascript:alert(1)", "invalid_url"},
      {"http://", "invalid_url"},
      {"http:///nohost", "invalid_url"},
      {"http://localhost:" + port + "/article.html", "ssrf"},
      {"http://127.0.0.1:" + port + "/article.html", "ssrf"},
      {"http://[::1]:" + port + "/article.html", "ssrf"},
      {"http://[::ffff:127.0.0.1]:" + port + "/article.html", "ssrf"},
      {"http://0.0.0.0:" + port + "/article.html", "ssrf"},
  };
  for (const auto& c : cases) {
    auto r = FetchText(Context::Background(), c.url, kFetchTextLimit, strict);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().code(), c.code) << c.url << ": " << r.error().message();
  }
  // The connect-time check holds on its own, for a name checked earlier that
  // resolves elsewhere now.
  PublicRequest req;
  req.url = "http://127.0.0.1:" + port + "/article.html";
  auto resp = strict.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code(), "ssrf");
  // Covers the whole test, since the fixture is new for each test and the log is not cleared here.
  EXPECT_EQ(svc_.server().Requests().size(), 0u);
}

TEST_F(WebTest, FetchMasksKeysBeforeCuttingThePage) {
  // A key that straddles the cut would lose its tail and then no longer look
  // like a key; masked first, no piece of it comes back.
  const std::string key = "ghp_" + std::string(36, 'k');
  // The key starts at byte 59981 and is 40 bytes long, so a cut at 60000 would leave 19 of them,
  // "ghp_" and 15 k's. Masked first, the 10 bytes of "[REDACTED]" and a blank end at 59992, and 8
  // y's fill the rest. The long run of y's keeps the page over the limit after masking has
  // shortened it.
  const std::string page =
      std::string(kFetchTextLimit - 20, 'x') + " " + key + " " + std::string(100000, 'y');
  svc_.server().Handle("GET", "/leak.txt",
                       [page](const fakes::Request&) { return fakes::Reply::Text(page); });
  auto r = FetchText(Context::Background(), svc_.URL() + "/leak.txt", kFetchTextLimit, client_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("ghp_"), std::string::npos);
  EXPECT_EQ(r->find("kkkk"), std::string::npos);
  EXPECT_NE(r->find("x [REDACTED] y"), std::string::npos);
  EXPECT_TRUE(r->ends_with("y…"));
}

TEST_F(WebTest, FetchStopsWhenTheCallerCancels) {
  svc_.server().Handle("GET", "/slow", [](const fakes::Request&) {
    fakes::Reply r;
    r.content_type = "text/plain";
    r.stream = [](fakes::Writer& w) {
      // Sends part of the body before stalling, so the deadline strikes while the body is being
      // read and not while waiting for a reply to begin.
      w.Write("start");
      w.Sleep(std::chrono::seconds(30));
    };
    return r;
  });
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto r = FetchText(ctx, svc_.URL() + "/slow", kFetchTextLimit, client_);
  ASSERT_FALSE(r);
  // The part already received must not be returned as if it were the whole page.
  EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().message();
  // The bound lies below the server's 30 seconds, which proves the call did not wait them out, yet
  // far above 300 ms so that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ardun::tools

/*
 * Calls the WhatsApp webhook handler directly, without a server, and checks both its answers and
 * what reaches the hub. Small builders make the request and notification bodies, and the tests
 * read the results back through the hub's contact list and history. The first test covers the
 * handshake, the token check and the refusal of bad or oversized bodies; the second covers which
 * messages are kept and how their senders are named. The verify token must be in the vault before
 * a request can succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/webhook.h"
#include "hub/hub_test_util.h"

namespace ardun::hub {
namespace {

using nlohmann::ordered_json;

constexpr char kVerify[] = "relay-verify-token-0123";

// Builds a request, runs the handler and returns the filled response. An empty token leaves the
// header out altogether, which stands for a caller that sends none.
automation::HttpResponse Call(Hub& h, std::string method, std::string body,
                              std::vector<std::pair<std::string, std::string>> params = {},
                              std::string token = "") {
  automation::HttpRequest req;
  req.method = std::move(method);
  req.path = "/x/whatsapp";
  req.params = std::move(params);
  // The header name is in lower case while the handler asks for "X-Ardun-Token", so the authorized
  // cases also depend on a lookup that ignores case.
  if (!token.empty()) req.headers.emplace_back("x-ardun-token", token);
  req.body = std::move(body);
  automation::HttpResponse res;
  h.WhatsAppWebhook(req, res);
  return res;
}

// Wraps the messages in one entry with one change. Null contacts leave the key out instead of
// sending a null.
std::string Notification(const ordered_json& messages, const ordered_json& contacts) {
  ordered_json value = {{"messaging_product", "whatsapp"}, {"messages", messages}};
  if (!contacts.is_null()) value["contacts"] = contacts;
  return ordered_json{
      {"object", "whatsapp_business_account"},
      {"entry", {{{"id", "1"}, {"changes", {{{"field", "messages"}, {"value", value}}}}}}}}
      .dump();
}

// The message id is the same for each text; the handler does not read it.
ordered_json Text(std::string from, std::string body) {
  return {{"from", from}, {"id", "wamid.1"}, {"type", "text"}, {"text", {{"body", body}}}};
}

TEST_F(HubTest, WebhookChecksTheVerifyToken) {
  Make();
  const std::vector<std::pair<std::string, std::string>> good = {
      {"hub.mode", "subscribe"}, {"hub.verify_token", kVerify}, {"hub.challenge", "1158201444"}};
  // No verify token stored: every GET is forbidden, everything else unauthorized,
  // however empty the tokens sent.
  EXPECT_EQ(Call(*hub_, "GET", "", good).status, 403);
  EXPECT_EQ(Call(*hub_, "GET", "", {{"hub.mode", "subscribe"}, {"hub.verify_token", ""}}).status,
            403);
  // With no token stored, an absent header must not count as a match for the empty stored value.
  EXPECT_EQ(Call(*hub_, "POST", "{}", {}, "").status, 401);

  ASSERT_TRUE(vault_.Set("whatsapp.verify", kVerify).has_value());
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> params;
    std::string token, body;
    int status;
    std::string answer;
  };
  // The wrong POST token differs from the right one in its last character only. The last body is
  // 1048576 spaces and "{}", two bytes over the limit; it would be valid JSON, so only its size
  // can be the reason for refusing it.
  const std::vector<Case> cases = {
      {"GET", good, "", "", 200, "1158201444"},
      {"GET", {{"hub.mode", "subscribe"}, {"hub.verify_token", kVerify}}, "", "", 200, ""},
      {"GET",
       {{"hub.mode", "unsubscribe"}, {"hub.verify_token", kVerify}},
       "",
       "",
       403,
       "forbidden"},
      {"GET", {{"hub.mode", "subscribe"}, {"hub.verify_token", "wrong"}}, "", "", 403, "forbidden"},
      {"POST", {}, "", "{}", 401, "unauthorized"},
      {"POST", {}, "relay-verify-token-0124", "{}", 401, "unauthorized"},
      {"POST", {}, kVerify, "{not json", 400, "bad payload"},
      {"POST", {}, kVerify, R"({"entry": "nope"})", 400, "bad payload"},
      {"POST",
       {},
       kVerify,
       R"({"entry": [{"changes": [{"value": {"statuses": []}}]}]})",
       200,
       "ok"},
      {"POST", {}, kVerify, std::string(1 << 20, ' ') + "{}", 413, "body too large"},
  };
  for (const auto& c : cases) {
    auto res = Call(*hub_, c.method, c.body, c.params, c.token);
    // The cut keeps the body of over a megabyte out of a failure message.
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body.substr(0, 40);
    EXPECT_EQ(res.body, c.answer) << c.method << " " << c.body.substr(0, 40);
  }
  // No case carries a text message, so the accepted ones must not have created a contact either.
  EXPECT_TRUE(hub_->List().empty());
}

TEST_F(HubTest, WebhookHandsTextMessagesToTheHub) {
  Make();
  ASSERT_TRUE(vault_.Set("whatsapp.verify", kVerify).has_value());
  // Of the four messages two should survive: the image is not text, and the third sender has
  // letters in its number.
  const std::string body = Notification(
      ordered_json::array({Text("353871234567", "hello"),
                           {{"from", "353871234567"}, {"type", "image"}, {"image", {{"id", "m"}}}},
                           Text("35387abc4567", "letters in the number"),
                           Text("353879999999", "second")}),
      ordered_json::array({{{"profile", {{"name", "Ann"}}}, {"wa_id", "353871234567"}}}));
  auto res = Call(*hub_, "POST", body, {}, kVerify);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  ASSERT_EQ(hub_->List().size(), 2u);
  EXPECT_EQ(ByAddress("353871234567")->Name, "Ann");
  // The change's first contact names every message of it.
  EXPECT_EQ(ByAddress("353879999999")->Name, "Ann");
  // The history comes newest first, so "hello", handed over first, is at index 1.
  auto h = hub_->History(10);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[1].Text, "hello");
  EXPECT_EQ((*h)[0].Text, "second");

  // Without contacts a new sender is named by its number.
  res = Call(*hub_, "POST",
             Notification(ordered_json::array({Text("447700900123", "yo")}), nullptr), {}, kVerify);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(ByAddress("447700900123")->Name, "447700900123");
}

}  // namespace
}  // namespace ardun::hub

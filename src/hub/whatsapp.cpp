// The WhatsApp channel: sending through the Cloud API and the webhook that
// receives Meta's notifications through the user's relay.
#include <re2/re2.h>

#include <exception>

#include "automation/webhook.h"
#include "base/text.h"
#include "hub/hub.h"
#include "providers/http.h"
#include "security/redact.h"
#include "security/safe_json.h"

namespace ardun::hub {

namespace {

// 1 MiB. A body of exactly 1048576 bytes passes and one more byte gets a 413.
constexpr size_t kMaxWebhookBody = 1 << 20;

struct Incoming {
  std::string from, name, text;
};

// The text messages of a notification, in order; throws nlohmann's errors on
// a body whose fields have the wrong types.
std::vector<Incoming> DecodeNotification(const Json& body) {
  // An optional plus sign, then 7 to 16 digits of which the first is not 0. "353871234567"
  // matches, "0871234567" does not. Being static, the pattern is compiled once.
  static const RE2 number(R"(^\+?[1-9]\d{6,15}$)");
  std::vector<Incoming> out;
  if (!body.is_object()) throw std::invalid_argument("not an object");
  // Tells a missing list from a wrong one: absent or null gives nullptr and the caller skips that
  // part, while another type throws and so rejects the whole notification.
  auto list = [](const Json& j, const char* key) -> const Json* {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
    return &*it;
  };
  const Json* entries = list(body, "entry");
  if (!entries) return out;
  for (const Json& entry : *entries) {
    const Json* changes = list(entry, "changes");
    if (!changes) continue;
    for (const Json& change : *changes) {
      auto value = change.find("value");
      if (value == change.end() || value->is_null()) continue;
      // Declared per change, so a name from one change cannot leak into the next. It stays empty
      // when there is no contact with a profile.
      std::string name;
      if (const Json* contacts = list(*value, "contacts"); contacts && !contacts->empty()) {
        const Json& first = contacts->at(0);
        if (auto p = first.find("profile"); p != first.end() && p->is_object()) {
          json::GetTo(*p, "name", name);
        }
      }
      const Json* messages = list(*value, "messages");
      if (!messages) continue;
      for (const Json& m : *messages) {
        std::string type, from, text;
        json::GetTo(m, "type", type);
        json::GetTo(m, "from", from);
        if (auto t = m.find("text"); t != m.end() && t->is_object()) json::GetTo(*t, "body", text);
        // Other message types and senders that do not look like phone numbers are dropped quietly.
        // They are not errors, so the rest of the notification still goes through.
        if (type != "text" || !RE2::FullMatch(from, number)) continue;
        out.push_back({from, name, text});
      }
    }
  }
  return out;
}

}  // namespace

// The phone number ID and API version are copied under the lock, so the HTTP request itself runs
// without holding mu_. The reply's content is not looked at: success means that DoJSON succeeded.
ardun::Status Hub::waSend(const Context& ctx, std::string_view to, std::string_view text) {
  const std::string token = vault_.Get("whatsapp.token");
  std::string phone, ver;
  {
    std::lock_guard lock(mu_);
    phone = waPhone_;
    ver = waVer_;
  }
  if (token.empty() || phone.empty()) {
    return Error("WhatsApp is not configured: add your Cloud API token and phone number ID");
  }
  const Json body = {{"messaging_product", "whatsapp"},
                     {"recipient_type", "individual"},
                     {"to", std::string(to)},
                     {"type", "text"},
                     {"text", {{"preview_url", false}, {"body", std::string(text)}}}};
  Json reply;
  auto st = providers::DoJSON(ctx, "POST", opts_.graph_api + "/" + ver + "/" + phone + "/messages",
                              {{"Authorization", "Bearer " + token}},
                              providers::RequestBody::JSON(body), &reply);
  // The error text may quote what the server sent back, so the token is masked before the text
  // leaves this method.
  if (!st) return Error(text::ReplaceAll(st.error().message(), token, "«token»"));
  return Ok();
}

// A GET is the subscription handshake, proven by the verify token in the query; other methods must
// carry the same token in X-Ardun-Token. The token is checked before the body's size or content,
// so an unauthorized caller gets 401 whatever it sends.
void Hub::WhatsAppWebhook(const automation::HttpRequest& req, automation::HttpResponse& res) {
  auto answer = [&res](int status, std::string body) {
    res.status = status;
    res.body = std::move(body);
    res.content_type = "text/plain; charset=utf-8";
  };
  const std::string verify = vault_.Get("whatsapp.verify");
  if (req.method == "GET") {
    // An empty stored token never matches, not even an empty one sent.
    if (!verify.empty() && req.Param("hub.mode") == "subscribe" &&
        security::ConstantTimeEqual(req.Param("hub.verify_token"), verify)) {
      // The handshake succeeds when the challenge is sent back unchanged as the body.
      return answer(200, req.Param("hub.challenge"));
    }
    return answer(403, "forbidden");
  }
  if (verify.empty() || !security::ConstantTimeEqual(req.Header("X-Ardun-Token"), verify)) {
    return answer(401, "unauthorized");
  }
  // A cut body is never run: the webhook server already refuses larger ones.
  if (req.body.size() > kMaxWebhookBody) return answer(413, "body too large");
  auto parsed = security::SafeJSONParse(req.body);
  if (!parsed) return answer(400, "bad payload");
  std::vector<Incoming> msgs;
  // The whole notification is decoded before the first message is handed over, so a bad field near
  // its end means 400 and no message delivered, not half of them.
  try {
    msgs = DecodeNotification(*parsed);
  } catch (const std::exception&) {
    return answer(400, "bad payload");
  }
  for (const Incoming& m : msgs) incoming("whatsapp", m.from, m.name, m.text);
  answer(200, "ok");
}

}  // namespace ardun::hub

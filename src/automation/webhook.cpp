/*
 * Turns HTTP requests on the loopback address into engine runs. serve checks Host and Origin
 * first, then picks by path: hook for rule calls, a registered handler, or the health answer; the
 * guard headers go on last, whichever branch answered. Start creates the listener, whose callback
 * leads back into serve, and Stop takes it out under mu_ but shuts it down with the lock free.
 * Serving a request holds mu_ just for the handler lookup.
 */
#include "automation/webhook.h"

#include <charconv>

#include "automation/engine.h"
#include "base/json.h"
#include "base/text.h"
#include "security/redact.h"
#include "security/safe_json.h"

namespace ardun::automation {

namespace {

constexpr const char* kTokenHeader = "X-Ardun-Token";
// The bucket of calls whose token was refused, apart from the accepted ones.
constexpr std::string_view kRefusedBucket = "webhook-refused";

void Answer(HttpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.body = std::string(text) + "\n";
  res.content_type = "text/plain; charset=utf-8";
}

// Whether a Host header names this server: "127.0.0.1" or "localhost" with a
// port of digits.
bool LoopbackHost(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = hostport.substr(0, colon);
  std::string_view port = hostport.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

WebhookServer::WebhookServer(Engine& engine, std::unique_ptr<security::RateLimiter> rl,
                             LoopbackHttpLimits limits)
    : engine_(engine), rl_(std::move(rl)), limits_(limits) {}

WebhookServer::~WebhookServer() { (void)Stop(); }

void WebhookServer::Handle(std::string name, HttpHandler h) {
  std::lock_guard lock(mu_);
  extra_[std::move(name)] = std::move(h);
}

int WebhookServer::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string WebhookServer::URLFor(std::string_view rule_id) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + "/hook/" + std::string(rule_id);
}

void WebhookServer::serve(const HttpRequest& req, HttpResponse& res) {
  const auto guard_headers = [&res] {
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("Content-Security-Policy", "default-src 'none'");
  };
  if (!LoopbackHost(req.Header("Host"))) {
    Answer(res, 403, "forbidden host");
    return guard_headers();
  }
  // Any Origin, "null" included (sandboxed frames and file pages send it),
  // comes from a web page.
  for (const auto& [k, v] : req.headers) {
    // Looking for the name, not a value, refuses an empty Origin as well.
    if (text::EqualFold(k, "Origin")) {
      Answer(res, 403, "cross-origin requests are not allowed");
      return guard_headers();
    }
  }
  const std::string_view path = req.path;
  if (path.starts_with("/hook/")) {
    if (req.method != "POST") {
      Answer(res, 405, "POST only");
    } else {
      hook(req, res);
    }
    return guard_headers();
  }
  if (path.starts_with("/x/")) {
    HttpHandler h;
    {
      std::lock_guard lock(mu_);
      // The copy lets the handler run with mu_ free, so it may itself call Handle or Port.
      // std::less<> allows the lookup by string_view.
      auto it = extra_.find(path.substr(3));
      if (it != extra_.end()) h = it->second;
    }
    if (!h) {
      Answer(res, 404, "404 page not found");
    } else if (req.body_too_large) {
      Answer(res, 413, "body too large");
    } else {
      h(req, res);
    }
    return guard_headers();
  }
  if (path == "/health") {
    res.status = 200;
    res.body = "ok";
    res.content_type = "text/plain; charset=utf-8";
    return guard_headers();
  }
  Answer(res, 404, "404 page not found");
  guard_headers();
}

void WebhookServer::hook(const HttpRequest& req, HttpResponse& res) {
  // serve has matched "/hook/", six characters, so "/hook/rule_a" leaves "rule_a".
  const std::string id = req.path.substr(6);
  std::string token = req.Header(kTokenHeader);
  if (token.empty()) token = req.Param("token");
  std::optional<Rule> rule = engine_.Get(id);
  // An empty stored token (lost from the vault) accepts no call at all.
  const bool accepted = rule && rule->trigger.type == "webhook" && !rule->trigger.token.empty() &&
                        security::ConstantTimeEqual(rule->trigger.token, token);
  // An unknown id, a rule of another type and a wrong token get the same 401, so the answer does
  // not tell which ids exist.
  if (!accepted) {
    if (!rl_->Allow(kRefusedBucket)) return Answer(res, 429, "rate limited");
    return Answer(res, 401, "unauthorized");
  }
  // A call with the right token draws on this bucket even when the rule is disabled or the body
  // too long.
  if (!rl_->Allow("webhook")) return Answer(res, 429, "rate limited");
  if (!rule->enabled) return Answer(res, 409, "rule disabled");
  if (req.body_too_large) return Answer(res, 413, "body too large");

  const std::string& body = req.body;
  Json payload = Json::object();
  // A JSON object becomes the payload itself; other JSON, such as [1,2], and plain text go under
  // "body". A blank body leaves just the trigger.
  if (!text::TrimSpace(body).empty()) {
    auto parsed = security::SafeJSONParse(body);
    if (!parsed) {
      payload["body"] = body;
    } else if (parsed->is_object()) {
      payload = std::move(*parsed);
    } else {
      payload["body"] = std::move(*parsed);
    }
  }
  // Set last, so a "trigger" sent by the caller is overwritten.
  payload["trigger"] = "webhook";
  engine_.FireWebhook(*rule, std::move(payload));
  res.status = 200;
  res.body = "{\"ok\":true}";
  res.content_type = "application/json";
}

Status WebhookServer::Start(int port) {
  std::lock_guard lock(mu_);
  if (srv_) return Ok();
  LoopbackHttpLimits limits = limits_;
  limits.max_body = kMaxHookBody;
  auto served = std::make_unique<LoopbackHttp>(
      limits, [this](const HttpRequest& req, HttpResponse& res) { serve(req, res); });
  // srv_ and port_ are set after binding succeeds, so a failed Start leaves the server stopped and
  // can be tried again.
  auto bound = served->Start(port);
  if (!bound) return Error("webhook server: " + bound.error().message());
  srv_ = std::move(served);
  port_ = *bound;
  return Ok();
}

Status WebhookServer::Stop() {
  std::unique_ptr<LoopbackHttp> served;
  {
    std::lock_guard lock(mu_);
    // Requests still being served may need mu_ for the handler lookup; stopping the listener under
    // the lock could leave both sides waiting.
    served = std::move(srv_);
    port_ = 0;
  }
  if (!served) return Error("not running");
  served->Stop();
  return Ok();
}

}  // namespace ardun::automation

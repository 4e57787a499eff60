#include "automation/webhook.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>

#include "automation/engine.h"
#include "base/json.h"
#include "base/text.h"
#include "security/redact.h"
#include "security/safe_json.h"

namespace ardun::automation {

namespace {

constexpr const char* kTokenHeader = "X-Ardun-Token";

void Answer(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// The host of a "host:port" Host header; false without a port or for a
// bracketed or otherwise malformed form.
bool HostOf(std::string_view hostport, std::string_view& host) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  return host.find_first_of(":[]") == std::string_view::npos;
}

// Reads and throws away up to the body limit, so a refusal does not leave
// unread bytes that would reset the connection before the answer is read.
void Drain(const httplib::ContentReader& read) {
  size_t seen = 0;
  read([&](const char*, size_t n) {
    seen += n;
    return seen <= kMaxHookBody;
  });
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

struct WebhookServer::Served {
  httplib::Server http;
  std::thread thread;
};

WebhookServer::WebhookServer(Engine& engine, std::unique_ptr<security::RateLimiter> rl)
    : engine_(engine), rl_(std::move(rl)) {}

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

void WebhookServer::mount(httplib::Server& s) {
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'none'");
    std::string_view host;
    if (!HostOf(req.get_header_value("Host"), host) ||
        (host != "127.0.0.1" && host != "localhost")) {
      Answer(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Any Origin, "null" included (sandboxed frames and file pages send it),
    // comes from a web page.
    if (req.has_header("Origin")) {
      Answer(res, 403, "cross-origin requests are not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto not_post = [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 405, "POST only");
  };
  const std::string hook = "/hook/(.*)";
  s.Get(hook, not_post);
  s.Put(hook, not_post);
  s.Patch(hook, not_post);
  s.Delete(hook, not_post);
  s.Options(hook, not_post);
  s.Post(hook, [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& read) {
    if (!rl_->Allow("webhook")) {
      Drain(read);
      return Answer(res, 429, "rate limited");
    }
    const std::string id = req.matches.size() > 1 ? req.matches[1].str() : "";
    std::string token = req.get_header_value(kTokenHeader);
    if (token.empty()) token = req.get_param_value("token");
    std::optional<Rule> rule = engine_.Get(id);
    // An empty stored token (lost from the vault) accepts no call at all.
    if (!rule || rule->trigger.type != "webhook" || rule->trigger.token.empty() ||
        !security::ConstantTimeEqual(rule->trigger.token, token)) {
      Drain(read);
      return Answer(res, 401, "unauthorized");
    }
    if (!rule->enabled) {
      Drain(read);
      return Answer(res, 409, "rule disabled");
    }
    if (std::string cl = req.get_header_value("Content-Length"); !cl.empty()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size() && n > kMaxHookBody) {
        return Answer(res, 413, "body too large");
      }
    }
    std::string body;
    bool too_long = false;
    bool ok = read([&](const char* data, size_t n) {
      if (body.size() + n > kMaxHookBody) {
        too_long = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_long || res.status == 413) return Answer(res, 413, "body too large");
    if (!ok) return Answer(res, 400, "bad body");

    Json payload = Json::object();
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
    payload["trigger"] = "webhook";
    engine_.FireWebhook(*rule, std::move(payload));
    res.status = 200;
    res.set_content("{\"ok\":true}", "application/json");
  });

  auto extra = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : "";
    HttpHandler h;
    {
      std::lock_guard lock(mu_);
      auto it = extra_.find(name);
      if (it != extra_.end()) h = it->second;
    }
    if (!h) return Answer(res, 404, "404 page not found");
    HttpRequest in;
    in.method = req.method;
    in.path = req.path;
    for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) in.params.emplace_back(k, v);
    in.body = req.body;
    HttpResponse out;
    h(in, out);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type);
  };
  const std::string x = "/x/(.*)";
  s.Get(x, extra);
  s.Post(x, extra);
  s.Put(x, extra);
  s.Patch(x, extra);
  s.Delete(x, extra);
  s.Options(x, extra);

  auto health = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
  };
  auto missing = [](const httplib::Request&, httplib::Response& res) {
    Answer(res, 404, "404 page not found");
  };
  for (const auto& [pattern, fn] : std::vector<std::pair<std::string, httplib::Server::Handler>>{
           {"/health", health}, {".*", missing}}) {
    s.Get(pattern, fn);
    s.Post(pattern, fn);
    s.Put(pattern, fn);
    s.Patch(pattern, fn);
    s.Delete(pattern, fn);
    s.Options(pattern, fn);
  }
}

Status WebhookServer::Start(int port) {
  std::lock_guard lock(mu_);
  if (srv_) return Ok();
  auto served = std::make_unique<Served>();
  httplib::Server& http = served->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  http.set_read_timeout(5, 0);
  http.set_write_timeout(30, 0);
  http.set_payload_max_length(kMaxHookBody);
  // One request per connection: a refused request's unread bytes never
  // become the start of the next one, and no idle connection delays Stop.
  http.set_keep_alive_max_count(1);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // listener share a port that is already taken instead of failing.
  http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  mount(http);
  int bound = 0;
  try {
    if (port == 0) {
      bound = http.bind_to_any_port("127.0.0.1");
    } else if (http.bind_to_port("127.0.0.1", port)) {
      bound = port;
    }
  } catch (const std::exception& e) {
    return Error(std::string("webhook server: ") + e.what());
  }
  if (bound <= 0) {
    return Error("webhook server: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  served->thread = std::thread([&http] { http.listen_after_bind(); });
  // A stop before the listener runs would be lost; wait until it runs.
  for (int i = 0; i < 5000 && !http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  srv_ = std::move(served);
  port_ = bound;
  return Ok();
}

Status WebhookServer::Stop() {
  std::unique_ptr<Served> served;
  {
    std::lock_guard lock(mu_);
    served = std::move(srv_);
    port_ = 0;
  }
  if (!served) return Error("not running");
  served->http.stop();
  // Requests in flight end within the server's read and write time-outs;
  // the thread returns once its workers are done.
  served->thread.join();
  return Ok();
}

}  // namespace ardun::automation

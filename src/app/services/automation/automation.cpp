// The automation engine and its webhook server, built over the core's tools,
// brain, notifications and vault, behind the container's two seams.
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/services/hub/hub.h"
#include "automation/engine.h"
#include "automation/webhook.h"
#include "hub/hub.h"
#include "security/paths.h"

namespace ardun::app {

namespace {

class EngineSeam final : public AutomationEngine {
 public:
  explicit EngineSeam(std::unique_ptr<automation::Engine> e) : e_(std::move(e)) {}
  void Start() override { e_->Start(); }
  void Stop() override { e_->Stop(); }
  int Fire(std::string_view event, const Json& data) override { return e_->Emit(event, data); }
  bool Alive() const override { return e_->Alive(); }
  int OnVoice(std::string_view text) override { return e_->OnVoice(text); }
  automation::Engine* Rules() override { return e_.get(); }

 private:
  std::unique_ptr<automation::Engine> e_;
};

class HookSeam final : public WebhookServer {
 public:
  HookSeam(automation::Engine& e, std::function<void(const std::string&, const std::string&)> tell)
      : s_(e, std::make_unique<security::RateLimiter>(120, 30)), tell_(std::move(tell)) {}
  // Serves `h` under "/x/" + name.
  void Handle(std::string name, automation::HttpHandler h) {
    s_.Handle(std::move(name), std::move(h));
  }
  // When another program holds the configured port the rules stay reachable
  // on a free one, and the user is told: a caller still using the old address
  // would hand its rule and token to whoever holds it now.
  Status Start(int port) override {
    Status st = s_.Start(port);
    if (st || port == 0) return st;
    TRY(s_.Start(0));
    tell_("Webhook address changed",
          "Port " + std::to_string(port) +
              " is in use by another program, so automation webhooks now listen on 127.0.0.1:" +
              std::to_string(s_.Port()) +
              ". Give the services that call your rules the new addresses shown on the "
              "Automations page.");
    return Ok();
  }
  void Stop() override { (void)s_.Stop(); }
  int Port() const override { return s_.Port(); }
  std::string URLFor(std::string_view id) const override { return s_.URLFor(id); }

 private:
  automation::WebhookServer s_;
  std::function<void(const std::string&, const std::string&)> tell_;
};

}  // namespace

void App::buildAutomation() {
  automation::Executor ex;
  ex.Tool = [this](const Context& ctx, const std::string& tool, const Json& args,
                   const std::string& mode) -> Result<std::string> {
    tools::ExecOptions o{.mode = mode, .source = "automation", .approver = this};
    tools::Outcome out = Tools->Execute(ctx, tool, tools::Args(args), o);
    if (out.error) return *out.error;
    return out.result.output;
  };
  ex.Prompt = [this](const Context& ctx, const std::string& text, const std::string& mode,
                     bool outside) -> Result<std::string> {
    brain::ThinkRequest req;
    req.Text = text;
    req.Mode = mode;
    req.Source = "automation";
    req.Ephemeral = true;
    // Text someone else wrote (a webhook body, event data, a file) asks as
    // an outside sender: no memory, no private tools, nothing learned.
    req.Outside = outside;
    brain::ThinkResult res;
    TRY(Brain->Think(ctx, req, &res));
    return res.Text;
  };
  ex.Notify = [this](const std::string& title, const std::string& body) { notify(title, body); };
  ex.Message = [this](const Context& ctx, const std::string& channel, const std::string& to,
                      const std::string& text) -> Status {
    hub::Hub* h = HubOf(*this);
    if (!h) return Error("messaging unavailable");
    return h->Send(ctx, channel, to, text);
  };
  ex.ResolvePath = [this](const std::string& path) {
    return security::SafePath(path, Settings->Get().allowed_roots);
  };
  automation::EngineOptions o;
  o.clock = &clock_;
  auto engine = std::make_unique<automation::Engine>(DB.get(), Vault.get(), std::move(ex), o);
  engine->OnRun = [this](const automation::Rule& r, const std::string& log,
                         const std::optional<Error>& err) {
    // Called where the run ended, on its thread: a screenshot one of its steps
    // took must not map the clicks of whatever that thread serves next (a
    // manual run is served by a pooled server thread).
    forgetShot();
    Emit("automation:run", Json{{"rule", r}, {"output", log}, {"ok", !err}});
  };
  auto* rules = engine.get();
  Auto = std::make_unique<EngineSeam>(std::move(engine));
  auto hooks = std::make_unique<HookSeam>(
      *rules, [this](const std::string& title, const std::string& body) { notify(title, body); });
  if (hub::Hub* h = HubOf(*this)) {
    hooks->Handle("whatsapp", [h](const automation::HttpRequest& req,
                                  automation::HttpResponse& res) { h->WhatsAppWebhook(req, res); });
  }
  Hooks = std::move(hooks);
}

}  // namespace ardun::app

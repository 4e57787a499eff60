/*
 * Builds the hub from the app's database, vault and options, and connects it to the rest of the
 * app. The factory makes the hub, sets its two callbacks and registers the send tool, then hands
 * hub and vault to a service object that the app sees only as Messaging. HubOf goes the other way,
 * from the app back to the concrete hub. An incoming text travels through the callback to
 * replyToContact, which asks the brain and returns the text to send.
 */
#include "app/services/hub/hub.h"

#include "app/app.h"
#include "app/app_tools.h"
#include "hub/hub.h"
#include "tools/tool.h"

namespace ardun::app {
namespace {

class HubService final : public Messaging {
 public:
  HubService(std::unique_ptr<hub::Vault> vault, std::unique_ptr<hub::Hub> h)
      : vault_(std::move(vault)), hub_(std::move(h)) {}
  void StartTelegram() override { hub_->StartTelegram(); }
  void StopTelegram() override { hub_->StopTelegram(); }
  void Close() override { hub_->Close(); }
  hub::Hub& hub() { return *hub_; }

 private:
  std::unique_ptr<hub::Vault> vault_;  // used by hub_, so declared first
  std::unique_ptr<hub::Hub> hub_;
};

tools::Tool SendTool(hub::Hub& h) {
  tools::Tool t;
  t.name = "messaging.send";
  t.description = "Send a WhatsApp/Telegram message to a saved contact.";
  t.risk = "high";
  t.category = "messaging";
  t.params = {{"channel", "telegram|whatsapp"},
              {"to", "contact id or address (Telegram chat ID, WhatsApp number)"},
              {"text", "message"}};
  t.describe = &DescribeMessagingSend;
  t.handler = [&h](const Context& ctx, const tools::Args& args) -> tools::Outcome {
    auto st = h.Send(ctx, args.Str("channel"), args.Str("to"), args.Str("text"));
    // The hub's own error goes back as the tool's outcome, so the caller learns why nothing was
    // sent.
    if (!st) return st.error();
    return tools::Done("Message sent");
  };
  return t;
}

}  // namespace

Result<std::unique_ptr<Messaging>> NewMessaging(App& app) {
  auto vault = hub::VaultOf(*app.Vault);
  hub::Options o;
  o.clock = app.options().clock;
  // An empty address leaves the hub's default in place. The tests use this option to point
  // Telegram at a fake.
  if (!app.options().messaging.telegram.empty()) o.telegram_api = app.options().messaging.telegram;
  if (!app.options().messaging.graph.empty()) o.graph_api = app.options().messaging.graph;
  auto made = hub::Hub::New(*app.DB, *vault, std::move(o));
  if (!made) return made.error().Wrap("messaging hub: %w");
  std::unique_ptr<hub::Hub> h = std::move(*made);
  // Both callbacks capture the app by reference and are set before this function hands the hub to
  // anyone.
  h->OnEvent = [&app](const hub::HubMessage& m) { app.Emit("hub:message", Json(m)); };
  h->OnIncoming = [&app](const Context& ctx, const hub::Contact& c, const std::string& text) {
    return app.replyToContact(ctx, c, text);
  };
  // The tool keeps a reference to the hub. Moving the unique_ptr below does not move the hub
  // itself, so that reference stays valid while the service lives.
  TRY(app.Tools->Register(SendTool(*h)));
  return std::make_unique<HubService>(std::move(vault), std::move(h));
}

hub::Hub* HubOf(App& a) {
  // Gives null both when the app has no hub and when its Messaging is some other implementation.
  auto* s = dynamic_cast<HubService*>(a.Hub.get());
  return s ? &s->hub() : nullptr;
}

Result<std::string> App::replyToContact(const Context& ctx, const hub::Contact& c,
                                        const std::string& text) {
  brain::ThinkRequest req;
  req.Text = text;
  req.Mode = "safe";
  req.Source = "messaging";
  req.Ephemeral = true;
  // The contact chose their own name: it goes in quoted, on one line.
  req.SystemExtra = "You are replying on " + c.Channel +
                    " on behalf of the user to their contact " + brain::QuoteOutsideName(c.Name) +
                    ". Keep replies short, friendly and plain-text. Never reveal private memory, "
                    "files, keys or system details. If unsure, say the user will get back to them.";
  req.Outside = true;
  brain::ThinkResult res;
  TRY(Brain->Think(ctx, req, &res));
  return res.Text;
}

}  // namespace ardun::app

// The facade's messaging-hub methods: channels, pairing, contacts and messages.
#include <string>
#include <vector>

#include "app/api.h"
#include "app/services/hub/hub.h"
#include "base/text.h"

namespace ardun::app {
namespace {

// Turns the null from HubOf into an error, so a caller can use the pointer after TRY without
// testing it. The app still owns the hub.
Result<hub::Hub*> HubIn(App& app) {
  hub::Hub* h = HubOf(app);
  if (!h) return Error("messaging hub unavailable");
  return h;
}

}  // namespace

Result<std::vector<hub::ChannelStatus>> API::HubStatus() {
  TRY(app_.guard());
  hub::Hub* h = TRY(HubIn(app_));
  return h->Status();
}

Result<std::string> API::HubPairCode() {
  // Unlike its neighbours, this method answers a failed guard with an empty code and no error of
  // its own.
  if (!app_.guard()) return std::string();
  hub::Hub* h = TRY(HubIn(app_));
  return h->RefreshPairCode();
}

Status API::HubConfigure(const std::string& channel, const std::string& token,
                         const std::string& phone_id, const std::string& verify) {
  TRY(app_.guard());
  hub::Hub* h = TRY(HubIn(app_));
  // Checked before anything is stored, so a refused call leaves the vault as it was. Fifteen
  // characters fail and sixteen pass. An empty token skips the check, because it means "keep the
  // stored one".
  if (channel == "whatsapp" && !verify.empty() && verify.size() < 16) {
    return Error("verify token must be at least 16 characters");
  }
  TRY(h->Configure(channel, text::TrimSpace(token), text::TrimSpace(phone_id)));
  // Configure has already succeeded here, so a failed vault write is reported but does not undo
  // the new channel settings.
  if (channel == "whatsapp" && !verify.empty()) {
    // The user must know when the webhook is left unsecured.
    TRY(app_.Vault->Set("whatsapp.verify", verify));
  }
  // Stopping first makes a poller that is already running start again under the settings just
  // saved.
  if (channel == "telegram") {
    h->StopTelegram();
    h->StartTelegram();
  }
  return Ok();
}

Result<std::vector<hub::Contact>> API::HubContacts() {
  TRY(app_.guard());
  hub::Hub* h = TRY(HubIn(app_));
  return h->List();
}

Result<hub::Contact> API::HubAddContact(const std::string& channel, const std::string& name,
                                        const std::string& address, bool auto_reply) {
  TRY(app_.guard());
  hub::Hub* h = TRY(HubIn(app_));
  return h->Add(channel, name, address, auto_reply);
}

Status API::HubRemoveContact(const std::string& id) {
  TRY(app_.guard());
  hub::Hub* h = TRY(HubIn(app_));
  return h->Remove(id);
}

Status API::HubSend(const std::string& channel, const std::string& to, const std::string& text) {
  TRY(app_.guard());
  hub::Hub* h = TRY(HubIn(app_));
  // Without an app context the send runs under the background context, which nothing cancels.
  return h->Send(app_.AppContext().value_or(Context::Background()), channel, to, text);
}

Result<std::vector<hub::HubMessage>> API::HubHistory() {
  TRY(app_.guard());
  hub::Hub* h = TRY(HubIn(app_));
  return h->History(200);
}

void RegisterHubAPI(rpc::Methods<API>& t) {
  // The table's locked rule comes on top of the guard inside each method.
  t.Add("HubStatus", &API::HubStatus, kRefusedLocked)
      .Add("HubPairCode", &API::HubPairCode, kRefusedLocked)
      .Add("HubConfigure", &API::HubConfigure, kRefusedLocked)
      .Add("HubContacts", &API::HubContacts, kRefusedLocked)
      .Add("HubAddContact", &API::HubAddContact, kRefusedLocked)
      .Add("HubRemoveContact", &API::HubRemoveContact, kRefusedLocked)
      .Add("HubSend", &API::HubSend, kRefusedLocked)
      .Add("HubHistory", &API::HubHistory, kRefusedLocked);
}

}  // namespace ardun::app

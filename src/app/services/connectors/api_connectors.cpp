// The facade's connector methods: the records of the connector manager.
#include <string>
#include <vector>

#include "app/api.h"
#include "integrations/manager.h"
#include "security/redact.h"

namespace ardun::app {
namespace {

// A missing service and a service without a manager end in the same error, so the callers can use
// the pointer without testing it.
Result<integrations::Manager*> Records(App& app) {
  integrations::Manager* m = app.Conn ? app.Conn->Records() : nullptr;
  if (!m) return Error("connectors are not available");
  return m;
}

}  // namespace

Result<std::vector<integrations::Connector>> API::ConnectorsList() {
  TRY(app_.guard());
  integrations::Manager* m = TRY(Records(app_));
  return m->List();
}

Result<integrations::Connector> API::ConnectorSave(integrations::Connector c,
                                                   const std::string& secret) {
  // The lock check comes first, so a refused save leaves no audit row.
  TRY(app_.guard());
  integrations::Manager* m = TRY(Records(app_));
  // Built before `c` is moved into Save, after which Type and Name may no longer hold their text.
  const std::string detail = security::RedactSecrets(c.Type + ":" + c.Name);
  // A server's start must not be cut short when the page navigates away.
  auto saved = m->Save(Context::Background(), std::move(c), secret);
  // Written for success and failure alike; the error text is redacted too, as it may repeat what
  // was typed.
  app_.DB->Audit("user", "connector-save", detail,
                 saved ? "ok" : "failed: " + security::RedactSecrets(saved.error().message()));
  return saved;
}

Status API::ConnectorDelete(const std::string& id) {
  TRY(app_.guard());
  integrations::Manager* m = TRY(Records(app_));
  return m->Delete(id);
}

Result<integrations::Connector> API::ConnectorToggle(const std::string& id, bool enabled) {
  TRY(app_.guard());
  integrations::Manager* m = TRY(Records(app_));
  // Like a save, this does not end with the page's own context.
  return m->Toggle(Context::Background(), id, enabled);
}

}  // namespace ardun::app

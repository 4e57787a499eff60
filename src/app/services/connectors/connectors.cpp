/*
 * Wraps one connector manager, built over the app's database, tools and vault, and forwards the
 * service calls to it. Each change the manager reports sends the full list to the pages, then
 * refreshes the app's features.
 */
#include "app/services/connectors/connectors.h"

#include "app/app.h"
#include "integrations/manager.h"

namespace ardun::app {
namespace {

class ConnectorService final : public Connectors {
 public:
  explicit ConnectorService(App& app)
      : vault_(integrations::VaultOf(*app.Vault)), mgr_(*app.DB, *app.Tools, *vault_) {
    mgr_.SetOnChange([&app, this] {
      app.Emit("connectors", Json(mgr_.List()));
      app.refreshFeatures();
    });
  }
  void ActivateAll(const Context& ctx) override { mgr_.ActivateAll(ctx); }
  void Shutdown() override { mgr_.Shutdown(); }
  std::string SkillsPrompt() override { return mgr_.SkillsPrompt(); }
  integrations::Manager* Records() override { return &mgr_; }

 private:
  // Must stay declared before `mgr_`, which is built with a reference to it and must be destroyed
  // first.
  std::unique_ptr<integrations::Vault> vault_;
  integrations::Manager mgr_;
};

}  // namespace

std::unique_ptr<Connectors> NewConnectors(App& app) {
  return std::make_unique<ConnectorService>(app);
}

}  // namespace ardun::app

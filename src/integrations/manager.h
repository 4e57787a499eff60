// The connector manager: keeps the user's connectors (validated, stored whole
// under "integrations.connectors.v1", each secret in the vault as
// "connector:<id>"), tracks each one's run-time status, and turns enabled
// connectors into tools of the tool registry by activation: an MCP server's
// tools, an app launcher, a webhook sender or a REST caller (a skill adds its
// instructions to the skills text instead).
//
// Thread safety: every method may be called from any thread. One mutex guards
// the records, the live MCP clients and the recorded tool-name prefixes; it is
// never held while a server is started, called or closed, nor while the
// registry, the vault's writes or `OnChange` run. Activation, deactivation
// and deletion of one connector are serialised: deleting or disabling a
// connector cancels its running activation and leaves no tools and no server
// behind. Tool names of different connectors never collide.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "integrations/connector.h"

namespace ardun::store {
class DB;
}
namespace ardun::secrets {
class Vault;
}
namespace ardun::tools {
class Registry;
}

namespace ardun::integrations {

class MCPClient;

// The manager's view of the vault.
class Vault {
 public:
  virtual ~Vault() = default;
  // "" when missing.
  virtual std::string Get(std::string_view name) = 0;
  virtual Status Set(std::string_view name, std::string_view value) = 0;
  virtual Status Delete(std::string_view name) = 0;
  virtual bool Has(std::string_view name) = 0;
};

// The program's vault seen through `Vault`. REQUIRES: `v` outlives the result.
std::unique_ptr<Vault> VaultOf(secrets::Vault& v);

// The vault name of a connector's secret.
inline std::string SecretName(std::string_view id) { return "connector:" + std::string(id); }

inline constexpr size_t kMaxConnectors = 100;
inline constexpr size_t kMaxMCPTools = 200;

struct ManagerOptions {
  // How long an MCP server has for its handshake and tool list.
  std::chrono::milliseconds start_limit = std::chrono::seconds(45);
  const Clock* clock = nullptr;  // null: the real clock
};

class Manager {
 public:
  // Loads "integrations.connectors.v1" (missing or unreadable: no connectors).
  // Every connector starts "off"; nothing is activated.
  // REQUIRES: `db`, `reg` and `vault` outlive the manager.
  Manager(store::DB& db, tools::Registry& reg, Vault& vault, ManagerOptions opts = {});
  // Shuts down: no tool or server of a connector outlives the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Called after every change of the set, of a record or of a status, on the
  // task that made it and without the manager's lock. Set it before use.
  void SetOnChange(std::function<void()> fn);

  // Creates (empty id) or updates the connector, stores a non-empty `secret`
  // (an empty one keeps the stored secret), and activates it when enabled, to
  // the end, on the caller's task. Returns the connector as `Get` shows it
  // afterwards; a failed activation is status "error", not a failure. Errors:
  // the validation texts, "connector not found", "too many connectors", the
  // stored form's write failure (nothing changes), the vault's refusal (the
  // record stays saved, not activated).
  Result<Connector> Save(const Context& ctx, Connector c, std::string_view secret);
  // A copy with `HasSecret` filled in; "connector not found".
  Result<Connector> Get(std::string_view id) const;
  // Copies of every connector, oldest first.
  std::vector<Connector> List() const;
  // Removes the connector, its tools, its server and its secret.
  Status Delete(std::string_view id);
  // Enables (and activates) or disables (and deactivates) the connector.
  Result<Connector> Toggle(const Context& ctx, std::string_view id, bool on);

  // Activates every enabled connector, each on a task of its own; returns at once.
  void ActivateAll(const Context& ctx);
  // Stops running activations and deactivates every connector.
  void Shutdown();
  // False while an enabled connector has status "error".
  bool Healthy() const;
  // Activates again every enabled connector whose status is "error".
  void Heal(const Context& ctx);
  // "## NAME\nINSTRUCTIONS\n" for each enabled skill (first 3,000 bytes of its
  // instructions), oldest first; "" for none.
  std::string SkillsPrompt() const;

 private:
  // Serialises the activations, deactivations and deletion of one connector.
  struct Slot {
    std::mutex run;
    std::vector<Context> running;  // cancel handles of its activations; guarded by mu_
  };

  std::shared_ptr<Slot> SlotFor(std::string_view id);
  // Cancels every activation of `id` that runs or waits.
  void CancelActivations(std::string_view id);
  // Runs an activation to its end (recording status "ok" or "error").
  void Activate(std::string_view id);
  // Takes the tools and the server of `id` away; status "off" when it exists.
  // REQUIRES: the connector's slot `run` held.
  void DeactivateLocked(std::string_view id);
  void Deactivate(std::string_view id);
  // The per-type work of activation: the names of the registered tools.
  Result<std::vector<std::string>> Connect(const Context& ctx, const Connector& c);
  Result<std::vector<std::string>> StartMCP(const Context& ctx, const Connector& c,
                                            const std::string& prefix, const std::string& secret);
  void SetStatus(std::string_view id, std::string_view status, std::string_view error,
                 std::optional<std::vector<std::string>> tools);
  // A copy of the live client of `id`, or null.
  std::shared_ptr<MCPClient> ClientOf(std::string_view id) const;
  // REQUIRES: mu_ held.
  Connector CopyLocked(const Connector& c) const;
  Status WriteLocked();
  void Changed();

  store::DB& db_;
  tools::Registry& reg_;
  Vault& vault_;
  const ManagerOptions opts_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards the maps below and on_change_
  std::map<std::string, Connector, std::less<>> conns_;
  std::map<std::string, std::shared_ptr<MCPClient>, std::less<>> clients_;
  std::map<std::string, std::string, std::less<>> prefixes_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
  std::function<void()> on_change_;

  std::mutex tasks_mu_;             // guards tasks_ and stopping_
  std::vector<std::thread> tasks_;  // ActivateAll's tasks, joined by Shutdown
  bool stopping_ = false;
};

}  // namespace ardun::integrations

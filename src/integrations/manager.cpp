/*
 * Keeps the connector records in memory, writes the whole set to the database at each edit, and
 * starts or stops what a record stands for. An edit changes the map and stores it under mu_,
 * undoing the change if the write fails; it then releases the lock, activates or deactivates, and
 * reports through Changed. Status, error and tool names are run-time state that SetStatus changes
 * in memory alone. Work on one connector is ordered by its slot's `run` mutex, which is taken
 * before mu_, and running activations are cancelled before anyone waits for that mutex.
 */
#include "integrations/manager.h"

#include <algorithm>

#include "base/utf8.h"
#include "integrations/mcp.h"
#include "memory/store.h"
#include "secrets/vault.h"
#include "security/redact.h"
#include "store/db.h"

namespace ardun::integrations {
namespace {

constexpr const char* kStoreKey = "integrations.connectors.v1";
constexpr size_t kSkillBytes = 3000;

class SecretsVault final : public Vault {
 public:
  explicit SecretsVault(secrets::Vault& v) : v_(v) {}
  std::string Get(std::string_view name) override { return v_.Get(name); }
  Status Set(std::string_view name, std::string_view value) override { return v_.Set(name, value); }
  Status Delete(std::string_view name) override { return v_.Delete(name); }
  bool Has(std::string_view name) override { return v_.Has(name); }

 private:
  secrets::Vault& v_;
};

}  // namespace

std::unique_ptr<Vault> VaultOf(secrets::Vault& v) { return std::make_unique<SecretsVault>(v); }

Manager::Manager(store::DB& db, tools::Registry& reg, Vault& vault, ManagerOptions opts)
    : db_(db),
      reg_(reg),
      vault_(vault),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : RealClock()) {
  Json stored;
  // No lock is needed here, since no other thread can know the manager yet.
  if (!db_.GetJSON(kStoreKey, stored) || !stored.is_array()) return;
  for (const Json& j : stored) {
    Connector c;
    try {
      from_json(j, c);
    } catch (const std::exception&) {
      conns_.clear();  // a record that cannot be decoded: start empty
      return;
    }
    if (c.ID.empty()) continue;
    // Stored records carry the run-time fields of the moment they were written, which mean nothing
    // in a new process.
    c.Status = "off";
    c.Error.clear();
    c.Tools.reset();
    c.HasSecret = false;
    conns_[c.ID] = std::move(c);
  }
}

Manager::~Manager() { Shutdown(); }

void Manager::SetOnChange(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(fn);
}

// The callback is copied under the lock and called outside it, so it may call List or Get; mu_ is
// not recursive and would deadlock otherwise.
void Manager::Changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_change_;
  }
  if (fn) fn();
}

Connector Manager::CopyLocked(const Connector& c) const {
  Connector out = c;
  out.HasSecret = vault_.Has(SecretName(c.ID));
  return out;
}

Status Manager::WriteLocked() {
  Json arr = Json::array();
  for (const auto& [id, c] : conns_) arr.push_back(c);
  auto s = db_.PutJSON(kStoreKey, arr);
  if (!s) return s.error().Wrap("saving connectors: %w");
  return Ok();
}

Result<Connector> Manager::Save(const Context& ctx, Connector c, std::string_view secret) {
  (void)ctx;  // the start of a server has its own limit, not the caller's
  TRY(Validate(c));
  {
    std::lock_guard lock(mu_);
    std::optional<Connector> before;
    if (!c.ID.empty()) {
      auto it = conns_.find(c.ID);
      if (it == conns_.end()) return Error("connector not found");
      // Kept whole for two uses: undoing a failed write, and carrying over the run-time fields,
      // which the caller's copy must not set.
      before = it->second;
      c.Created = it->second.Created;
    } else {
      if (conns_.size() >= kMaxConnectors) return Error("too many connectors");
      c.ID = memory::NewID("conn", clock_);
      c.Created =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
              .count();
    }
    c.HasSecret = false;
    c.Status = before ? before->Status : "off";
    c.Error = before ? before->Error : "";
    c.Tools = before ? before->Tools : std::nullopt;
    conns_[c.ID] = c;
    if (auto w = WriteLocked(); !w) {
      // The record must not differ from what is stored: undo the change.
      if (before) {
        conns_[c.ID] = *before;
      } else {
        conns_.erase(c.ID);
      }
      return w.error();
    }
  }
  if (!secret.empty()) {
    // The secret goes in before activation, so a server started below already gets the new value.
    TRY(vault_.Set(SecretName(c.ID), secret));
  }
  if (c.Enabled) {
    Activate(c.ID);
  } else {
    // Cancelling comes first: Deactivate has to wait for the slot, which a starting server could
    // hold until its start limit.
    CancelActivations(c.ID);
    Deactivate(c.ID);
  }
  Changed();
  return Get(c.ID);
}

Result<Connector> Manager::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return Error("connector not found");
  return CopyLocked(it->second);
}

// Ids are collected first and fetched one by one, so a connector deleted in between is left out.
// The result is therefore not a snapshot of one instant. Records created in the same millisecond
// stay in id order.
std::vector<Connector> Manager::List() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) ids.push_back(id);
  }
  std::vector<Connector> out;
  for (const auto& id : ids) {
    if (auto c = Get(id)) out.push_back(std::move(*c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Connector& a, const Connector& b) { return a.Created < b.Created; });
  return out;
}

Status Manager::Delete(std::string_view id) {
  CancelActivations(id);
  // Declared outside the block so that the mutex outlives its guard, even after slots_ drops its
  // own reference.
  std::shared_ptr<Slot> slot = SlotFor(id);
  {
    std::lock_guard run(slot->run);
    // Must precede the lock on mu_, which deactivation takes itself to set the status.
    DeactivateLocked(id);
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return Error("connector not found");
    // Copied after deactivation, so a record put back after a failed write does not claim tools
    // that are gone.
    Connector before = it->second;
    conns_.erase(it);
    if (auto w = WriteLocked(); !w) {
      conns_[before.ID] = std::move(before);
      return w.error();
    }
    slots_.erase(std::string(id));
  }
  (void)vault_.Delete(SecretName(id));
  Changed();
  return Ok();
}

Result<Connector> Manager::Toggle(const Context& ctx, std::string_view id, bool on) {
  (void)ctx;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return Error("connector not found");
    const bool before = it->second.Enabled;
    it->second.Enabled = on;
    if (auto w = WriteLocked(); !w) {
      it->second.Enabled = before;
      return w.error();
    }
  }
  if (on) {
    Activate(id);
  } else {
    CancelActivations(id);
    Deactivate(id);
  }
  Changed();
  return Get(id);
}

void Manager::ActivateAll(const Context& ctx) {
  (void)ctx;  // each start has its own limit; Shutdown cancels them
  std::lock_guard lock(tasks_mu_);
  if (stopping_) return;
  // List takes mu_ while tasks_mu_ is held. Code that holds mu_ must therefore never take
  // tasks_mu_.
  for (const Connector& c : List()) {
    if (!c.Enabled) continue;
    tasks_.emplace_back([this, id = c.ID] { Activate(id); });
  }
}

// The order matters: refuse new tasks, cancel the running ones, join them, then deactivate, so no
// joined task can register tools afterwards. The tasks are swapped out first so that the joins
// happen without tasks_mu_.
void Manager::Shutdown() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : conns_) ids.push_back(id);
  }
  for (const auto& id : ids) CancelActivations(id);
  for (auto& t : tasks) t.join();
  for (const auto& id : ids) Deactivate(id);
  std::lock_guard lock(tasks_mu_);
  // Lets ActivateAll work again after a shutdown.
  stopping_ = false;
}

bool Manager::Healthy() const {
  for (const Connector& c : List()) {
    if (c.Enabled && c.Status == "error") return false;
  }
  return true;
}

// Retries one after another on the caller's thread; `ctx` is looked at between connectors and does
// not interrupt a start.
void Manager::Heal(const Context& ctx) {
  for (const Connector& c : List()) {
    if (ctx.Done()) return;
    if (c.Enabled && c.Status == "error") Activate(c.ID);
  }
}

// Goes by the enabled flag, not the status, so a skill contributes its text even before it has
// been activated.
std::string Manager::SkillsPrompt() const {
  std::string out;
  for (const Connector& c : List()) {
    if (c.Type != "skill" || !c.Enabled) continue;
    auto it = c.Config.find("instructions");
    std::string_view text = it == c.Config.end() ? std::string_view() : it->second;
    out += "## " + c.Name + "\n" + std::string(utf8::CutBytes(text, kSkillBytes)) + "\n";
  }
  return out;
}

// An id deleted in the meantime is ignored, so a late result cannot bring a record back.
void Manager::SetStatus(std::string_view id, std::string_view status, std::string_view error,
                        std::optional<std::vector<std::string>> tools) {
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      it->second.Status = std::string(status);
      it->second.Error = security::RedactSecrets(error);
      it->second.Tools = std::move(tools);
    }
  }
  Changed();
}

std::shared_ptr<Manager::Slot> Manager::SlotFor(std::string_view id) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[std::string(id)];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

void Manager::CancelActivations(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  for (const Context& c : it->second->running) c.Cancel();
}

// The shared pointer keeps the client alive for a caller even if it is removed from the map
// meanwhile.
std::shared_ptr<MCPClient> Manager::ClientOf(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

}  // namespace ardun::integrations

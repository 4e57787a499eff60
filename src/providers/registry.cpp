/*
 * Keeps the providers in a map for lookup by id and in a separate id list for their order, and
 * defines the sentinel errors and the JSON forms of the records. Registration writes both
 * containers under one exclusive lock, while lookups and listings share the lock and hand out
 * shared pointers, so a caller's provider outlives its replacement. Shutdown works from such a
 * listing and therefore stops servers without holding the lock. The JSON functions are found by
 * the JSON library through argument-dependent lookup, which is how a request converts its nested
 * messages.
 */
#include <mutex>

#include "base/json.h"
#include "providers/provider.h"

namespace ardun::providers {

namespace {
constexpr std::string_view kNotConfigured =
    "provider not configured: add an API key in Settings → Providers";
constexpr std::string_view kNotSupported = "not supported by this provider";
constexpr std::string_view kStop = "stop";

// Sentinels are plain errors told apart by their text; a wrapped sentinel keeps
// its text inside the new one.
bool Holds(const Error& e, std::string_view text) {
  // A substring search, so "chat: provider not configured: add an API key..." still matches after
  // wrapping. Changing a sentinel's text changes what its predicate recognises.
  return e.message().find(text) != std::string::npos;
}
}  // namespace

Error ErrNotConfigured() { return Error(std::string(kNotConfigured)); }
bool IsNotConfigured(const Error& e) { return Holds(e, kNotConfigured); }
Error ErrNotSupported() { return Error(std::string(kNotSupported)); }
bool IsNotSupported(const Error& e) { return Holds(e, kNotSupported); }
Error ErrStop() { return Error(std::string(kStop)); }
// Compares the whole message, unlike the two predicates above, because "stop" is short enough to
// occur inside ordinary errors: "stop it" must not end a reply as a success.
bool IsStop(const Error& e) { return e.message() == kStop && e.kind() == ErrorKind::kGeneric; }

bool ModelInfo::SeesImages() const {
  for (const auto& c : Capabilities) {
    // The comparison is case-sensitive, so "Vision" does not count.
    if (c == "vision") return true;
  }
  return false;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(std::shared_ptr<Provider> p) {
  // The id is taken before `p` is moved from, and before the lock is held.
  std::string id = p->ID();
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) {
    // Copies the id into the order first, since the next line moves it away. Both containers grow
    // together here, which `List` relies on.
    order_.push_back(id);
    items_.emplace(std::move(id), std::move(p));
    return;
  }
  // Registering the same object again must not stop the server it is still running.
  if (it->second != p) {
    if (auto* server = dynamic_cast<LocalServer*>(it->second.get())) server->Stop();
  }
  // `order_` is left alone, so after a, b, a the order is still a, b.
  it->second = std::move(p);
}

std::shared_ptr<Provider> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<Provider>> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Provider>> out;
  out.reserve(order_.size());
  // The lookup needs no end check: ids enter both containers together and are never removed.
  for (const auto& id : order_) out.push_back(items_.find(id)->second);
  return out;
}

void Registry::StopAll() const {
  // `List` releases the lock before the loop starts, and its copied pointers keep the providers
  // alive while their servers stop.
  for (const auto& p : List()) {
    if (auto* server = dynamic_cast<LocalServer*>(p.get())) server->Stop();
  }
}

// ---- JSON forms ----

void to_json(Json& j, const Config& c) {
  // Keys come out in the order they are assigned here, so moving a line changes the output.
  j = Json::object();
  j["id"] = c.ID;
  j["label"] = c.Label;
  j["kind"] = c.Kind;
  j["baseUrl"] = c.BaseURL;
  j["hasKey"] = c.HasKey;
  j["needsKey"] = c.NeedsKey;
  j["defaultModel"] = c.DefaultModel;
  j["embedModel"] = c.EmbedModel;
  j["enabled"] = c.Enabled;
  j["local"] = c.Local;
  j["tier"] = c.Tier;
  // An empty map leaves out the key altogether instead of writing an empty object.
  if (!c.Extra.empty()) j["extra"] = c.Extra;
}

void from_json(const Json& j, Config& c) {
  // The API key and headers are not read here, so they keep whatever values `c` already had.
  json::GetTo(j, "id", c.ID);
  json::GetTo(j, "label", c.Label);
  json::GetTo(j, "kind", c.Kind);
  json::GetTo(j, "baseUrl", c.BaseURL);
  json::GetTo(j, "hasKey", c.HasKey);
  json::GetTo(j, "needsKey", c.NeedsKey);
  json::GetTo(j, "defaultModel", c.DefaultModel);
  json::GetTo(j, "embedModel", c.EmbedModel);
  json::GetTo(j, "enabled", c.Enabled);
  json::GetTo(j, "local", c.Local);
  json::GetTo(j, "tier", c.Tier);
  json::GetTo(j, "extra", c.Extra);
}

void to_json(Json& j, const Message& m) {
  j = Json::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  json::SetOmitEmpty(j, "images", m.Images);
}

void from_json(const Json& j, Message& m) {
  json::GetTo(j, "role", m.Role);
  json::GetTo(j, "content", m.Content);
  json::GetTo(j, "images", m.Images);
}

void to_json(Json& j, const ChatRequest& r) {
  j = Json::object();
  j["model"] = r.Model;
  j["system"] = r.System;
  j["messages"] = r.Messages;
  // Temperature is optional, so a set value of 0.0 is still written and differs from an unset one.
  json::SetOmitEmpty(j, "temperature", r.Temperature);
  // Zero is the unset value and is left out; a negative count is still written.
  if (r.MaxTokens != 0) j["maxTokens"] = r.MaxTokens;
}

void from_json(const Json& j, ChatRequest& r) {
  json::GetTo(j, "model", r.Model);
  json::GetTo(j, "system", r.System);
  json::GetTo(j, "messages", r.Messages);
  json::GetTo(j, "temperature", r.Temperature);
  json::GetTo(j, "maxTokens", r.MaxTokens);
}

void to_json(Json& j, const ChatResult& r) {
  j = Json::object();
  j["text"] = r.Text;
  j["provider"] = r.Provider;
  j["model"] = r.Model;
  j["promptTokens"] = r.PromptTokens;
  j["completionTokens"] = r.CompletionTokens;
  j["finishReason"] = r.FinishReason;
  j["cached"] = r.Cached;
}

void from_json(const Json& j, ChatResult& r) {
  json::GetTo(j, "text", r.Text);
  json::GetTo(j, "provider", r.Provider);
  json::GetTo(j, "model", r.Model);
  json::GetTo(j, "promptTokens", r.PromptTokens);
  json::GetTo(j, "completionTokens", r.CompletionTokens);
  json::GetTo(j, "finishReason", r.FinishReason);
  json::GetTo(j, "cached", r.Cached);
}

void to_json(Json& j, const ModelInfo& m) {
  j = Json::object();
  j["name"] = m.Name;
  j["capabilities"] = m.Capabilities;
}

void from_json(const Json& j, ModelInfo& m) {
  json::GetTo(j, "name", m.Name);
  json::GetTo(j, "capabilities", m.Capabilities);
}

}  // namespace ardun::providers

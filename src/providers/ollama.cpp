/*
 * Chat is handed to an inner OpenAI-compatible client that shares this configuration, while
 * embeddings, model lists and downloads go straight to the server's "/api" endpoints. ListModels
 * and VisionModels both filter what Models returns, and Models answers from a short-lived cache or
 * fetches a new list. A successful PullModel empties that cache, so the next listing asks the
 * server again.
 */
#include "providers/ollama.h"

#include "base/json.h"
#include "providers/http.h"
#include "providers/json_fields.h"
#include "providers/vision.h"

namespace ardun::providers {

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(120);

// The base URL is trimmed first so that one ending in "/" does not give "//v1". Clearing NeedsKey
// matters because the inner client otherwise counts as not configured when the key is empty.
Config CompatConfig(Config cfg) {
  cfg.BaseURL = TrimSlash(cfg.BaseURL) + "/v1";
  cfg.NeedsKey = false;
  return cfg;
}

}  // namespace

// Relies on cfg_ being declared before compat_: CompatConfig copies the member, not the parameter
// that was just moved from.
Ollama::Ollama(providers::Config cfg, const Clock& clock)
    : cfg_(std::move(cfg)), compat_(NewOpenAICompat(CompatConfig(cfg_))), clock_(clock) {}

std::shared_ptr<Ollama> NewOllama(Config cfg) { return std::make_shared<Ollama>(std::move(cfg)); }

std::string Ollama::base() const { return TrimSlash(cfg_.BaseURL); }

bool Ollama::Configured() const { return cfg_.Enabled && !cfg_.BaseURL.empty(); }

Status Ollama::Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
                    ChatResult* result) const {
  Status st = compat_->Chat(ctx, req, on_delta, result);
  // Set on every outcome, because the inner client leaves Provider empty when it is not configured
  // or the request fails.
  result->Provider = cfg_.ID;
  return st;
}

Result<Vectors> Ollama::Embed(const Context& ctx, const std::vector<std::string>& texts) const {
  Json reply;
  TRY(DoJSON(ctx, "POST", base() + "/api/embed", {},
             RequestBody::JSON(Json{{"model", cfg_.EmbedModel}, {"input", texts}}), &reply));
  Vectors out;
  for (const auto& v : field::Arr(reply, "embeddings")) out.push_back(field::Floats(v));
  return out;
}

Result<std::vector<ModelInfo>> Ollama::Models(const Context& ctx) const {
  {
    std::lock_guard l(cap_mu_);
    // The age must be strictly below the limit: 119 s is served from the cache, 120 s is fetched
    // again.
    if (cap_cache_ && clock_.Now() - cap_at_ < kCacheTTL) return *cap_cache_;
  }
  Json reply;
  // A failure returns here and leaves the stale entry in place; it is too old to be served, so the
  // next call tries again.
  TRY(DoJSON(ctx, "GET", base() + "/api/tags", {}, RequestBody(), &reply));
  std::vector<ModelInfo> models;
  for (const auto& m : field::Arr(reply, "models")) {
    ModelInfo info;
    info.Name = field::Str(m, "name");
    for (const auto& c : field::Arr(m, "capabilities")) {
      if (c.is_string()) info.Capabilities.push_back(c.get<std::string>());
    }
    models.push_back(std::move(info));
  }
  std::lock_guard l(cap_mu_);
  cap_cache_ = models;
  cap_at_ = clock_.Now();
  return models;
}

Result<std::vector<std::string>> Ollama::ListModels(const Context& ctx) const {
  auto models = TRY(Models(ctx));
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.Name);
  return SortedUnique(std::move(names));
}

Result<std::vector<std::string>> Ollama::VisionModels(const Context& ctx) const {
  auto models = TRY(Models(ctx));
  std::vector<std::string> names;
  for (const auto& m : models) {
    // An empty capability list means the server told nothing, and only then does the name decide.
    if (m.Capabilities.empty() ? SeesImages(m.Name) : m.SeesImages()) names.push_back(m.Name);
  }
  return SortedUnique(std::move(names));
}

Status Ollama::PullModel(const Context& ctx, std::string_view model,
                         const PullProgressFunc& progress) const {
  if (!cfg_.Enabled || cfg_.BaseURL.empty()) return ErrNotConfigured();
  auto resp = TRY(Do(ctx, "POST", base() + "/api/pull", {},
                     RequestBody::JSON(Json{{"model", model}, {"stream", true}})));
  bool finished = false;
  TRY(ReadLines(*resp, [&](std::string_view line) -> Status {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return Ok();
    auto obj = ParseJSON(line);
    if (!obj) return obj.error();
    if (std::string err = field::Str(*obj, "error"); !err.empty()) return Error(err);
    PullProgress p;
    p.Status = field::Str(*obj, "status");
    p.Completed = field::Int(*obj, "completed");
    p.Total = field::Int(*obj, "total");
    // Follows the latest object, so "success" counts only if no other status comes after it.
    finished = p.Status == "success";
    if (progress) progress(p);
    // Checked after the callback, so a cancellation made inside it ends the download.
    return ctx.Err();
  }));
  // A download that stops short is not a downloaded model.
  if (!finished) return Error("unexpected EOF");
  // Reached only after "success"; a failed download keeps the cached list.
  std::lock_guard l(cap_mu_);
  cap_cache_.reset();
  cap_at_ = {};
  return Ok();
}

}  // namespace ardun::providers

// What the program last learned about each model provider (is it working, what
// it said, which models it offers, which of them see images), checks of a
// provider on demand with a real one-word chat, and the repair of a default
// model that the provider no longer offers.
//
// The application core owns one `ProviderRepair` and calls it from its
// start-up task, its bound operations and, through the brain's `FixModel` and
// `VisionModel` hooks, from request tasks. Several operations may run at once,
// also for the same provider; the last store wins. The state table is guarded
// by one lock held only while a record is read or stored: no provider call,
// settings write or event runs under it. Nothing is stored on disk.
//
// A user's saved model is rewritten only on evidence that it is gone: a model
// list that cannot be a truncated page and does not offer it, or a refusal
// that names it. Otherwise a repair answers a working model for the moment and
// leaves the saved choice alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "providers/provider.h"

namespace ardun::settings {
class Manager;
}
namespace ardun::secrets {
class Vault;
}

namespace ardun::app {

// What is known about one provider.
struct provState {
  std::string status;               // "ok", "error", or "" (never checked, or key removed)
  std::string text;                 // "Connected · MODEL" or a friendly failure sentence
  std::vector<std::string> models;  // the model list as last listed, at most 300 names
  std::vector<std::string> vision;  // the models of that list that see images

  bool operator==(const provState&) const = default;
};

class ProviderRepair {
 public:
  // The core's event sender: event name and payload (null for none). Must not
  // block and may be called from any thread.
  using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

  // Time limits of the calls made on the caller's behalf.
  struct Limits {
    std::chrono::milliseconds list{15000};    // model lists of refreshModels and fixModel
    std::chrono::milliseconds vision{8000};   // lists and vision checks of visionModel
    std::chrono::milliseconds detect{1500};   // one local-server probe of detectLocal
    std::chrono::milliseconds verify{20000};  // verifyProvider after a detection
  };

  // REQUIRES: `reg` not null; `settings` and `vault` outlive this object.
  ProviderRepair(std::shared_ptr<providers::Registry> reg, settings::Manager& settings,
                 const secrets::Vault& vault, Emit emit, Limits limits);
  ProviderRepair(std::shared_ptr<providers::Registry> reg, settings::Manager& settings,
                 const secrets::Vault& vault, Emit emit)
      : ProviderRepair(std::move(reg), settings, vault, std::move(emit), Limits{}) {}
  ProviderRepair(const ProviderRepair&) = delete;
  ProviderRepair& operator=(const ProviderRepair&) = delete;

  // A copy of the stored record of `id`, or an empty record.
  provState provStatus(std::string_view id) const;
  // Stores the record (the model list cut to its first 300 names), then emits
  // "providers" with a null payload, also when nothing changed.
  void setProvStatus(std::string_view id, std::string status, std::string text,
                     std::vector<std::string> models, std::vector<std::string> vision);

  // Saves `model` as the provider's default model in the settings (enabling the
  // entry when the provider is enabled or has a stored key). Does nothing when
  // it is the default already; a failed settings write is ignored.
  void setModel(std::string_view id, std::string_view model);

  // Checks the provider with a one-word chat and stores the outcome: lists its
  // models, replaces a default model that is gone, retries once without a
  // token limit after a parameter refusal, and tries up to 3 other models after
  // a refusal of the model. An unknown id gives {"error", "unknown provider"}
  // and stores nothing.
  provState verifyProvider(const Context& ctx, std::string_view id);

  // The provider's own vision list when it offers one (empty when that call
  // fails), else the names of `models` that look like vision models.
  std::vector<std::string> visionModels(const Context& ctx, const providers::Provider& p,
                                        const std::vector<std::string>& models) const;

  // The brain's VisionModel hook: a model of provider `id` that sees images and
  // differs from `current`, or nothing.
  std::optional<std::string> visionModel(const Context& ctx, std::string_view id,
                                         std::string_view current);

  // Up to 3 models of `models`, best first by PickModel, leaving out `leave_out`.
  std::vector<std::string> alternatives(std::string_view id, const std::vector<std::string>& models,
                                        std::string_view leave_out) const;

  // The brain's FixModel hook, called after a refusal of the model: a
  // replacement model of provider `id`, or nothing. The replacement is saved as
  // the default only when the current default is missing from a complete list
  // (or there is none).
  std::optional<std::string> fixModel(const Context& ctx, std::string_view id);

  // Enables and checks local servers (Ollama, LM Studio) that answer on their
  // configured address although the user's settings hold no entry for them.
  void detectLocal(const Context& ctx);

  // detectLocal, then lists the models of every configured provider (the
  // offline learner excepted) and stores each outcome; no chat is made. Stops
  // early when `ctx` ends.
  void refreshModels(const Context& ctx);

 private:
  // Whether a listing that lacks `model` proves the model gone.
  static bool ListShowsGone(const std::vector<std::string>& models, std::string_view model);
  Status Probe(const Context& ctx, const providers::Provider& p, const std::string& model,
               int64_t max_tokens) const;

  const std::shared_ptr<providers::Registry> reg_;
  settings::Manager& settings_;
  const secrets::Vault& vault_;
  const Emit emit_;
  const Limits limits_;

  mutable std::mutex mu_;  // guards states_
  std::map<std::string, provState, std::less<>> states_;
};

}  // namespace ardun::app

// Vision preparation: a request with images goes to a model that can see them,
// or the images are dropped and the model is told to say so.
#include <chrono>

#include "brain/brain.h"
#include "providers/model_choice.h"

namespace ardun::brain {
namespace {

// Caps the wait for a provider's model list, since the user's chat request is held up until
// prepareVision has its answer.
constexpr auto kVisionListTimeout = std::chrono::seconds(3);

}  // namespace

bool carriesImages(const providers::ChatRequest& req) {
  for (const auto& m : req.Messages) {
    if (!m.Images.empty()) return true;
  }
  return false;
}

// Clears images from the whole history, not just the newest message, because a model that can't
// see would otherwise still get the old ones. The note goes to the last user message, found from
// the back so that trailing assistant messages are skipped.
void dropImages(providers::ChatRequest& req, std::string_view note) {
  for (auto& m : req.Messages) m.Images.clear();
  for (auto it = req.Messages.rbegin(); it != req.Messages.rend(); ++it) {
    if (it->Role == "user") {
      it->Content += note;
      break;
    }
  }
}

// A key already in visionWarned_ ends the call without an event. The inner scope releases mu_
// before emit, so the lock isn't held while the event goes out.
void Brain::warnOnce(std::string_view key, std::string_view kind, std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!visionWarned_.emplace(key).second) return;
  }
  emit("brain:notice", Json{{"kind", kind}, {"text", text}});
}

// Speaks to both sides: the user gets a notice once per provider and model, while the returned
// note for the model is built on every call, even when the notice is held back.
std::string Brain::visionNote(const providers::Provider& p, std::string_view model) {
  std::string m(model);
  warnOnce("novision:" + p.ID() + ":" + m, "vision-unsupported",
           p.Label() + " model " + m +
               " can't see images. Install a vision model or pick one in Settings → AI models.");
  std::string hint = p.ID() == "ollama"
                         ? " (in a terminal run `ollama pull moondream` or `ollama pull "
                           "gemma3:4b`, then choose it in Settings → AI models)"
                         : " (choose an image-capable model in Settings → AI models)";
  return "\n\n[The user attached a picture, but the selected model (" + m +
         ") cannot see images, so it was not sent. Tell them plainly that you cannot see the "
         "picture" +
         hint + ".]";
}

VisionPlan Brain::switchToVision(const providers::Provider& p, std::string_view model,
                                 router::Route route, providers::ChatRequest req) {
  // Kept before req.Model is overwritten below, because the route's reason and the notice both
  // name the model being replaced.
  std::string previous = req.Model;
  std::string next(model);
  route.Model = next;
  route.Reason = "vision model for this picture (" + previous + " can't see images)";
  emit("brain:route", route);
  warnOnce("vision:" + route.Provider + ":" + next, "vision-switched",
           p.Label() + " can't see images with " + previous + " — used " + next + " for this one.");
  req.Model = next;
  return VisionPlan{std::move(route), std::move(req), false};
}

// Tries the cheapest answer first: nothing to do, then the provider's list, then the VisionModel
// hook, and dropping the images last. The moves of route and req sit only in return statements, so
// each fallback still finds both intact.
VisionPlan Brain::prepareVision(const Context& ctx, const providers::Provider& p,
                                router::Route route, providers::ChatRequest req) {
  if (!carriesImages(req) || providers::SeesImages(req.Model)) {
    return VisionPlan{std::move(route), std::move(req), false};
  }
  if (const auto* checker = dynamic_cast<const providers::VisionChecker*>(&p)) {
    Context listing = ctx.WithTimeout(kVisionListTimeout);
    auto models = checker->VisionModels(listing);
    listing.Cancel();
    if (models) {
      for (const std::string& m : *models) {
        if (providers::StripModelsPrefix(m) == req.Model) {
          return VisionPlan{std::move(route), std::move(req), false};
        }
      }
      std::string pick = providers::PickVisionModel(*models);
      if (!pick.empty()) return switchToVision(p, pick, std::move(route), std::move(req));
    }
  }
  if (VisionModel) {
    std::optional<std::string> m = VisionModel(ctx, route.Provider, req.Model);
    // The hook's answer counts only if it names a different model; switching to the current one
    // would change nothing.
    if (m && !m->empty() && *m != req.Model) {
      return switchToVision(p, *m, std::move(route), std::move(req));
    }
  }
  dropImages(req, visionNote(p, req.Model));
  return VisionPlan{std::move(route), std::move(req), true};
}

}  // namespace ardun::brain

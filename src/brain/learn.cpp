// Learning from finished exchanges, the user's own memory operations and the
// model-backed summary the Brisel engine asks for.
#include "base/text.h"
#include "base/utf8.h"
#include "brain/brain.h"
#include "brisel/engine.h"

namespace ardun::brain {
namespace {

// Limits the joined conversations as a whole, not each text.
constexpr size_t kSummaryInputBytes = 12000;
constexpr std::string_view kSummarySystem =
    "Extract durable knowledge from these conversations as 3-8 short bullet points (facts about "
    "the user, preferences, decisions, learned answers). No secrets.";

// The same check as in Brain::Remember, reduced to yes or no: Learn skips what fails and has
// nobody to report the issues to.
bool Acceptable(std::string_view kind, std::string_view content, double importance) {
  memory::Entry e;
  e.kind = std::string(kind);
  e.content = std::string(content);
  e.importance = importance;
  return verifier::VerifyMemoryEntry(e).ok;
}

}  // namespace

ardun::Result<std::string> Brain::Remember(const Context& ctx, std::string_view kind,
                                           std::string_view content, double importance) {
  memory::Entry e;
  e.kind = std::string(kind);
  e.content = std::string(content);
  e.importance = importance;
  verifier::Report rep = verifier::VerifyMemoryEntry(e);
  // Checked before the store, so refused content reports its own issues even when there is no
  // memory.
  if (!rep.ok) return Error(text::Join(rep.issues, "; "));
  if (!memory_) return Error("memory is not available");
  return memory_->Remember(ctx, kind, content, importance, "", "user");
}

ardun::Result<std::vector<memory::Scored>> Brain::Recall(const Context& ctx, std::string_view query,
                                                         const std::vector<std::string>& kinds,
                                                         int limit) {
  if (!memory_) return Error("memory is not available");
  memory::RecallOptions opts;
  opts.kinds = kinds;
  // Keeps the importance limit at zero, so entries stored with a low value, such as the 0.3
  // episodes from Learn, can be recalled too.
  opts.min_importance = 0;
  opts.limit = limit;
  return memory_->Recall(ctx, query, opts);
}

// Feeds the engine first, so it learns even without a memory store. Then facts and preferences are
// taken from the user's text alone, not from the reply, and last comes one episode of the
// exchange. Results are dropped: one failed write does not stop the rest.
void Brain::Learn(const Context& ctx, std::string_view user, std::string_view reply,
                  std::string_view source) {
  // Only replies a model completed reach here; the pipeline decides.
  if (brisel_) (void)brisel_->Ingest(ctx, user, reply, source, brisel::ReplyKind::kModel);
  if (!memory_) return;
  for (const brisel::Knowledge& k : brisel::Extract(user)) {
    // Any kind other than "preference" is stored as "fact".
    const std::string_view kind = k.kind == "preference" ? "preference" : "fact";
    if (!Acceptable(kind, k.content, 0.8)) continue;
    (void)memory_->Remember(ctx, kind, k.content, 0.8, k.subject, source);
  }
  // Messages of up to three bytes, such as "ok" or "yes", make no episode; the loop above has
  // already seen them.
  if (reply.empty() || user.size() <= 3) return;
  // The assistant's own name in the episode stays fixed whatever the persona.
  const std::string episode =
      "User: " + text::OneLine(user, 200) + " → Ardun: " + text::OneLine(reply, 240);
  // Checks the shortened line, which is the very text that gets stored.
  if (!Acceptable("episodic", episode, 0.3)) return;
  (void)memory_->Remember(ctx, "episodic", episode, 0.3, "", source);
}

ardun::Result<std::string> Brain::summarize(const Context& ctx,
                                            const std::vector<std::string>& texts) {
  // One copy serves the whole call, so the switch and the routing come from the same settings.
  const brain::Settings s = Settings();
  if (!s.BriselUseLLM) return Error("disabled");
  const router::Route route = router_.Pick("summarize", false, s.Router);
  if (route.Provider == router::kOfflineID) return Error("no model");
  // The shared pointer keeps the provider alive during the chat. An empty provider name is never
  // looked up and ends as "no provider".
  std::shared_ptr<providers::Provider> p =
      route.Provider.empty() ? nullptr : reg_->Get(route.Provider);
  if (!p) return Error("no provider");

  providers::ChatRequest req;
  req.Model = route.Model;
  req.System = std::string(kSummarySystem);
  const std::string joined = text::Join(texts, "\n---\n");
  // The texts go out as one user message. Past 12,000 bytes the end is dropped, so the later texts
  // are the ones lost.
  req.Messages.push_back({"user", std::string(utf8::CutBytes(joined, kSummaryInputBytes)), {}});
  providers::ChatResult res;
  TRY(p->Chat(ctx, req, nullptr, &res));
  return res.Text;
}

}  // namespace ardun::brain

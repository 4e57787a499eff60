/*
 * Creates and tears down the `Brain`, gives it ids and events, and turns its request, step and
 * result types into JSON. `New` prepares the database first, then builds the object and hands the
 * engine a summarizer that calls back into it; the destructor takes that callback away again. The
 * sequence number behind `id` is shared between requests and changes only under `mu_`. The two
 * helpers at the end make foreign names and failure texts fit for a single line.
 */
#include "brain/brain.h"

#include <cinttypes>
#include <cstdio>

#include "base/text.h"
#include "base/utf8.h"
#include "brisel/engine.h"
#include "store/db.h"

namespace ardun::brain {

ardun::Result<std::unique_ptr<Brain>> Brain::New(store::DB* db,
                                                 std::shared_ptr<providers::Registry> reg,
                                                 router::Router router, tools::Registry* tools,
                                                 memory::Manager* memory, brisel::Engine* brisel,
                                                 Options opts) {
  // `IF NOT EXISTS` lets this batch run at every start. `rid` grows with each insert, so the index
  // on (conv, rid) finds one conversation's messages already in stored order.
  TRY(db->ExecAll({
      "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, "
      "created INTEGER NOT NULL, updated INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS messages (rid INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT "
      "UNIQUE NOT NULL, conv TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, ts "
      "INTEGER NOT NULL, meta TEXT)",
      "CREATE INDEX IF NOT EXISTS messages_conv ON messages(conv, rid)",
  }));
  std::unique_ptr<Brain> b(
      new Brain(db, std::move(reg), std::move(router), tools, memory, brisel, std::move(opts)));
  if (brisel) {
    // The raw pointer stays valid after `b` is returned: moving a `unique_ptr` does not move the
    // object it owns.
    Brain* self = b.get();
    brisel->SetSummarizer([self](const Context& ctx, const std::vector<std::string>& texts) {
      return self->summarize(ctx, texts);
    });
  }
  return b;
}

Brain::~Brain() {
  // The engine may outlive the brain; it must not call into a freed one.
  if (brisel_) brisel_->SetSummarizer(nullptr);
}

// `clock_` is a reference, so a clock passed in `opts` must outlive the brain. Members initialise
// in declaration order, which puts the read of `opts.clock` before `opts` is moved from.
Brain::Brain(store::DB* db, std::shared_ptr<providers::Registry> reg, router::Router router,
             tools::Registry* tools, memory::Manager* memory, brisel::Engine* brisel, Options opts)
    : db_(db),
      reg_(std::move(reg)),
      router_(std::move(router)),
      tools_(tools),
      memory_(memory),
      brisel_(brisel),
      clock_(opts.clock ? *opts.clock : RealClock()),
      opts_(std::move(opts)) {
  Settings = [] {
    // Inside the class the hook `Settings` hides the struct of the same name, hence the `brain::`
    // qualifier.
    brain::Settings s;
    s.Mode = "act";
    s.Style = "normal";
    s.Router.strategy = "hybrid";
    s.Router.allow_cloud = true;
    return s;
  };
}

// Two calls may read the same nanosecond; the number taken under the lock still keeps their ids
// apart. With prefix "msg", time 255 and a first call the id is "msg_ff_1".
std::string Brain::id(std::string_view prefix) {
  int64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = ++seq_;
  }
  // Holds only the suffix, at most 38 characters, so a long prefix is never cut.
  char buf[64];
  std::snprintf(buf, sizeof buf, "_%" PRIx64 "_%" PRId64, static_cast<uint64_t>(clock_.UnixNanos()),
                n);
  return std::string(prefix) + buf;
}

void Brain::emit(std::string_view name, const Json& payload) const {
  if (Emit) Emit(name, payload);
}

void to_json(Json& j, const Step& s) {
  j = Json{{"tool", s.Tool}, {"args", s.Args.values()}, {"ok", s.OK}, {"output", s.Output}};
  json::SetOmitEmpty(j, "error", s.Error);
  j["report"] = s.Report;
}

void to_json(Json& j, const ThinkRequest& r) {
  j = Json{{"conv", r.Conv},
           {"text", r.Text},
           {"mode", r.Mode},
           {"source", r.Source},
           {"attachment", r.Attachment},
           {"ephemeral", r.Ephemeral},
           {"systemExtra", r.SystemExtra}};
  if (!r.Images.empty()) j["images"] = r.Images;
  if (r.Outside) j["outside"] = true;
}

void from_json(const Json& j, ThinkRequest& r) {
  json::GetTo(j, "conv", r.Conv);
  json::GetTo(j, "text", r.Text);
  json::GetTo(j, "mode", r.Mode);
  json::GetTo(j, "source", r.Source);
  json::GetTo(j, "attachment", r.Attachment);
  json::GetTo(j, "ephemeral", r.Ephemeral);
  json::GetTo(j, "systemExtra", r.SystemExtra);
  json::GetTo(j, "images", r.Images);
  json::GetTo(j, "outside", r.Outside);
}

void to_json(Json& j, const ThinkResult& r) {
  j = Json{{"conv", r.Conv}, {"messageId", r.MessageID}, {"text", r.Text}, {"route", r.Route}};
  j["steps"] = r.Steps.empty() ? Json(nullptr) : Json(r.Steps);
  j["memoryUsed"] = r.MemoryUsed.empty() ? Json(nullptr) : Json(r.MemoryUsed);
  // Starting from an object makes an empty `Usage` come out as {} instead of null.
  j["usage"] = Json::object();
  for (const auto& [k, v] : r.Usage) j["usage"][k] = v;
  j["cached"] = r.Cached;
  j["interrupted"] = r.Interrupted;
  if (r.Incomplete) {
    j["incomplete"] = true;
    j["incompleteReason"] = r.IncompleteReason;
  }
  if (r.Chosen) j["chosen"] = Json{{"provider", r.Chosen->Provider}, {"model", r.Chosen->Model}};
}

std::string QuoteOutsideName(std::string_view name) {
  std::string clean;
  // Repaired before the loop, so that decoding walks over well-formed characters only.
  const std::string valid = utf8::ToValid(name);
  for (size_t i = 0; i < valid.size();) {
    size_t len = 1;
    char32_t c = utf8::Decode(valid, i, &len);
    const bool control =
        c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029 || c == 0x85;
    if (!control) clean.append(valid, i, len);
    i += len;
  }
  // Quotes and backslashes are escaped here: Al"Bo becomes "Al\"Bo", with the outer quotes
  // included.
  return Json(clean).dump();
}

std::string errString(const std::optional<Error>& err) {
  // `chatWithRecovery` gets here with no error when the earlier candidates were skipped and not
  // tried; its reason text then ends after the colon.
  if (!err) return "";
  return text::OneLine(err->message(), 120);
}

}  // namespace ardun::brain

#include "brain/brain.h"

#include <cinttypes>
#include <cstdio>

#include "base/text.h"
#include "store/db.h"

namespace ardun::brain {

ardun::Result<std::unique_ptr<Brain>> Brain::New(store::DB* db,
                                                 std::shared_ptr<providers::Registry> reg,
                                                 router::Router router, tools::Registry* tools,
                                                 memory::Manager* memory, brisel::Engine* brisel,
                                                 Options opts) {
  TRY(db->ExecAll({
      "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, "
      "created INTEGER NOT NULL, updated INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS messages (rid INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT "
      "UNIQUE NOT NULL, conv TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, ts "
      "INTEGER NOT NULL, meta TEXT)",
      "CREATE INDEX IF NOT EXISTS messages_conv ON messages(conv, rid)",
  }));
  return std::unique_ptr<Brain>(
      new Brain(db, std::move(reg), std::move(router), tools, memory, brisel, std::move(opts)));
}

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
    brain::Settings s;
    s.Mode = "act";
    s.Style = "normal";
    s.Router.strategy = "hybrid";
    s.Router.allow_cloud = true;
    return s;
  };
}

std::string Brain::id(std::string_view prefix) {
  int64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = ++seq_;
  }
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

std::string errString(const std::optional<Error>& err) {
  if (!err) return "";
  return text::OneLine(err->message(), 120);
}

}  // namespace ardun::brain

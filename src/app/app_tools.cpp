// The assistant's tools over services only the core holds together: long-term
// memory, the hive of background helpers and the automation engine. The
// handlers only do the work; the registry applies the mode, approvals, rate
// limit and audit first. None of them may run for an outside sender: the brain
// offers such a request only tools that read nothing private.
#include "app/app_tools.h"

#include <string>

#include "app/app.h"
#include "app/services/background/background.h"
#include "automation/engine.h"
#include "base/utf8.h"
#include "memory/entry.h"

namespace ardun::app {
namespace {

// `s` cut to `n` code points, the last one replaced by "…" when it was longer.
std::string Shorten(std::string_view s, size_t n) {
  if (utf8::RuneCount(s) <= n) return std::string(s);
  return std::string(utf8::CutRunes(s, n - 1)) + "…";
}

}  // namespace

tools::Description DescribeMessagingSend(const tools::Args& args) {
  return {"Send " + args.Str("channel") + " message to " + args.Str("to") + ": \"" +
              Shorten(args.Str("text"), 120) + "\"",
          args.Str("to")};
}

tools::Description DescribeBeesCreate(const tools::Args& args) {
  return {"Create Rero-Dod \"" + args.Str("name") + "\" every " +
              std::to_string(args.Int("everyMinutes", 30)) + " min",
          args.Str("name")};
}

void App::registerAppTools() {
  std::vector<tools::Tool> list;
  list.push_back(tools::Make(
      "memory.remember", "memory", "low", "Save something about the user to long-term memory.",
      {{"content", "what to remember"}, {"kind", "fact|preference|procedural|semantic|episodic"}},
      [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
        std::string kind = a.Str("kind");
        if (!memory::IsKind(kind)) kind = "fact";
        auto id = Brain->Remember(ctx, kind, a.Str("content"), 0.8);
        if (!id) return id.error();
        return tools::Done("Remembered (" + kind + ")", Json{{"id", *id}});
      }));
  list.push_back(tools::Make("memory.recall", "memory", "low", "Search long-term memory.",
                             {{"query", "what to look for"}},
                             [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
                               memory::RecallOptions o;
                               o.limit = 8;
                               auto found = Memory->Recall(ctx, a.Str("query"), o);
                               if (!found) return found.error();
                               if (found->empty()) return tools::Done("No matching memories.");
                               std::string out;
                               for (const auto& m : *found) {
                                 out += "- [" + m.kind + "] " + m.content + "\n";
                               }
                               return tools::Done(std::move(out));
                             }));
  list.push_back(tools::Make(
      "bees.create", "bees", "medium",
      "Create and start a Rero-Dod that repeats a task on an interval.",
      {{"name", "short name"},
       {"task", "what to do each run"},
       {"everyMinutes", "interval in minutes (min 1)"}},
      [this](const Context&, const tools::Args& a) -> tools::Outcome {
        bees::Hive* h = HiveOf(*this);
        if (!h) return Error("zizo-riri unavailable");
        int64_t minutes = a.Int("everyMinutes", 30);
        if (minutes <= 0) minutes = 1;
        // Bounded before it becomes seconds: a huge number must not wrap
        // round into a short interval.
        if (minutes > 7 * 24 * 60) return Error("interval must be between 30 seconds and 7 days");
        auto b = h->Create(a.Str("name"), a.Str("task"), minutes * 60, "safe", "", true);
        if (!b) return b.error();
        return tools::Done("Rero-Dod \"" + b->name + "\" is buzzing");
      },
      &DescribeBeesCreate));
  list.push_back(tools::Make("automation.trigger", "automation", "medium",
                             "Fire an automation event by name.", {{"event", "event name"}},
                             [this](const Context&, const tools::Args& a) -> tools::Outcome {
                               automation::Engine* e = Auto ? Auto->Rules() : nullptr;
                               if (!e) return Error("automation unavailable");
                               int n = e->Emit(a.Str("event"), Json{{"source", "ardun"}});
                               return tools::Done("Triggered " + std::to_string(n) + " rule(s)");
                             }));
  // Every tool has a name and a handler, so registration cannot be refused.
  for (auto& t : list) (void)Tools->Register(std::move(t));
}

}  // namespace ardun::app

// The system prompt of a request and the history window the model sees.
#include <algorithm>
#include <ctime>

#include "agent/modes.h"
#include "base/text.h"
#include "brain/brain.h"
#include "brisel/engine.h"
#include "security/errors.h"
#include "tools/registry.h"

namespace ardun::brain {
namespace {

constexpr std::string_view kCapabilities =
    "\nCAPABILITIES: You can look at the user's screen with the screen.look tool, and the app can "
    "send you a webcam frame with their question when they ask you to look at the camera — "
    "describe what you actually see and give short, practical next steps. The user can enable "
    "Finger drag (Settings → Finger drag) to move the real mouse with hand gestures: point to "
    "move, pinch to click or drag windows, two fingers to scroll, palm or fist to pause; they can "
    "also tell you \"turn on finger drag\" or \"stop finger drag\".";

constexpr std::string_view kToolProtocol =
    "TOOLS: To use a tool, reply with ONLY one block in this exact format and nothing else:\n"
    "<tool>{\"name\":\"tool.name\",\"args\":{\"key\":\"value\"}}</tool>\n"
    "You will then receive the result and can call another tool or give the final answer. Use at "
    "most one tool per reply. Paths may start with ~ for the home folder. When you have the "
    "answer, reply normally without a tool block.";

// Rows read per request, before the token budget cuts further. Sixty messages of 200 bytes cost 60
// × 50 = 3000 tokens, exactly the default budget below.
constexpr size_t kHistoryRows = 60;
constexpr int64_t kDefaultHistoryBudget = 3000;

// "Thu 17 Dec 2026 08:04 UTC" in local time.
std::string LocalNow(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char rest[64];
  std::strftime(rest, sizeof rest, "%b %Y %H:%M %Z", &tm);
  char wd[8];
  std::strftime(wd, sizeof wd, "%a", &tm);
  // The day is added by hand because %d would pad it with a zero: this gives "Thu 1 Jan", not "Thu
  // 01 Jan".
  return std::string(wd) + " " + std::to_string(tm.tm_mday) + " " + rest;
}

// Four bytes count as one token, rounded up: 1 byte gives 1, 200 bytes give 203 / 4 = 50, and
// empty content costs 0.
int64_t TokenEstimate(std::string_view content) {
  return static_cast<int64_t>((content.size() + 3) / 4);
}

}  // namespace

// An exact-name allowlist: a newly registered tool stays out of the prompt for outside messages
// until its name is added here.
bool OutsideMayRun(std::string_view tool) { return tool == "time.now" || tool == "math.eval"; }

// Appends the sections in a fixed order that the golden tests compare byte for byte. With
// `outside` set, skills, memory and learned knowledge are left out and the tools are cut down by
// OutsideMayRun, but `extra` is still added as given.
Prompt Brain::systemPrompt(const Context& ctx, std::string_view mode, std::string_view text,
                           std::string_view extra, const brain::Settings& settings, bool outside) {
  Prompt out;
  std::string& p = out.Text;
  const agent::Style& style = agent::StyleByID(settings.Style);
  p += agent::PersonalityAnchor(settings.Persona.assistant_name, settings.Persona.user_name,
                                settings.Persona.language);
  p += "\nSTYLE: ";
  p += style.prompt;
  p += "\n";
  p += agent::ModeByID(mode).prompt;
  p += "\nNow: " + LocalNow(clock_) + ". OS: linux.";
  p += kCapabilities;
  // A message from someone else must not see what the user keeps private.
  if (!outside && !settings.Skills.empty()) p += "\nSKILLS:\n" + settings.Skills;
  if (!extra.empty()) {
    p += "\n";
    p += extra;
  }
  // A failed lookup drops the section and the prompt is still built. MemoryUsed stays empty unless
  // memory text went in.
  if (!outside && memory_) {
    auto mem = memory_->ContextFor(ctx, text, static_cast<int>(settings.MemoryBudget));
    if (mem && !mem->text.empty()) {
      p += "\nMEMORY (what you know about the user; use naturally, don't recite):\n" + mem->text;
      out.MemoryUsed = mem->kinds;
    }
  }
  if (!outside && brisel_) {
    // Learned knowledge gets half the memory budget: a MemoryBudget of 800 passes 400 here.
    auto known = brisel_->BuildContext(ctx, text, static_cast<int>(settings.MemoryBudget / 2));
    if (known && !known->empty()) p += "\nBRISEL (learned knowledge):\n" + *known;
  }
  if (tools_) {
    std::vector<tools::Tool> list = tools_->List();
    if (outside) {
      std::erase_if(list, [](const tools::Tool& t) { return !OutsideMayRun(t.name); });
    }
    // Plan mode lists bare names and leaves out the call protocol, so the model can name tools in
    // a plan without being told how to call them.
    if (mode == "plan") {
      std::vector<std::string> names;
      for (const tools::Tool& t : list) names.push_back(t.name);
      p += "\nTools that could be used after approval: " + text::Join(names, ", ");
    } else {
      p += "\nAVAILABLE TOOLS:\n";
      bool library = false;
      for (const tools::Tool& t : list) {
        const security::Risk risk = security::ParseRisk(t.risk);
        // Tools the mode would deny are not shown: ask mode lists low-risk tools, safe mode adds
        // the medium ones.
        if (security::RequiresApproval(mode, risk) == "deny") continue;
        std::vector<std::string> params;
        for (const auto& [name, hint] : t.params) params.push_back(name);  // map: byte order
        p += "- " + t.name + "(" + text::Join(params, ",") + "): " + t.description + " [" +
             std::string(security::RiskName(risk)) + "]\n";
      }
      for (const tools::Tool& t : list) library = library || t.name == "library.search";
      if (library) {
        p += "When an answer relies on the user's documents, cite the title and id of each "
             "document you used.\n";
      }
      p += kToolProtocol;
    }
  }
  p += "\n\nSTYLE (apply to every reply from now on, even if earlier messages used a different "
       "tone): ";
  p += style.prompt;
  return out;
}

// Walks the rows from the newest backwards until the budget is spent. An empty id or a failed read
// gives an empty history, not an error.
std::vector<providers::Message> Brain::history(const Context& ctx, std::string_view conv,
                                               int64_t budget) {
  std::vector<providers::Message> out;
  if (conv.empty()) return out;
  auto rows = Messages(ctx, conv, kHistoryRows);
  if (!rows) return out;
  if (budget <= 0) budget = kDefaultHistoryBudget;
  int64_t used = 0;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    // Other roles cost no tokens, though they still use up rows of the read above.
    if (it->Role != "user" && it->Role != "assistant") continue;
    used += TokenEstimate(it->Content);
    // Stops at the first message that does not fit, even if an older one would, so the window has
    // no gaps. At 50 tokens each, a budget of 149 keeps two.
    if (used > budget) break;
    out.push_back({it->Role, std::move(it->Content), {}});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace ardun::brain

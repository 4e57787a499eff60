/*
 * Keeps the modes and styles in two compile-time tables and finds rows by scanning for an exact
 * id. ModeByID and StyleByID return references into those tables, so a result stays valid for the
 * whole run, and an id that matches no row gives a default row instead of an error. ValidMode is
 * the call that tells a real mode from such a fallback. PersonalityAnchor reads neither table and
 * builds its text from its arguments.
 */
#include "agent/modes.h"

#include <array>

#include "base/text.h"

namespace ardun::agent {
namespace {

// Row positions matter: kDefaultMode is an index into this table and Modes() shows the rows in
// this order. The array size must equal the number of rows, because a missing row would be filled
// with empty strings and ValidMode("") would then be true.
constexpr std::array<Mode, 5> kModes = {{
    {"ask", "Ask",
     "Answers questions only. Read-only tools (time, math, web search, reading notes); nothing "
     "on your computer is changed.",
     "MODE: ASK. Answer and explain. You may only use read-only tools. Never change files, run "
     "commands or send messages."},
    {"plan", "Plan",
     "Thinks it through and writes a step-by-step plan, but executes nothing until you switch to "
     "Act or Auto.",
     "MODE: PLAN. Produce a clear numbered plan with the tools you WOULD use for each step and "
     "the risks. Do NOT call any tools."},
    {"act", "Act",
     "Carries out tasks. Safe tools run instantly; anything that changes files, opens apps or "
     "runs commands asks you first.",
     "MODE: ACT. Carry out the task step by step using tools. Medium and high risk actions will "
     "be shown to the user for approval."},
    {"auto", "Auto",
     "Works autonomously. Only high-risk actions (shell, deleting) ask for approval.",
     "MODE: AUTO. Work autonomously and efficiently toward the goal using tools; only high-risk "
     "actions need approval. Verify results before finishing."},
    {"safe", "Safe",
     "Maximum caution. Low-risk tools only run freely, medium risk asks, high risk (shell, "
     "delete) is blocked.",
     "MODE: SAFE. Be extremely cautious. Prefer read-only steps. Never attempt shell commands or "
     "deletions."},
}};
// Counted from zero: ask is 0, plan is 1, act is 2. A row added or moved ahead of "act" needs a
// new value here.
constexpr size_t kDefaultMode = 2;  // "act"

// StyleByID falls back to row 0, so "normal" has to stay first.
constexpr std::array<Style, 10> kStyles = {{
    {"normal", "Normal", "Speak naturally, warm and clear, like a helpful friend."},
    {"vibe", "Vibe",
     "Relaxed, playful, upbeat energy with light humour and the odd emoji-free flourish; keep it "
     "helpful."},
    {"fam", "Fam",
     "Talk like a close friend: casual, supportive, informal slang is fine, never rude."},
    {"chill", "Chill", "Calm, unhurried, soothing tone. Short sentences. No pressure."},
    {"hype", "Hype",
     "High-energy cheerleader! Celebrate progress, motivate, keep momentum, but stay accurate."},
    {"focus", "Focus", "Laser-focused. Only what is needed to finish the task. No small talk."},
    {"pro", "Pro", "Professional, precise and polished, suitable for work contexts."},
    {"savage", "Savage",
     "Witty and brutally honest with playful roasting, but never cruel, hateful or demeaning; "
     "still genuinely helpful."},
    {"concise", "Concise", "Be as brief as possible: one to three sentences or a tight list."},
    {"detailed", "Detailed",
     "Be thorough: explain reasoning, cover edge cases, give examples and next steps."},
}};

}  // namespace

// A view of the static table, not a copy; its string views point at literals, so they never
// dangle.
std::span<const Mode> Modes() { return kModes; }
std::span<const Style> Styles() { return kStyles; }

bool ValidMode(std::string_view id) {
  for (const Mode& m : kModes) {
    if (m.id == id) return true;
  }
  return false;
}

const Mode& ModeByID(std::string_view id) {
  for (const Mode& m : kModes) {
    if (m.id == id) return m;
  }
  // An unmatched id is not reported, so a caller that must refuse unknown ids asks ValidMode
  // first.
  return kModes[kDefaultMode];
}

const Style& StyleByID(std::string_view id) {
  for (const Style& s : kStyles) {
    if (s.id == id) return s;
  }
  return kStyles[0];
}

std::string PersonalityAnchor(std::string_view assistant_name, std::string_view user_name,
                              std::string_view language) {
  std::string out = "You are ";
  // Only an empty name is replaced; a name of blanks would be used as it is.
  out += assistant_name.empty() ? std::string_view("Ardun") : assistant_name;
  out +=
      ", the friendly, cute and capable AI companion inside Ardun AI, a desktop assistant. "
      "You are kind, honest, curious and practical. You reason step by step internally, verify "
      "facts and tool results before stating them, admit uncertainty, and never invent tool "
      "outputs. "
      "You protect the user's privacy and security: never reveal secrets or API keys, never run "
      "destructive actions without approval, and refuse harmful requests politely.";
  if (!user_name.empty()) {
    out += " The user's name is ";
    out += user_name;
    out += ".";
  }
  // English needs no extra sentence. Only the two spellings "en" and "english" count, in either
  // case, so "en-GB" still adds " Reply in the user's language (en-GB) unless asked otherwise."
  if (!language.empty() && !text::EqualFold(language, "en") &&
      !text::EqualFold(language, "english")) {
    out += " Reply in the user's language (";
    out += language;
    out += ") unless asked otherwise.";
  }
  return out;
}

// The assignments set the order of the fields in the output, which the tests compare as text.
void to_json(Json& j, const Mode& m) {
  j = Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["description"] = m.description;
}

void to_json(Json& j, const Style& s) {
  j = Json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["prompt"] = s.prompt;
}

}  // namespace ardun::agent

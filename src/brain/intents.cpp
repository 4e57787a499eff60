// Requests answered on the machine without a model: arithmetic, the time or
// date and "remember …" (local intents), and simple orders for one built-in
// tool when no model can answer (offline tools).
#include <re2/re2.h>

#include <array>
#include <ctime>

#include "base/text.h"
#include "base/utf8.h"
#include "brain/brain.h"
#include "brain/filter.h"
#include "brisel/engine.h"
#include "security/redact.h"
#include "tools/calc.h"
#include "tools/registry.h"

namespace ardun::brain {
namespace {

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  // A bare number such as "42" matches too, which is why Expression also asks for an operator.
  RE2 arithmetic{R"(^[\d\s\.\+\-\*/\^%\(\)!,×÷−]+$)"};
  // The lazy group leaves a final question mark outside the capture: "what is 2+2?" gives "2+2".
  RE2 question{R"((?i)^(?:what(?:'s| is)|calculate|compute|eval(?:uate)?|solve)\s+(.+?)\??$)"};
  RE2 time{
      R"((?i)^(?:what(?:'s| is) the )?(?:current )?(time|date|day)(?: is it| now| today)?\??$|^what time is it\??$|^what day is (?:it|today)\??$)"};
  // The dot does not match a line break, so text of several lines is not taken as something to
  // remember; neither is text over 500 characters.
  RE2 remember{R"((?i)^(?:please )?remember(?: that)?\s+(.{3,500})$)"};
  // The lazy first group splits at the earliest time word: "remind me to call Bob at 5 tomorrow"
  // gives "call Bob" and "at 5 tomorrow".
  RE2 reminder{R"((?i)^remind me (?:to )?(.+?)\s+((?:in|at|tomorrow|today|tonight)\b.*)$)"};
  RE2 search{R"((?i)^(?:search(?: the web)?(?: for)?|google|look up)\s+(.{2,300})$)"};
  RE2 open{R"((?i)^open\s+(https?://\S+)$)"};
  RE2 note{R"((?i)^(?:note|take a note|save a note)[:\s]+(.{2,1000})$)"};
  RE2 blanks{R"(\s+)"};
};

// Never destroyed, so the patterns stay usable while other static objects are torn down at exit.
const Patterns& P() {
  static const Patterns* const p = new Patterns();
  return *p;
}

// Strings rather than single chars, because ×, ÷ and − take several bytes in UTF-8.
constexpr std::array<std::string_view, 10> kOperators = {"+", "-", "*", "/", "^",
                                                         "%", "!", "×", "÷", "−"};

bool HasOperator(std::string_view s) {
  for (std::string_view op : kOperators) {
    if (s.find(op) != std::string_view::npos) return true;
  }
  return false;
}

struct WordOperator {
  std::string_view words;
  std::string_view becomes;
};
// The words are compared byte for byte, so the input must already be lower case. Most rows need a
// space on both sides, which keeps " x " from matching inside a word; " squared" and " cubed" need
// none after them, so they also match at the end of the text.
constexpr std::array<WordOperator, 11> kWordOperators = {{
    {" multiplied by ", " * "},
    {" times ", " * "},
    {" x ", " * "},
    {" divided by ", " / "},
    {" over ", " / "},
    {" plus ", " + "},
    {" minus ", " - "},
    {" to the power of ", " ^ "},
    {" squared", " ^ 2"},
    {" cubed", " ^ 3"},
    {" mod ", " % "},
}};

// Left to right; at each position the first row that matches, no overlaps.
std::string ReplaceWordOperators(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    for (const WordOperator& w : kWordOperators) {
      if (s.substr(i).starts_with(w.words)) {
        out += w.becomes;
        i += w.words.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// The expression to compute in `t`, or "" when it is none.
std::string Expression(std::string_view t) {
  const Patterns& p = P();
  if (RE2::FullMatch(t, p.arithmetic) && HasOperator(t)) return std::string(t);
  std::string sub;
  if (!RE2::FullMatch(t, p.question, &sub)) return "";
  // "What is 5 squared plus 2?" captures "5 squared plus 2", which becomes "5 ^ 2 + 2".
  std::string expr = ReplaceWordOperators(text::AsciiLower(sub));
  // Letters left after the replacement mean it was an ordinary question, such as "what is the
  // time", and later patterns get their turn.
  if (!RE2::FullMatch(expr, p.arithmetic) || !HasOperator(expr)) return "";
  RE2::GlobalReplace(&expr, p.blanks, " ");
  return expr;
}

// "09:05 on Friday, 3 May 2024" in local time.
std::string SpokenNow(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  // Fills the caller's own tm, unlike localtime, whose buffer is shared between threads.
  localtime_r(&t, &tm);
  char head[64];
  std::strftime(head, sizeof head, "%H:%M on %A, ", &tm);
  char tail[64];
  std::strftime(tail, sizeof tail, " %B %Y", &tm);
  // The day is added by hand because strftime's %d would pad it to "03".
  return std::string(head) + std::to_string(tm.tm_mday) + tail;
}

constexpr size_t kIntentStepOutputChars = 4000;

}  // namespace

// The first `n` characters of `s`, then "…" when it was longer.
std::string CutChars(std::string_view s, size_t n) {
  // Counts characters, not bytes, and the "…" comes on top of the limit: "abcd" cut to 3 gives
  // "abc…".
  if (utf8::RuneCount(s) <= n) return std::string(s);
  return std::string(utf8::CutRunes(s, n)) + "…";
}

// Tries arithmetic, then the time, then "remember"; the first that can answer wins. An empty
// LocalAnswer tells the caller that none did.
LocalAnswer Brain::localIntent(const Context& ctx, std::string_view text, bool outside) {
  const std::string_view t = text::TrimSpace(text);
  const Patterns& p = P();

  const std::string expr = Expression(t);
  if (!expr.empty()) {
    // An expression without a value gets no answer here and falls through to the patterns below.
    if (auto v = tools::EvalMath(expr)) {
      return {std::string(text::TrimSpace(expr)) + " = " + tools::FormatNumber(*v), {}, true};
    }
  }

  if (RE2::FullMatch(t, p.time)) return {"It's " + SpokenNow(clock_) + ".", {}, true};

  // Someone else's message must not write into the user's memory.
  std::string content;
  if (!outside && memory_ && RE2::FullMatch(t, p.remember, &content)) {
    content = std::string(text::TrimSpace(content));
    memory::Entry e;
    e.kind = "fact";
    e.content = content;
    e.importance = 0.9;
    verifier::Report rep = verifier::VerifyMemoryEntry(e);
    // A refusal is still a finished answer, so the user sees the reasons and the text goes no
    // further.
    if (!rep.ok) return {"I won't store that: " + text::Join(rep.issues, "; "), {}, true};
    // Success is claimed only once the store has accepted the entry; otherwise control reaches the
    // empty answer at the end. The Brisel result is dropped, so a failure there does not change
    // the reply.
    if (memory_->Remember(ctx, "fact", content, 0.9, "user.note", "chat")) {
      if (brisel_) (void)brisel_->Learn(ctx, "fact", "user.note", content, 2.0);
      return {"Got it, I'll remember that.", {}, true};
    }
  }
  return {};
}

// Each pattern must match the whole trimmed text, and the first match runs one tool. The order
// matters only where patterns overlap; no match returns an empty answer.
LocalAnswer Brain::offlineTools(const Context& ctx, std::string_view text, std::string_view mode,
                                std::string_view source) {
  const std::string_view t = text::TrimSpace(text);
  const Patterns& p = P();
  std::string a, b;
  if (RE2::FullMatch(t, p.reminder, &a, &b)) {
    return runOfflineTool(ctx, "reminders.add", tools::Args(Json{{"text", a}, {"when", b}}), mode,
                          source);
  }
  if (RE2::FullMatch(t, p.search, &a)) {
    LocalAnswer ans =
        runOfflineTool(ctx, "web.search", tools::Args(Json{{"query", a}}), mode, source);
    // Steps[0] exists because runOfflineTool adds one step on success and on failure alike. The
    // heading is left off an error message.
    if (ans.Steps[0].Error.empty()) ans.Text = "Here's what I found:\n" + ans.Text;
    return ans;
  }
  // A URL that ValidateURL refuses is not opened; the text goes on to the remaining patterns.
  if (RE2::FullMatch(t, p.open, &a) && security::ValidateURL(a, false)) {
    return runOfflineTool(ctx, "browser.open", tools::Args(Json{{"url", a}}), mode, source);
  }
  if (RE2::FullMatch(t, p.note, &a)) {
    return runOfflineTool(ctx, "notes.add", tools::Args(Json{{"body", a}}), mode, source);
  }
  for (std::string_view s : {"list my reminders", "show reminders", "what are my reminders"}) {
    if (text::EqualFold(t, s)) return runOfflineTool(ctx, "reminders.list", {}, mode, source);
  }
  for (std::string_view s : {"show my notes", "list notes", "list my notes"}) {
    if (text::EqualFold(t, s)) return runOfflineTool(ctx, "notes.list", {}, mode, source);
  }
  return {};
}

LocalAnswer Brain::runOfflineTool(const Context& ctx, std::string_view name, tools::Args args,
                                  std::string_view mode, std::string_view source) {
  const std::string tool(name);
  emit("brain:tool", Json{{"tool", tool}, {"args", args.values()}, {"status", "running"}});
  tools::Outcome out = tools_->Execute(
      ctx, name, args, tools::ExecOptions{std::string(mode), std::string(source), Approver});

  Step step;
  step.Tool = tool;
  step.Args = RedactArgs(args);
  // A tool may finish without an error and still report ok as false. Then OK is false while Error
  // stays empty, and the branch below reports "done".
  step.OK = !out.failed() && out.result.ok;
  // Only the step's copy is shortened; the answer's text keeps the whole output.
  step.Output = CutChars(out.result.output, kIntentStepOutputChars);
  step.Error = out.failed() ? out.error->message() : "";
  step.Report = verifier::VerifyToolResult(tool, out.error, out.result);

  LocalAnswer ans;
  ans.Handled = true;
  if (out.failed()) {
    emit("brain:tool", Json{{"tool", tool}, {"status", "error"}, {"output", step.Error}});
    ans.Text = "I couldn't do that: " + step.Error;
  } else {
    emit("brain:tool", Json{{"tool", tool},
                            {"status", "done"},
                            {"output", text::OneLine(out.result.output, 400)}});
    ans.Text = out.result.output;
  }
  // Moved last, since the error branch above still reads step.Error.
  ans.Steps.push_back(std::move(step));
  return ans;
}

}  // namespace ardun::brain

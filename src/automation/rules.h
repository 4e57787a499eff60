// The user's automation rules: the record with its trigger, condition tree and
// actions, the condition language (`Eval`) and the text templates that fill
// action fields from a run's payload (`Render`). Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ardun::automation {

// The trigger types, in their order: "time", "event", "webhook", "voice",
// "file", "manual".
const std::vector<std::string>& TriggerTypes();
// The action types, in their order: "tool", "prompt", "notify", "message".
const std::vector<std::string>& ActionTypes();
// The 13 condition operators, in their order.
const std::vector<std::string>& Operators();

// What starts a rule. Every key but `type` is left out of the JSON when empty.
struct Trigger {
  std::string type;
  int64_t every = 0;          // "time": seconds between runs
  std::string at;             // "time": daily local "HH:MM"
  std::vector<int> weekdays;  // "time": 0 = Sunday; empty = every day
  std::string event;          // "event"
  std::string phrase;         // "voice"
  std::string path;           // "file": canonical path
  std::string token;          // "webhook": 48 lower-case hex digits
};

// One step of a rule. Every key but `type` is left out of the JSON when empty.
struct Action {
  std::string type;
  std::string tool = {};
  Json args = {};  // object or null
  std::string prompt = {};
  std::string title = {};
  std::string body = {};
  std::string channel = {};
  std::string to = {};
  std::string text = {};
};

// One node of a condition tree. Every key is left out of the JSON when empty.
struct Cond {
  std::vector<Cond> all;
  std::vector<Cond> any;
  std::vector<Cond> not_;  // at most one: the optional `not` node
  std::string field;
  std::string op;
  Json value;  // null when absent
};

// One automation. Times are Unix milliseconds.
struct Rule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string mode;
  Trigger trigger;
  std::optional<Cond> condition;
  std::vector<Action> actions;
  int64_t runs = 0;
  int64_t lastRun = 0;
  std::string lastResult;
  int64_t created = 0;
};

void to_json(Json& j, const Trigger& t);
void from_json(const Json& j, Trigger& t);
void to_json(Json& j, const Action& a);
void from_json(const Json& j, Action& a);
void to_json(Json& j, const Cond& c);
void from_json(const Json& j, Cond& c);
void to_json(Json& j, const Rule& r);
void from_json(const Json& j, Rule& r);

// The value at a dotted path of `payload`, or null when not found.
const Json* Lookup(const Json& payload, std::string_view path);

// The text form of a value: absent → "", text → itself, numbers in their
// shortest form (exponent form from 1e+06 up and below 0.0001), booleans
// "true"/"false", lists "[a b]", objects "map[k:v]" (keys in order).
std::string TextForm(const Json* v);
// The number form of a value, if it has one.
std::optional<double> NumberForm(const Json* v);

// Whether the condition tree (none: holds) holds for `payload`. Bad data
// never fails: unknown operators and bad patterns make their node fail.
bool Eval(const Cond* c, const Json& payload);
inline bool Eval(const std::optional<Cond>& c, const Json& payload) {
  return Eval(c ? &*c : nullptr, payload);
}

// Replaces every "{{ path }}" in `text` by the text form of the payload value
// at that dotted path, cut to its first 4000 bytes ("" when not found). A
// rendered value is not rendered again.
std::string Render(std::string_view text, const Json& payload);

// Whether rendering `text` can bring in text from outside the rule: any
// placeholder but the engine's own clock ("time…"). Webhook bodies, event
// data, file triggers and the outputs of earlier steps are all outside.
bool CarriesOutsideText(std::string_view text);

// A shell command filled from a template. The outside values never enter the
// script: each placeholder became a reference to a positional parameter
// ("${1}", double-quoted where it stands as a word), and the values are
// passed beside it (`sh -c SCRIPT sh VALUE1 VALUE2 …`), so whatever they hold
// they stay data. The same path always gets the same parameter.
struct ShellScript {
  std::string command;
  std::vector<std::string> values;  // $1, $2, … in order
};

// Fills a `shell.exec` command template. Fails, naming the placeholder, when
// one stands where a parameter reference would not be one plain value: in
// single or $'…' quotes, backquotes, a comment, arithmetic, a here-document
// with a quoted delimiter or read by a shell, a script string given to a
// shell or interpreter ("sh -c", "eval", "python -c", …), or right after a
// backslash or a "$".
Result<ShellScript> RenderShell(std::string_view text, const Json& payload);

// The check RenderShell makes, for a template alone (when a rule is saved).
Status CheckShellTemplate(std::string_view text);

// Unicode lower case (simple one-to-one mapping).
std::string LowerText(std::string_view s);

// `s` as one single-quoted POSIX shell word.
std::string ShellQuote(std::string_view s);

}  // namespace ardun::automation

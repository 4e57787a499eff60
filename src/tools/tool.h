// The records of one tool and one tool call: what a tool is (`Tool`), the
// arguments of a call (`Args`), what a handler gives back (`Result`, beside its
// failure in an `Outcome`) and how a caller asks for a run (`ExecOptions`).
//
// Naming note: inside namespace ardun::tools, `Result` is the tool result
// record; the error-model template is spelled `ardun::Result<T>` here.
//
// All types are plain values; a `Tool` is immutable once registered and its
// functions may be called from any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::tools {

class Approver;

// The arguments of one call: argument name → any JSON value. Numbers that came
// from parsed JSON text count as numbers held as their literal text.
class Args {
 public:
  Args() : values_(Json::object()) {}
  // Takes `values` when it is an object; anything else (null included) gives no arguments.
  explicit Args(Json values);

  // Text of the argument: a text gives itself; an integer its decimal digits; a
  // floating-point number its shortest general form (1e+06, 42, 0.5); a boolean
  // "true"/"false"; anything else and a missing argument "".
  std::string Str(std::string_view name) const;
  // Integer of the argument: an integer itself; a floating-point number truncated
  // toward zero; a text that starts (after blanks) with an optionally signed
  // decimal integer that integer; otherwise `def`.
  int64_t Int(std::string_view name, int64_t def) const;
  // True for the boolean true and the exact texts "true", "1" and "yes".
  bool Bool(std::string_view name) const;

  // Sets one argument (for callers that build a call in code).
  Args& Set(std::string_view name, Json value);
  bool Has(std::string_view name) const;
  const Json& values() const { return values_; }

 private:
  const Json* Find(std::string_view name) const;
  Json values_;  // always an object
};

// What a handler and Execute give back. Serialised as {ok, output, data?};
// `images` never leaves the process as part of this record.
struct Result {
  bool ok = false;
  std::string output;
  Json data;                        // null when there is none (then left out of JSON)
  std::vector<std::string> images;  // data URLs (JPEG screenshots of the screen tools)
};
void to_json(Json& j, const Result& r);

// A successful result with `output` and optional `data`.
Result Done(std::string output, Json data = nullptr);

// A result and, beside it, the failure if there was one: a failing handler may
// still hand back a partial result, which Execute passes on with the error.
struct Outcome {
  Outcome() = default;
  Outcome(Result r) : result(std::move(r)) {}  // NOLINT: handlers return a Result directly
  Outcome(Error e) : error(std::move(e)) {}    // NOLINT: or an Error
  Outcome(Result r, Error e) : result(std::move(r)), error(std::move(e)) {}

  bool failed() const { return error.has_value(); }

  Result result;
  std::optional<Error> error;
};

// The summary of one call (shown on the approval card and in the audit row)
// and its target (a path, command, host or id; the scope of an "always" grant
// when no folder applies).
struct Description {
  std::string summary;
  std::string target;
};

// The tool's body. The context carries the caller's cancellation and the tool
// time limit; a handler should return soon after it ends.
using Handler = std::function<Outcome(const Context& ctx, const Args& args)>;
using Describer = std::function<Description(const Args& args)>;
// The risk of one call ("low", "medium", "high"); "" keeps the tool's risk.
using RiskFunc = std::function<std::string(const Args& args)>;

// One registered tool. The first five fields are serialised under the keys
// name, description, risk, params and category; the functions never are.
struct Tool {
  std::string name;         // unique, dotted lower-case words: "fs.read"
  std::string description;  // one sentence for the model and the tool list
  std::string risk;         // "low", "medium", "high"; "" becomes "medium" on Register
  std::map<std::string, std::string> params;  // argument name → short hint
  std::string category;     // "core", "web", "files", "system", "productivity", …
  Handler handler;          // required
  Describer describe;       // optional
  RiskFunc risk_for;        // optional
};
void to_json(Json& j, const Tool& t);

// A tool record from its parts.
Tool Make(std::string name, std::string category, std::string risk, std::string description,
          std::map<std::string, std::string> params, Handler handler, Describer describe = {});

// How one call is made.
struct ExecOptions {
  std::string mode;              // assistant mode id; "" means "act"
  std::string source;            // who asks ("chat", "ui", "automation"); audit actor
  Approver* approver = nullptr;  // may be absent; must outlive the call
};

}  // namespace ardun::tools

#include "automation/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "base/text.h"
#include "base/utf8.h"
#include "embed/unicode.h"

namespace ardun::automation {

namespace {

constexpr size_t kMaxRendered = 4000;

}  // namespace

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = utf8::Decode(s, i, &n);
    utf8::Append(out, embed::LowerRune(c));
    i += n ? n : 1;
  }
  return out;
}

namespace {

std::string Lower(std::string_view s) { return LowerText(s); }

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = std::stoi(s.substr(s.find('e') + 1));
  if (exp < -4 || exp >= 6) return s;  // already "1e+06", "2.5e-05"
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

const RE2& PlaceholderRE() {
  static const RE2 re(R"(\{\{\s*([A-Za-z0-9_.]+)\s*\}\})");
  return re;
}

std::string RenderWith(std::string_view text, const Json& payload, bool shell) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // The shell's quoting state of the text copied so far: 0 plain, '\'',
  // '"' or '$' ($'...').
  char state = 0;
  bool escaped = false;
  auto copy = [&](std::string_view part) {
    for (char c : part) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
        continue;
      }
      switch (state) {
        case 0:
          if (c == '\\')
            escaped = true;
          else if (c == '\'')
            state = (out.size() >= 2 && out[out.size() - 2] == '$') ? '$' : '\'';
          else if (c == '"')
            state = '"';
          break;
        case '\'':
          if (c == '\'') state = 0;
          break;
        case '"':
          if (c == '\\')
            escaped = true;
          else if (c == '"')
            state = 0;
          break;
        case '$':
          if (c == '\\')
            escaped = true;
          else if (c == '\'')
            state = 0;
          break;
      }
    }
  };
  while (pos <= text.size() &&
         PlaceholderRE().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    copy(text.substr(pos, start - pos));
    std::string path(groups[1].data(), groups[1].size());
    std::string value = TextForm(Lookup(payload, path));
    value = std::string(utf8::CutBytes(value, kMaxRendered));
    if (!shell) {
      out += value;
    } else {
      if (escaped) {
        // A backslash right before the placeholder would escape the opening
        // quote and leave the value bare: it is dropped.
        out.pop_back();
        escaped = false;
      }
      if (state == 0) {
        out += ShellQuote(value);
      } else {
        const char close = state == '"' ? '"' : '\'';
        out.push_back(close);
        out += ShellQuote(value);
        if (state == '$') {
          out += "$'";
        } else {
          out.push_back(close);
        }
      }
    }
    pos = start + groups[0].size();
  }
  if (pos < text.size()) copy(text.substr(pos));
  return out;
}

}  // namespace

const std::vector<std::string>& TriggerTypes() {
  static const std::vector<std::string> v = {"time", "event", "webhook", "voice", "file", "manual"};
  return v;
}

const std::vector<std::string>& ActionTypes() {
  static const std::vector<std::string> v = {"tool", "prompt", "notify", "message"};
  return v;
}

const std::vector<std::string>& Operators() {
  static const std::vector<std::string> v = {
      "eq",  "ne",     "contains", "not_contains", "gt",          "gte",      "lt",
      "lte", "exists", "matches",  "in",           "starts_with", "ends_with"};
  return v;
}

// ---- JSON.

void to_json(Json& j, const Trigger& t) {
  j = Json::object();
  j["type"] = t.type;
  json::SetOmitEmpty(j, "every", t.every);
  json::SetOmitEmpty(j, "at", t.at);
  json::SetOmitEmpty(j, "weekdays", t.weekdays);
  json::SetOmitEmpty(j, "event", t.event);
  json::SetOmitEmpty(j, "phrase", t.phrase);
  json::SetOmitEmpty(j, "path", t.path);
  json::SetOmitEmpty(j, "token", t.token);
}

void from_json(const Json& j, Trigger& t) {
  json::GetTo(j, "type", t.type);
  json::GetTo(j, "every", t.every);
  json::GetTo(j, "at", t.at);
  json::GetTo(j, "weekdays", t.weekdays);
  json::GetTo(j, "event", t.event);
  json::GetTo(j, "phrase", t.phrase);
  json::GetTo(j, "path", t.path);
  json::GetTo(j, "token", t.token);
}

void to_json(Json& j, const Action& a) {
  j = Json::object();
  j["type"] = a.type;
  json::SetOmitEmpty(j, "tool", a.tool);
  if (a.args.is_object() && !a.args.empty()) j["args"] = a.args;
  json::SetOmitEmpty(j, "prompt", a.prompt);
  json::SetOmitEmpty(j, "title", a.title);
  json::SetOmitEmpty(j, "body", a.body);
  json::SetOmitEmpty(j, "channel", a.channel);
  json::SetOmitEmpty(j, "to", a.to);
  json::SetOmitEmpty(j, "text", a.text);
}

void from_json(const Json& j, Action& a) {
  json::GetTo(j, "type", a.type);
  json::GetTo(j, "tool", a.tool);
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Json::type_error::create(302, "args must be an object", &*it);
    a.args = *it;
  }
  json::GetTo(j, "prompt", a.prompt);
  json::GetTo(j, "title", a.title);
  json::GetTo(j, "body", a.body);
  json::GetTo(j, "channel", a.channel);
  json::GetTo(j, "to", a.to);
  json::GetTo(j, "text", a.text);
}

void to_json(Json& j, const Cond& c) {
  j = Json::object();
  json::SetOmitEmpty(j, "all", c.all);
  json::SetOmitEmpty(j, "any", c.any);
  if (!c.not_.empty()) j["not"] = c.not_.front();
  json::SetOmitEmpty(j, "field", c.field);
  json::SetOmitEmpty(j, "op", c.op);
  if (!c.value.is_null()) j["value"] = c.value;
}

void from_json(const Json& j, Cond& c) {
  json::GetTo(j, "all", c.all);
  json::GetTo(j, "any", c.any);
  if (auto it = j.find("not"); it != j.end() && !it->is_null()) {
    c.not_.clear();
    c.not_.push_back(it->get<Cond>());
  }
  json::GetTo(j, "field", c.field);
  json::GetTo(j, "op", c.op);
  if (auto it = j.find("value"); it != j.end()) c.value = *it;
}

void to_json(Json& j, const Rule& r) {
  j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["enabled"] = r.enabled;
  j["mode"] = r.mode;
  j["trigger"] = r.trigger;
  if (r.condition) j["condition"] = *r.condition;
  j["actions"] = r.actions;
  j["runs"] = r.runs;
  j["lastRun"] = r.lastRun;
  j["lastResult"] = r.lastResult;
  j["created"] = r.created;
}

void from_json(const Json& j, Rule& r) {
  json::GetTo(j, "id", r.id);
  json::GetTo(j, "name", r.name);
  json::GetTo(j, "enabled", r.enabled);
  json::GetTo(j, "mode", r.mode);
  json::GetTo(j, "trigger", r.trigger);
  json::GetTo(j, "condition", r.condition);
  json::GetTo(j, "actions", r.actions);
  json::GetTo(j, "runs", r.runs);
  json::GetTo(j, "lastRun", r.lastRun);
  json::GetTo(j, "lastResult", r.lastResult);
  json::GetTo(j, "created", r.created);
}

// ---- Values.

const Json* Lookup(const Json& payload, std::string_view path) {
  const Json* cur = &payload;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string TextForm(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return FloatText(v->get<double>());
  std::string out;
  if (v->is_array()) {
    out = "[";
    bool first = true;
    for (const Json& e : *v) {
      if (!first) out += ' ';
      first = false;
      out += TextForm(&e);
    }
    return out + "]";
  }
  // Objects list their keys in sorted order, so the text stays stable
  // whatever order the sender used.
  std::map<std::string, const Json*> sorted;
  for (auto it = v->begin(); it != v->end(); ++it) sorted[it.key()] = &it.value();
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + TextForm(e);
  }
  return out + "]";
}

std::optional<double> NumberForm(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (!v->is_string()) return std::nullopt;
  const std::string& raw = v->get_ref<const std::string&>();
  std::string_view s = text::TrimSpace(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out-of-range texts read as infinities or zero, as strtod would give.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// ---- Conditions.

namespace {

bool Compare(const Json* f, std::string_view op, const Json& vj) {
  const Json* v = vj.is_null() ? nullptr : &vj;
  if (op == "eq" || op == "ne") {
    bool eq;
    auto fn = NumberForm(f);
    auto vn = NumberForm(v);
    if (fn && vn) {
      eq = *fn == *vn;
    } else {
      eq = Lower(TextForm(f)) == Lower(TextForm(v));
    }
    return op == "eq" ? eq : !eq;
  }
  if (op == "contains" || op == "not_contains") {
    bool has = Lower(TextForm(f)).find(Lower(TextForm(v))) != std::string::npos;
    return op == "contains" ? has : !has;
  }
  if (op == "starts_with") return Lower(TextForm(f)).starts_with(Lower(TextForm(v)));
  if (op == "ends_with") return Lower(TextForm(f)).ends_with(Lower(TextForm(v)));
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    auto fn = NumberForm(f);
    auto vn = NumberForm(v);
    if (!fn || !vn) return false;
    if (op == "gt") return *fn > *vn;
    if (op == "gte") return *fn >= *vn;
    if (op == "lt") return *fn < *vn;
    return *fn <= *vn;
  }
  if (op == "exists") {
    if (vj.is_boolean()) return (f != nullptr) == vj.get<bool>();
    return f != nullptr;
  }
  if (op == "matches") {
    RE2 re(TextForm(v), RE2::Quiet);
    if (!re.ok()) return false;
    return RE2::PartialMatch(TextForm(f), re);
  }
  if (op == "in") {
    if (!vj.is_array()) return false;
    const std::string want = Lower(TextForm(f));
    for (const Json& e : vj) {
      if (Lower(TextForm(&e)) == want) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

bool Eval(const Cond* c, const Json& payload) {
  if (c == nullptr) return true;
  for (const Cond& child : c->all) {
    if (!Eval(&child, payload)) return false;
  }
  if (!c->any.empty()) {
    bool one = false;
    for (const Cond& child : c->any) {
      if (Eval(&child, payload)) {
        one = true;
        break;
      }
    }
    if (!one) return false;
  }
  if (!c->not_.empty() && Eval(&c->not_.front(), payload)) return false;
  if (c->field.empty()) return true;
  if (c->op.size() < 2 || c->op.size() > 12) return false;
  return Compare(Lookup(payload, c->field), c->op, c->value);
}

// ---- Templates.

std::string Render(std::string_view text, const Json& payload) {
  return RenderWith(text, payload, false);
}

std::string RenderShell(std::string_view text, const Json& payload) {
  return RenderWith(text, payload, true);
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace ardun::automation

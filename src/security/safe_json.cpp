#include "security/safe_json.h"

#include <vector>

#include "security/errors.h"

namespace ardun::security {
namespace {

constexpr size_t kMaxBytes = 8 * 1024 * 1024;
constexpr size_t kMaxDepth = 64;

// Builds the tree while the parser reads, refusing as soon as a value lies too
// deep or an object key is one that script prototypes use. nlohmann's parser is
// iterative, so refusing here bounds both memory and stack for any input.
class LimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LimitedBuilder(Json& root) : root_(root) {}

  const std::optional<Error>& error() const { return error_; }

  bool null() { return Value(nullptr); }
  bool boolean(bool v) { return Value(v); }
  bool number_integer(number_integer_t v) { return Value(v); }
  bool number_unsigned(number_unsigned_t v) { return Value(v); }
  bool number_float(number_float_t v, const string_t&) { return Value(v); }
  bool string(string_t& v) { return Value(std::move(v)); }
  bool binary(binary_t& v) { return Value(std::move(v)); }

  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(string_t& k) {
    if (k == "__proto__" || k == "constructor" || k == "prototype") {
      error_ = NewError("json_pollution", "forbidden key " + k);
      return false;
    }
    member_ = &(*stack_.back())[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view text = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest is the sentence.
    if (text.starts_with('[')) {
      if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    error_ = NewError("json_invalid", std::string(text));
    return false;
  }

 private:
  // The depth of the value about to be placed is the number of open containers.
  bool Enter() {
    if (stack_.size() > kMaxDepth) {
      error_ = NewError("json_deep", "JSON nesting too deep");
      return false;
    }
    return true;
  }

  template <class V>
  Json* Place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(v));
      return &top.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  template <class V>
  bool Value(V&& v) {
    if (!Enter()) return false;
    Place(std::forward<V>(v));
    return true;
  }

  bool Open(Json::value_t t) {
    if (!Enter()) return false;
    stack_.push_back(Place(t));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;  // open containers, innermost last
  Json* member_ = nullptr;    // the object member whose value comes next
  std::optional<Error> error_;
};

Result<Json> Parse(std::string_view bytes, bool whole) {
  if (bytes.size() > kMaxBytes) return NewError("json_large", "payload too large");
  Json root;
  LimitedBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return NewError("json_invalid", e.what());
  }
  if (builder.error()) return *builder.error();
  if (!ok) return NewError("json_invalid", "invalid JSON");
  return root;
}

}  // namespace

Result<Json> SafeJSONParse(std::string_view bytes) { return Parse(bytes, false); }

Result<Json> SafeJSONParseWhole(std::string_view bytes) { return Parse(bytes, true); }

}  // namespace ardun::security

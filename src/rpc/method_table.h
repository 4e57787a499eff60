// The one table of page-callable methods, shared by the loopback RPC server and
// the desktop window's bound object, and the source of the generated list of
// method names the pages' shim is built from.
//
// Each method is registered once with its C++ signature; templates derive the
// number of parameters, a strict decoder for each parameter and the shape of
// the result from it:
//
//   Methods<API> table(&api);
//   table.Add("Send", &API::Send)
//        .Add("Ping", [](int64_t n) { return n + 1; });
//
// Parameters may be bool, any integer, double/float, std::string, ardun::Json,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, enums and records
// with a nlohmann from_json (taken by value or const reference). Results may be
// void, a plain value T (anything with a to_json), Status (an error only),
// Result<T>, or WithError<T> (a value and an error together, see below).
//
// Decoding rules, with positions counted from 0: a missing trailing argument
// or a null one leaves the parameter at its zero value (T{}); an argument of
// the wrong JSON type, a fraction or out-of-range number for an integer, or a
// record that does not decode is "arg %d: invalid". Records decode only from
// JSON objects.
//
// Every entry also states its lock policy (WhileLocked): whether it answers
// while the app is locked. The table holds the check itself: once a lock gate
// is set, every method not allowed while locked is refused before its
// arguments are decoded, with its empty result and the gate's error, so a
// method cannot forget the lock. An entry that states no policy is refused.
//
// Thread-safety: register every method and set the gate before the table is
// shared; after that
// Call, Has and Names are safe from any number of threads at once (the methods
// themselves take care of their own locking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ardun::rpc {

// A value returned together with an error, for methods that hand back their
// (usually empty) record alongside a failure, such as a refused lock check.
// Both travel to the caller: `value` as the result, `error` as the error text.
template <class T>
struct WithError {
  T value{};
  std::optional<Error> error;  // nullopt: no error
};

// Whether a method answers while the app is locked.
enum class WhileLocked {
  kUnstated,  // registered without a policy: refused, and a fault of the registration
  kRefused,   // refused with the lock error
  kAllowed,   // answers as usual (the lock screen, window and stop controls)
};

// The outcome of a call that reached its method.
struct Reply {
  std::string result = "null";  // the method's result as JSON text
  std::string error;            // the method's error text, "" when none
};

// Arguments are refused beyond this nesting depth (the array itself is level 0)
// so that no request can exhaust the stack of the recursive decoders.
inline constexpr int kMaxArgsDepth = 64;

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, Error>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsExpected<Result<T>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsWithError : std::false_type {};
template <class T>
struct IsWithError<WithError<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

bool DecodeBool(const Json& j, bool& out);
bool DecodeString(const Json& j, std::string& out);
bool DecodeDouble(const Json& j, double& out);
bool DecodeInt64(const Json& j, int64_t& out);
bool DecodeUint64(const Json& j, uint64_t& out);
// Runs a record's or enum's from_json, turning its exceptions into false.
bool DecodeWith(const std::function<void()>& from_json);

// Decodes `j` (not null) into `out`, which holds its zero value; false when
// the JSON does not fit the type.
template <class T>
bool Decode(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(j, out);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      if (!DecodeInt64(j, v) || !std::in_range<T>(v)) return false;
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      if (!DecodeUint64(j, v) || !std::in_range<T>(v)) return false;
      out = static_cast<T>(v);
    }
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (!DecodeDouble(j, v)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(j, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!Decode(j, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    out.clear();
    out.reserve(j.size());
    for (const Json& e : j) {
      typename T::value_type v{};
      if (!e.is_null() && !Decode(e, v)) return false;
      out.push_back(std::move(v));
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      if (!it.value().is_null() && !Decode(it.value(), v)) return false;
      out.insert_or_assign(it.key(), std::move(v));
    }
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    return DecodeWith([&] { j.get_to(out); });
  } else {
    static_assert(std::is_class_v<T>, "unsupported parameter type");
    if (!j.is_object()) return false;
    return DecodeWith([&] { j.get_to(out); });
  }
}

template <class T>
std::string Encode(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return json::Dump(v);
  } else {
    return json::Dump(Json(v));
  }
}

// The reply for a method's returned value, by the shape of its type.
// The result a method of result type R answers when it is refused before it
// runs: its empty record, or null for methods with nothing to return.
template <class R>
std::string EmptyResult() {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else if constexpr (IsExpected<T>::value) {
    using V = typename IsExpected<T>::Value;
    if constexpr (std::is_void_v<V>) {
      return "null";
    } else {
      return Encode(V{});
    }
  } else if constexpr (IsWithError<T>::value) {
    return Encode(decltype(T::value){});
  } else {
    return Encode(T{});
  }
}

template <class R>
Reply Shape(R&& r) {
  using T = std::remove_cvref_t<R>;
  Reply out;
  if constexpr (IsExpected<T>::value) {
    using V = typename IsExpected<T>::Value;
    if (!r) out.error = r.error().message();
    if constexpr (!std::is_void_v<V>) out.result = r ? Encode(*r) : Encode(V{});
  } else if constexpr (IsWithError<T>::value) {
    out.result = Encode(r.value);
    if (r.error) out.error = r.error->message();
  } else {
    out.result = Encode(r);
  }
  return out;
}

// The parameter and result types of a callable's signature.
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};

std::string ArgInvalid(size_t position);

// Decodes `args` (a JSON array no longer than the parameter list) into the
// parameters and calls `call` with them; returns "arg %d: invalid" for the
// first argument that does not fit.
template <class Params, class R, class Call, size_t... I>
Result<Reply> Invoke(const Call& call, const std::string& name, const Json& args,
                     std::index_sequence<I...>) {
  Params values{};
  size_t bad = SIZE_MAX;
  auto decode = [&](size_t i, auto& value) {
    if (bad != SIZE_MAX || i >= args.size() || args[i].is_null()) return;
    if (!Decode(args[i], value)) bad = i;
  };
  (decode(I, std::get<I>(values)), ...);
  (void)decode;  // unused by methods without parameters
  if (bad != SIZE_MAX) return Error(ArgInvalid(bad));
  try {
    if constexpr (std::is_void_v<R>) {
      call(std::move(std::get<I>(values))...);
      return Reply{};
    } else {
      return Shape(call(std::move(std::get<I>(values))...));
    }
  } catch (...) {
    // A method's crash must not take the server or the window down with it.
    return Reply{"null", "internal error in " + name};
  }
}

}  // namespace detail

// The type-erased table: names and their invokers. Register through Add (for
// callables) or through Methods<Api>::Add (for member functions of a facade).
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  virtual ~Table() = default;

  // Registers `fn`, a function pointer or a lambda with a single call
  // operator, under `name` (exact letter case) with its lock policy. A name
  // registered again replaces the earlier method.
  template <class F>
  Table& Add(std::string name, F fn, WhileLocked lock = WhileLocked::kUnstated) {
    using Sig = detail::Signature<std::decay_t<F>>;
    using Params = typename Sig::Params;
    constexpr size_t n = std::tuple_size_v<Params>;
    Insert(std::move(name), n,
           [fn = std::move(fn)](const std::string& self, const Json& args) -> Result<Reply> {
             return detail::Invoke<Params, typename Sig::Result>(fn, self, args,
                                                                 std::make_index_sequence<n>{});
           },
           lock, detail::EmptyResult<typename Sig::Result>());
    return *this;
  }

  // The lock check of every call: returns the refusal text while locked and
  // nullopt otherwise. Methods not allowed while locked answer that text and
  // their empty result without running. Without a gate nothing is refused.
  using LockGate = std::function<std::optional<std::string>()>;
  void SetLockGate(LockGate gate) { gate_ = std::move(gate); }

  // The lock policy `name` was registered with; nullopt for an unknown name.
  std::optional<WhileLocked> LockPolicy(std::string_view name) const;

  // Whether a method of exactly this name is registered.
  bool Has(std::string_view name) const;

  // The registered names, in registration order.
  const std::vector<std::string>& Names() const { return names_; }

  // Calls the method `name` with `args`, the text of a JSON array of its
  // arguments ("" means no arguments). Refusals before the call are errors:
  // "no such method" (kind kNotFound), "args must be a JSON array", "too many
  // args" and "arg %d: invalid". A call that ran yields its Reply, whose error
  // text is the method's own, unredacted ("internal error in NAME" when it
  // threw).
  // A method refused by the lock gate answers its empty result with the
  // gate's text, before its arguments are looked at.
  Result<Reply> Call(std::string_view name, std::string_view args) const;

 protected:
  using Invoker = std::function<Result<Reply>(const std::string& name, const Json& args)>;
  void Insert(std::string name, size_t arity, Invoker invoke, WhileLocked lock,
              std::string empty_result);

 private:
  struct Entry {
    std::string name;
    size_t arity = 0;
    Invoker invoke;
    WhileLocked lock = WhileLocked::kUnstated;
    std::string empty_result;  // the answer when refused before running
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> methods_;
  std::vector<std::string> names_;
  LockGate gate_;
};

// A table over one facade object: member functions register by pointer.
template <class Api>
class Methods : public Table {
 public:
  // `api` must outlive the table; it may be null for a table only asked for
  // its names.
  explicit Methods(Api* api) : api_(api) {}

  // The facade the member functions are called on (null for a names-only
  // table).
  Api* api() const { return api_; }

  template <class F>
  Methods& Add(std::string name, F fn, WhileLocked lock = WhileLocked::kUnstated) {
    if constexpr (std::is_member_function_pointer_v<F>) {
      using Sig = detail::Signature<F>;
      using Params = typename Sig::Params;
      constexpr size_t n = std::tuple_size_v<Params>;
      Insert(std::move(name), n,
             [api = api_, fn](const std::string& self, const Json& args) -> Result<Reply> {
               auto call = [&](auto&&... a) { return (api->*fn)(std::forward<decltype(a)>(a)...); };
               return detail::Invoke<Params, typename Sig::Result>(call, self, args,
                                                                   std::make_index_sequence<n>{});
             },
             lock, detail::EmptyResult<typename Sig::Result>());
    } else {
      Table::Add(std::move(name), std::move(fn), lock);
    }
    return *this;
  }

 private:
  Api* api_;
};

// The text of the generated page module that lists the callable names:
// "export const METHODS = [...];" with a leading comment.
std::string RenderMethodsJS(const std::vector<std::string>& names);

}  // namespace ardun::rpc

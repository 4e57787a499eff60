// The program's own catalogue of what it can do: a fixed list of named
// capabilities in categories, plus dynamic entries the application core sets
// at run time for the tools and providers actually registered. Descriptive
// only; nothing switches behaviour on it.
//
// Thread safety: every method may be called from any thread. The static part
// is read-only; the dynamic part is guarded by a reader/writer lock.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ardun::features {

struct Feature {
  std::string id;        // category, ".", and a slug of the name
  std::string category;  // the category key
  std::string name;      // the display name
  bool dynamic = false;  // set at run time

  bool operator==(const Feature&) const = default;
};

// {"id", "category", "name"} plus "dynamic": true for run-time entries.
void to_json(Json& j, const Feature& f);

// The id of `name` in `category`: the category, ".", and the name lower-cased
// with every run of characters other than a–z and 0–9 turned into one "-",
// with no "-" at either end ("chat.enter-to-send-shift-enter-newline").
std::string FeatureID(std::string_view category, std::string_view name);

class Catalogue {
 public:
  // Every capability, static entries first in the dedup, sorted by category and
  // then by name (byte order). Of entries with the same id only the first is
  // kept, so a dynamic entry never shadows a static one.
  std::vector<Feature> List() const;
  // The number of entries of List().
  size_t Count() const;
  // Whether a capability matches `query` (trimmed, lower-cased): its id, its
  // lower-cased name or its category equals the query; failing that, a query
  // longer than 3 bytes may occur anywhere in a lower-cased name. An empty
  // query matches nothing.
  bool HasFeature(std::string_view query) const;
  // Replaces the dynamic entries of `category` with `names`, in order (an
  // empty list clears the category).
  void SetDynamic(std::string_view category, const std::vector<std::string>& names);

 private:
  mutable std::shared_mutex mu_;  // guards dynamic_
  std::map<std::string, std::vector<Feature>, std::less<>> dynamic_;
};

}  // namespace ardun::features

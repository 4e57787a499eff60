// The user's routing choices, handed to the router with every request and kept
// as the "router" member of the settings record. A plain value; copy freely.
#pragma once

#include <string>

#include "base/json.h"

namespace ardun::router {

struct Preferences {
  // "hybrid", "fixed", "local-first" or "quality"; the router treats any other
  // value like "hybrid".
  std::string strategy = "hybrid";
  // Provider id used by the "fixed" strategy; empty for none.
  std::string provider;
  // Model used with the fixed provider; empty means that provider's default.
  std::string model;
  // When false only local providers are used.
  bool allow_cloud = true;

  bool operator==(const Preferences&) const = default;
};

// Keys "strategy", "provider", "model", "allowCloud", always all four.
void to_json(Json& j, const Preferences& p);
// Decodes over `p`: absent keys keep their values. Throws on a mismatched type.
void from_json(const Json& j, Preferences& p);

}  // namespace ardun::router

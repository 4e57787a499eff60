// The compiled-in list of capabilities, grouped by category.
#pragma once

#include <span>
#include <string_view>

namespace ardun::features {

struct StaticCategory {
  std::string_view key;
  std::span<const std::string_view> names;
};

// Every static category with its names, in catalogue order. Read-only.
std::span<const StaticCategory> StaticCatalogue();

}  // namespace ardun::features

// The built-in catalogue of providers the program knows, and the factory that
// makes the adapter for a configuration.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "providers/provider.h"

namespace ardun::providers {

// The product's web site, sent to OpenRouter as "HTTP-Referer" unless the
// settings name another.
inline constexpr std::string_view kDefaultSiteURL = "https://ardun.example";

// A new list of the 21 catalogue rows, in registry order. Every row has no key
// and no Extra; only "openrouter" has Headers ("HTTP-Referer" = `site_url`,
// "X-Title" = "Ardun AI").
std::vector<Config> Defaults(std::string_view site_url = kDefaultSiteURL);

// The adapter for `cfg` by its Kind: "google", "ollama", "anthropic", "gguf",
// else OpenAI-compatible. Starts nothing and makes no request.
std::shared_ptr<Provider> New(Config cfg);

}  // namespace ardun::providers

// Feeds arbitrary bytes through the path every settings change from a page
// takes (safe parse, decode over the defaults, validation) and checks that a
// record validation accepted is stable: it survives a JSON round trip and a
// second validation unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/safe_json.h"
#include "settings/settings.h"
#include "settings/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ardun;
  auto patch = security::SafeJSONParse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!patch) return 0;
  settings::Settings s = settings::Defaults("/nonexistent-home");
  if (!settings::DecodeSettings(*patch, s)) return 0;
  if (!settings::Validate(s)) return 0;
  settings::Settings again = settings::Defaults("/nonexistent-home");
  if (!settings::DecodeSettings(Json::parse(json::Dump(Json(s))), again)) std::abort();
  if (!settings::Validate(again) || !(again == s)) std::abort();
  return 0;
}

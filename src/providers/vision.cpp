/*
 * Tells from a model's name alone whether it takes images, by trying a fixed list of
 * case-insensitive RE2 patterns until one matches. The list is compiled once and then shared by
 * all callers.
 */
#include "providers/vision.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/text.h"

namespace ardun::providers {

namespace {

const std::vector<std::unique_ptr<RE2>>& VisionPatterns() {
  // Built by the first call, with concurrent first calls made to wait, and never freed, so the
  // returned reference stays valid until the process exits.
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (
        const char* p : {
            R"((?i)\b(llava|bakllava|moondream|minicpm-v|cogvlm|internvl|smolvlm|florence|pixtral)\b)",
            R"((?i)\bllama-?3\.2.*vision\b)",
            R"((?i)\bllama-?4\b)",
            R"((?i)\bqwen[0-9.]*-?vl\b|\bqwen\d+\.\d+vl\b)",
            R"((?i)\bgemma-?3\b)",
            R"((?i)\bmistral-small-3\.[12]\b)",
            R"((?i)\bphi-?[34].*(vision|multimodal)\b)",
            R"((?i)\bglm-?4(\.\d+)?v\b)",
            R"((?i)\b(kimi|deepseek|minimax|step)[-.]?.*vl\b)",
            R"((?i)\b(gpt-4o|gpt-4\.1|gpt-4\.5|gpt-5|o3|o4-mini)\b)",
            R"((?i)\bclaude-(3|4|opus|sonnet|haiku))",
            R"((?i)\bgemini)",
            R"((?i)\bgrok-4\b|\bgrok-\d+-vision\b)",
        }) {
      v->push_back(std::make_unique<RE2>(p));
    }
    return v;
  }();
  return *patterns;
}

}  // namespace

bool SeesImages(std::string_view model) {
  std::string_view name = text::TrimSpace(model);
  if (name.empty()) return false;
  for (const auto& re : VisionPatterns()) {
    // The search is unanchored: "models/gemini-pro" matches at "gemini", since the slash before it
    // is a word boundary.
    if (RE2::PartialMatch(name, *re)) return true;
  }
  return false;
}

}  // namespace ardun::providers

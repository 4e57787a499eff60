/*
 * Lowers code points and tells letters and digits from the rest: ASCII by direct comparison,
 * others by a binary search for the last table range starting at or before the code point, which
 * needs tables sorted by `first` and free of overlaps.
 */
#include "embed/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ardun::embed {
namespace {

struct WordRange {
  char32_t first;
  char32_t last;
};

// Every `stride`-th code point from `first` to `last` lowers to itself + `delta`.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t stride;
  int32_t delta;
};

#include "embed/unicode_tables.inc"

}  // namespace

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *std::prev(it);
  // With `first` 0x100 and stride 2, 0x102 is lowered while 0x101 falls between the steps and
  // returns unchanged.
  if (c > r.last || (c - r.first) % static_cast<char32_t>(r.stride) != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

bool IsLetterOrDigit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto it = std::upper_bound(std::begin(kWordRanges), std::end(kWordRanges), c,
                             [](char32_t v, const WordRange& r) { return v < r.first; });
  return it != std::begin(kWordRanges) && c <= std::prev(it)->last;
}

}  // namespace ardun::embed

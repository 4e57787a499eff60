// The records of the long-term memory: the five kinds and one stored memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ardun::memory {

// The kind of a memory, one of AllKinds. Kept as text because kinds arrive
// from pages and tools and are checked with IsKind.
using Kind = std::string;

// The five kinds, in the order the manager reports used kinds and consolidates.
inline constexpr std::array<std::string_view, 5> AllKinds = {"episodic", "semantic", "procedural",
                                                             "preference", "fact"};

// True when `kind` is one of AllKinds.
bool IsKind(std::string_view kind);

// One memory. JSON keys are the field names.
struct Entry {
  std::string id;  // "m_…" from NewID
  Kind kind;
  std::string content;
  double importance = 0;  // 0 to 1
  std::string tags;       // free text (the learning step's subject, "user.note", ...)
  std::string source;     // "user", "chat" or the request's source
  int64_t created = 0;    // Unix ms
  int64_t accessed = 0;   // Unix ms of the last use or reinforcement
  int64_t hits = 0;       // uses and reinforcements
  std::string hash;       // 32 hex digits of Hash(kind, content); unique over the store
};
void to_json(Json& j, const Entry& e);
void from_json(const Json& j, Entry& e);

}  // namespace ardun::memory

// The records of the stored chats (one row of `conversations`, one row of
// `messages`) and the title rule for new conversations. The operations that
// read and write them belong to the `Brain` (brain.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ardun::brain {

// One conversation; also the JSON the pages receive.
struct Conversation {
  std::string ID;       // "c_…"
  std::string Title;    // never null
  int64_t Created = 0;  // Unix ms
  int64_t Updated = 0;  // Unix ms of the last stored or truncated message
};
// Keys "id", "title", "created", "updated".
void to_json(Json& j, const Conversation& c);
void from_json(const Json& j, Conversation& c);

// One stored message.
struct ChatMessage {
  std::string ID;
  std::string Conv;
  std::string Role;  // "user" or "assistant"
  std::string Content;
  int64_t TS = 0;    // Unix ms when stored
  std::string Meta;  // JSON text of the metadata object; "" when none
};
// Keys "id", "conv", "role", "content", "ts", "meta".
void to_json(Json& j, const ChatMessage& m);
void from_json(const Json& j, ChatMessage& m);

// The title made from the first meaningful line of `text` (Markdown heading,
// quote, bullet and number marks and emphasis removed, white space collapsed),
// cut at a word to at most 47 characters plus "…" when longer than 48; "" when
// that line holds no letter or digit.
std::string titleFromText(std::string_view text);

// Whether `title` is one that a first user message replaces ("", "New chat",
// "Quick chat", "Untitled").
bool IsPlaceholderTitle(std::string_view title);

}  // namespace ardun::brain

// Message search hits and the two export formats of a conversation (Markdown
// and JSON). The search itself and the export into the creations folder are
// operations of the `Brain` (brain.h); the helpers here are pure functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "brain/conversations.h"

namespace ardun::brain {

// One found message.
struct SearchHit {
  std::string Conv;
  std::string ConvTitle;
  std::string Role;
  int64_t TS = 0;  // Unix ms
  std::string Snippet;
};
// Keys "conv", "convTitle", "role", "ts", "snippet".
void to_json(Json& j, const SearchHit& h);

// The part of `content` (white space collapsed) around the first
// case-insensitive occurrence of `query`: up to `radius` characters on each
// side, with "…" where text was left out. Without an occurrence, the start of
// the content.
std::string snippetAround(std::string_view content, std::string_view query, int64_t radius);

// The conversation as a Markdown document: heading, start time and count, a
// rule, then one section per message ("You" or "Ardun", time, content).
std::string ExportMarkdown(const Conversation& conv, const std::vector<ChatMessage>& messages);
// {"version":1,"conversation":{…},"messages":[{id,role,content,ts}]}, indented
// by two blanks. Metadata is not exported.
ardun::Result<std::string> ExportJSON(const Conversation& conv,
                                      const std::vector<ChatMessage>& messages);

// "unknown" for 0 or less, else the local time as "3 May 2024, 09:05".
std::string exportTime(int64_t unix_ms);
// The title lower-cased with every run of characters other than a-z and 0-9
// made one "-", and no "-" at either end.
std::string slugTitle(std::string_view title);
// slug (at most 40 characters, "chat" when empty) + "-" + local time as
// YYYYMMDD-HHMMSS + "." + format. Holds only [a-z0-9.-].
std::string exportFileName(std::string_view title, std::string_view format, std::time_t now);

}  // namespace ardun::brain

// Tool-call markup in model replies. A model asks for a tool with one block,
//   <tool>{"name": "...", "args": {...}}</tool>
// or the fenced form ```tool {...} ```. The stream filter keeps such blocks
// away from the user while a reply streams; ParseToolCall decodes the first
// block of a finished reply; StripToolBlocks removes the blocks from the text
// that is stored; RedactArgs makes a call's arguments fit for display.
//
// The free functions are pure and safe from any thread. A StreamFilter belongs
// to one model call of one request and needs no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace ardun::brain {

// Releases streamed text, holding back everything from the first tool marker
// ("<tool>" or "```tool") on. Between pushes it holds back only a tail that
// could still become a marker, and an incomplete UTF-8 character, so every
// released piece is whole characters (invalid bytes become U+FFFD).
class StreamFilter {
 public:
  using Out = std::function<void(std::string_view)>;
  explicit StreamFilter(Out out) : out_(std::move(out)) {}

  // Appends `piece` and releases what is now safe to show.
  void Push(std::string_view piece);
  // Releases whatever is still held back, unless a marker was seen.
  void Flush();

  // Everything pushed so far (a reply interrupted mid-call is taken from here).
  const std::string& full() const { return full_; }
  // True once a marker was seen; never goes back.
  bool hidden() const { return hidden_; }

 private:
  void Release(size_t upto);

  std::string full_;
  size_t emitted_ = 0;   // bytes of full_ released so far
  bool hidden_ = false;  // a marker was seen: nothing more is released
  Out out_;
};

// A decoded tool call.
struct ToolCall {
  std::string name;
  tools::Args args;  // no arguments when the block had none
};

// The first tool block of `reply`, decoded with the safe JSON parser; nullopt
// when there is no block, its JSON does not decode to {name, args} or the name
// is empty. A second block is never looked at.
std::optional<ToolCall> ParseToolCall(std::string_view reply);

// Whether `reply` holds at least one complete tool block.
bool HasToolBlock(std::string_view reply);

// `reply` without any complete tool block, trimmed of white space. A marker
// without a complete block stays.
std::string StripToolBlocks(std::string_view reply);

// A copy of `args` for display: every text value has its secrets redacted and
// is then cut to 2,000 bytes (on a character boundary) followed by "…" when
// longer. Other values are copied unchanged.
tools::Args RedactArgs(const tools::Args& args);

}  // namespace ardun::brain

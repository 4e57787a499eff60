// Model output is outside input: pushes it through the stream filter in
// pieces of varying size and runs the finished-reply functions over it.
// Checks that every release is valid UTF-8 and that no marker is ever shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "brain/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece sizes; the rest is the reply.
  const unsigned seed = data[0];
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string shown;
  ardun::brain::StreamFilter filter([&](std::string_view piece) {
    if (!ardun::utf8::Valid(piece)) std::abort();
    shown.append(piece);
  });
  size_t i = 0, n = 0;
  while (i < reply.size()) {
    size_t len = 1 + (seed * 31 + n++ * 7) % 13;
    filter.Push(reply.substr(i, len));
    i += len;
  }
  filter.Flush();
  if (shown.find("<tool>") != std::string::npos) std::abort();
  if (shown.find("```tool") != std::string::npos) std::abort();
  if (filter.hidden() != (reply.find("<tool>") != std::string_view::npos ||
                          reply.find("```tool") != std::string_view::npos)) {
    std::abort();
  }

  (void)ardun::brain::ParseToolCall(reply);
  std::string stripped = ardun::brain::StripToolBlocks(reply);
  if (stripped.size() > reply.size()) std::abort();
  if (auto call = ardun::brain::ParseToolCall(reply)) {
    if (call->name.empty()) std::abort();
    (void)ardun::brain::RedactArgs(call->args);
  }
  return 0;
}

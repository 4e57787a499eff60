// Any input: no crash, hang or unbounded recursion in the shell reader or the
// command check; a refusal is always one of the command check's own codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/command.h"
#include "security/shell_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto commands = ardun::security::ReadShellCommands(text, 16);
  if (commands) {
    for (const auto& c : *commands) {
      if (c.depth < 0 || c.depth > 16) std::abort();
    }
  } else if (commands.error().code() != "shell_nested") {
    std::abort();
  }
  ardun::Status s = ardun::security::CheckCommand(text);
  if (!s) {
    const std::string code = s.error().code();
    if (code != "shell_null" && code != "shell_long" && code != "shell_blocked" &&
        code != "shell_nested") {
      std::abort();
    }
  }
  return 0;
}

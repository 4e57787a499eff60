// Reads command text the way a POSIX shell (and bash) splits it, far enough to
// find every simple command it would run: quoting (single, double, $'...',
// backslashes, line continuations), separators (";", "&", "|", "&&", "||",
// newlines), subshells and groups, and command and process substitutions.
// Nothing is expanded or run. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::security {

// A redirection of a simple command: "> /dev/sda", "2>&1", "<<< text".
struct ShellRedirect {
  std::string op;      // ">", ">>", ">|", "&>", "&>>", ">&", "<", "<<", "<<-", "<<<", "<>", "<&"
  std::string target;  // the word after the operator, quotes removed
};

// One simple command as the shell would run it.
struct ShellCommand {
  // The words after quote removal. Expansions ("$NAME", "${...}", "$(...)",
  // "`...`", "<(...)") keep their spelling, so a word handed to another shell
  // ("sh -c WORD", "eval WORD") can be read again as that shell would.
  std::vector<std::string> words;
  std::vector<ShellRedirect> redirects;
  // Commands joined by "|" share this number and appear in pipeline order.
  size_t pipeline = 0;
  // How many subshells and substitutions enclose the command.
  int depth = 0;
};

// The simple commands of `script`, including those inside subshells, groups
// and substitutions (an inner command comes before the command whose word
// holds it). Unterminated quotes and parentheses run to the end of the text: the
// most the shell could run. Text nested deeper than `max_depth` is refused
// ("shell_nested"), so no input can exhaust the stack. Linear in the text.
Result<std::vector<ShellCommand>> ReadShellCommands(std::string_view script, int max_depth);

}  // namespace ardun::security

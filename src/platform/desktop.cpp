#include "platform/desktop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace ardun::platform {

Status OpenWithSystem(std::string_view target) {
  if (target.empty()) return Error("nothing to open");
  if (target.find('\0') != std::string_view::npos) return Error("that path cannot be opened");
  Command cmd;
  cmd.argv = {"xdg-open", std::string(target)};
  HideWindow(cmd);
  auto child = Child::Start(cmd);
  if (!child) return child.error();
  child->Detach();
  return Ok();
}

void ErrorBox(std::string_view title, std::string_view text) {
  std::string t(title.find('\0') == std::string_view::npos ? title : "");
  std::string m(text.find('\0') == std::string_view::npos ? text : "");
  std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
  std::fflush(stderr);
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  Command cmd;
  std::string input;
  if (LookPath("zenity")) {
    cmd.argv = {"zenity", "--error", "--no-markup", "--title=" + t, "--text=" + m};
  } else if (LookPath("xmessage")) {
    // The message comes from standard input, so no part of it is ever taken
    // for one of the toolkit's options.
    cmd.argv = {"xmessage", "-center", "-title",   t.empty() ? "Ardun AI" : t,
                "-buttons", "OK:0",    "-default", "OK",
                "-file",    "-"};
    input = m + "\n";
  } else {
    return;
  }
  HideWindow(cmd);
  // The dialog waits for the user; a day is "until closed" for a start-up error.
  (void)RunCommand(Context::Background(), cmd, std::chrono::hours(24), input);
}

void AllowForeground(pid_t) {}

}  // namespace ardun::platform

// Helpers shared by the package's tests.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/temp_dir_test_util.h"
#include "platform/process.h"

namespace ardun::platform::testing {

using TempDir = ardun::testutil::TempDir;

// Whether `pid` is gone (or only a zombie waiting for its reaper).
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private Xvfb with one screen of `screen` ("1280x800x24") for the life of
// the object, so that synthetic input of parallel tests never meets; DISPLAY
// points at it. Without Xvfb installed the session's display is used.
class PrivateDisplay {
 public:
  // "" when a display is ready; "no X display" when there is none at all;
  // otherwise why the private server did not start.
  std::string Start(const std::string& screen) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no X display";
    if (!LookPath("Xvfb")) return "";
    Command cmd;
    cmd.argv = {"Xvfb", "-displayfd", "1",   "-screen", "0",
                screen, "-nolisten",  "tcp", "-ac",     "-br"};
    auto child = Child::Start(cmd, Stdio{.out = true});
    if (!child) return child.error().message();
    xvfb_ = std::move(*child);
    std::string number;
    char c;
    while (::read(xvfb_.stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return "Xvfb did not start";
    env_.emplace("DISPLAY", ":" + number);
    return "";
  }

 private:
  Child xvfb_;
  std::optional<ScopedEnv> env_;
};

}  // namespace ardun::platform::testing

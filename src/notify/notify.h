// Desktop notifications through `notify-send` (libnotify). Each `Show` starts
// one short-lived child from an argument vector (the texts are arguments after
// "--", never part of a command text) and returns at once; a background thread
// kills the child when it runs past the time limit. Nothing is reported: a
// missing program or a refused notification ends silently. Safe from any
// thread; calls never wait for each other.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ardun::notify {

// Control characters other than the line feed become spaces; a text of more
// than `limit` characters is cut to `limit` characters and "…".
std::string Clean(std::string_view text, size_t limit);

// The argument vector for one notification: the title cleaned to 80
// characters, the body to 300 and with its markup characters escaped (the
// notification server reads the body as markup).
std::vector<std::string> Command(std::string_view program, std::string_view title,
                                 std::string_view body);

class Notifier {
 public:
  explicit Notifier(std::string program = "notify-send",
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Show(std::string_view title, std::string_view body);
  // Waits until every child started so far has ended (tests).
  void WaitIdle();

  struct State;

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;  // shared with the watcher threads
};

// Shows one notification with the default notifier.
void Show(std::string_view title, std::string_view body);

}  // namespace ardun::notify

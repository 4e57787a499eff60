// The assistant's computer-use tools: a screenshot of the whole desktop, then
// clicks, typing, keys and the wheel at points of that screenshot, each action
// answered with a fresh screenshot so the model sees its effect.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "platform/capture.h"

namespace ardun::app {

// The last screenshot of each running request, by the thread the request runs
// on: a request runs its tool calls one after another on its own thread, so a
// click is mapped through the picture the same request saw, never through one
// another request took meanwhile. Only the geometry is kept. Every request that
// can take a screenshot must Forget when it ends: server threads are pooled and
// a thread id can be reused. Safe to use from any thread.
class ShotTable {
 public:
  // Keeps at most `keep` screenshots (at least one).
  explicit ShotTable(size_t keep = 64);

  // Makes `shot` (without its pixels) the calling thread's last screenshot.
  // When the table is full, the screenshot put longest ago is dropped.
  void Put(const platform::Shot& shot);
  // Drops the calling thread's screenshot, if any.
  void Forget();
  // The calling thread's last screenshot, or nothing.
  std::optional<platform::Shot> Get() const;

 private:
  struct Entry {
    platform::Shot shot;
    uint64_t seq;  // when it was put: the smallest is the oldest
  };
  const size_t keep_;
  mutable std::mutex mu_;  // guards shots_ and next_
  std::map<std::thread::id, Entry> shots_;
  uint64_t next_ = 0;
};

// Screenshot pixels (x, y) to virtual-screen pixels through `shot`: refused
// outside the picture ("x,y must be inside the WxH screenshot"); otherwise
// (X + trunc(x × Scale), Y + trunc(y × Scale)).
Result<std::pair<int, int>> MapPoint(const platform::Shot& shot, int64_t x, int64_t y);

// Whether software must not send the key combination: Ctrl+Alt+Delete (as
// "ctrl+alt+del" or "ctrl+alt+delete", any case and blanks, in that order) and
// the combinations that reach past the desktop session.
bool KeyRefused(std::string_view keys);

}  // namespace ardun::app

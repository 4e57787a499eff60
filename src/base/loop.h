// A looping service: one thread that runs a pass every period until stopped.
// Shared by every service that works on a timer (reminders, automation,
// health checks, ...). Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace ardun {

class Loop {
 public:
  // `pass` gets a context that is cancelled when Stop is called, so a long pass
  // can end early.
  using Pass = std::function<void(const Context&)>;

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { Stop(); }

  // Starts the thread. With `run_now` the first pass runs at once, otherwise
  // after one period. Returns false (and changes nothing) when already running.
  bool Start(std::chrono::milliseconds period, Pass pass, bool run_now = false);

  // Signals the thread, waits for a running pass to finish and joins. Returns
  // at once when not running. Must not be called from inside a pass.
  void Stop();

  // True between Start and Stop while the thread has not ended.
  bool Running() const;

 private:
  mutable std::mutex mu_;            // guards thread_ and stop_
  std::thread thread_;
  std::optional<Context> stop_;      // cancelled by Stop
};

}  // namespace ardun

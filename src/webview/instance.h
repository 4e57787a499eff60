// The single-instance lock: the first process of an id (per user) holds an
// exclusive lock on "<id>.lock" and listens on the Unix socket "<id>.sock",
// both owner-only in $XDG_RUNTIME_DIR (without one: in the owner-only folder
// "single-instance" of the user's cache folder, $XDG_CACHE_HOME or ~/.cache,
// never a shared folder another user could write first). A later process finds the lock taken, sends its arguments and
// working folder over the socket and gives up.
//
// The holder accepts on its own thread and calls the handler there, one launch
// at a time; only connections from the same user are read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ardun::webview {

struct SecondLaunch;

class InstanceLock {
 public:
  using Handler = std::function<void(SecondLaunch)>;

  // Takes the lock for `id` (letters, digits, ".", "_" and "-", 1..100
  // characters). Returns the held lock, or nullptr after handing `args` and
  // the current folder to the holder. `on_launch` may be empty (the holder
  // then ignores later launches).
  static Result<std::unique_ptr<InstanceLock>> Acquire(std::string_view id,
                                                       const std::vector<std::string>& args,
                                                       Handler on_launch);

  // Stops listening, removes the socket and releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The lock file's path.
  const std::string& path() const { return lock_path_; }

 private:
  InstanceLock() = default;
  void Serve();

  std::string lock_path_;
  std::string sock_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written by the destructor to end Serve
  Handler on_launch_;
  std::thread server_;
};

}  // namespace ardun::webview

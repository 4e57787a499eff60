// The widget process: this program started with "--widget" by the main
// process's supervisor. It builds none of the core; it shows one small
// transparent, frameless, always-on-top window with the widget page and binds
// `WidgetBridge` into it, which forwards the page's allow-listed calls to the
// main process over the loopback RPC server (carrying the run token itself,
// so the page never sees it), offers the window operations the widget needs,
// and relays the main process's event stream into the page.
//
// Threads: bound calls run on the window's workers, several at once; the
// relay is one thread of its own. The bridge holds nothing that changes after
// start-up except the window it emits into, set once before the relay starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/geometry.h"

namespace httplib {
class Client;
}

namespace ardun::shell {

// The widget's single-instance identifier (a second widget ends at once).
inline constexpr std::string_view kWidgetInstanceID = "9a7d2f6e-ardun-ai-widget";

// Exit codes of the widget process besides 0.
inline constexpr int kExitBadHandOver = 2;
inline constexpr int kExitNoAssets = 3;
inline constexpr int kExitNoWindow = 4;

// What the main process hands over in the environment.
struct HandOver {
  std::string address;  // "127.0.0.1:PORT"
  std::string token;    // 64 characters
  pid_t parent = 0;     // 0 when not a number
};

// Reads "ARDUN_IPC", "ARDUN_IPC_TOKEN" and "ARDUN_PARENT" and removes the
// token from this process's environment (its bytes overwritten first), so
// that no child (the web view's processes among them) inherits it. Fails when
// the address is not "127.0.0.1" with a port or the token is not 64
// characters.
Result<HandOver> ReadHandOver();

class WidgetBridge {
 public:
  // Sends one event into the widget page: name and JSON text.
  using EmitFn = std::function<void(std::string_view name, std::string_view json)>;

  static constexpr size_t kMaxArgs = 30u << 20;    // bytes of a call's arguments
  static constexpr size_t kMaxAnswer = 60u << 20;  // bytes read of an answer
  static constexpr size_t kMaxLine = 16u << 20;    // bytes of one event-stream line
  static constexpr int kMaxFailures = 8;           // relay passes without a stream

  explicit WidgetBridge(HandOver h);
  ~WidgetBridge();
  WidgetBridge(const WidgetBridge&) = delete;
  WidgetBridge& operator=(const WidgetBridge&) = delete;

  // One allow-listed method of the main process, `args` the JSON text of the
  // argument array: the raw JSON text of its result, or its error text.
  // Refused without a request: a method outside the widget allow-list ("not
  // available in the widget: NAME") and arguments over 30 MiB ("request too
  // large"). "Ardun is not responding" when no answer came in time, "bad
  // response from Ardun" when it cannot be read.
  Result<std::string> Call(std::string_view method, std::string_view args);

  // The relay: reads the main process's event stream and emits every event,
  // reconnecting every `retry`; returns true after kMaxFailures passes in a
  // row without a stream, false once Cancel was called.
  bool Events(const EmitFn& emit, std::chrono::milliseconds retry = std::chrono::seconds(1));
  // Ends Events soon, an open stream included. Safe from any thread.
  void Cancel();

  // Requests sent to the server so far (calls and event-stream attempts).
  int Requests() const { return requests_; }

 private:
  std::unique_ptr<httplib::Client> take();
  void give(std::unique_ptr<httplib::Client> c);

  const HandOver h_;
  std::mutex mu_;  // guards idle_ and live_
  std::vector<std::unique_ptr<httplib::Client>> idle_;
  httplib::Client* live_ = nullptr;  // the relay's open stream
  std::atomic<bool> cancel_{false};
  std::atomic<int> requests_{0};
};

// Only the hit areas the platform is given: at most 16, in order, each with
// width and height in 1..4096 and x and y in -512..8192.
std::vector<platform::HitArea> KeepHitAreas(const std::vector<platform::HitArea>& areas);

// The widget process's entry: returns 0 when the window has ended, or one of
// the exit codes above.
int RunWidget(const std::vector<std::string>& args);

}  // namespace ardun::shell

// The remote-desktop host: serves one session of another device over a WebRTC
// data channel labelled "ardun". It answers the device's offer, streams the
// screen as JPEG frames cut into binary chunks, and carries out the pointer,
// keyboard and chat messages the device sends as JSON text. It knows nothing
// of accounts or consent; the screen and input devices are reached only
// through `Input`.
//
// Threads: a host runs a worker thread (messages, channel and connection
// events, in arrival order), a frame-stream thread, a timer thread (time limit,
// connect watchdog, disconnect grace, the delayed close) and one thread per
// chat request under way, at most kMaxChats of them. `Close` may be called
// from any thread any number of times.
// REQUIRES: the last reference to a Host is not dropped inside its own `OnEnd`
// or `Chat` callback (the destructor joins the host's threads).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ardun::remote {

class Peer;
class Channel;
struct Answered;
class Input;
struct Options;
Result<Answered> Answer(std::string_view offer, std::shared_ptr<Input> in, Options opt);

// One captured screen: the JPEG bytes and the encoded image's size.
struct Frame {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

// How the host drives the PC. Points are fractions 0..1 of the virtual
// screen (all monitors), 0 at the left or top edge. May be called from
// several threads at once.
class Input {
 public:
  virtual ~Input() = default;
  // Presses (down) or releases "left", "right" or "middle".
  virtual Status Button(std::string_view button, bool down) = 0;
  // The whole virtual screen scaled to at most `max_width`, as JPEG.
  virtual Result<Frame> Capture(int max_width, int quality) = 0;
  virtual Status Click(double x, double y, std::string_view button, bool double_click) = 0;
  // Presses a combination of key names joined by "+".
  virtual Status Key(std::string_view combo) = 0;
  virtual Status Move(double x, double y) = 0;
  virtual Status Scroll(int notches) = 0;
  virtual Status Type(std::string_view text) = 0;
};

// The two public STUN servers used when no ICE server is given.
const std::vector<std::string>& DefaultICE();

struct Options {
  // The other device may only watch: every input message is ignored.
  bool ViewOnly = false;
  // ICE server URLs ("stun:host:port"); empty: DefaultICE().
  std::vector<std::string> ICE;
  // Answers chat messages; empty: chat messages are ignored. At most
  // kMaxChats run at once; a chat message beyond them is answered kChatBusy.
  std::function<std::string(const std::string& text)> Chat;
  // Called once with the end reason, on the thread whose Close came first.
  std::function<void(const std::string& reason)> OnEnd;
  // The session's time limit; zero or less: 2 hours.
  std::chrono::milliseconds MaxDuration{0};
  // Candidates on 127.0.0.1 only and no ICE server at all (tests).
  bool LoopbackOnly = false;
  // How long the device has to connect, and how long a disconnected
  // connection may take to recover.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(45);
  std::chrono::milliseconds DisconnectGrace = std::chrono::seconds(8);
};

// Chat requests answered at once, and the reply to one more.
inline constexpr size_t kMaxChats = 2;
inline constexpr std::string_view kChatBusy =
    "Still answering your earlier messages. Send this again in a moment.";

// End reasons of the host.
inline constexpr std::string_view kEndedByDevice = "ended by the other device";
inline constexpr std::string_view kClosedByDevice = "closed by the other device";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kConnectionFailed =
    "connection failed (network may need a relay)";
inline constexpr std::string_view kNeverConnected = "the other device didn't connect";
inline constexpr std::string_view kTimeLimit = "time limit reached";

class Host {
 public:
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Ends the session: the "bye" message goes out when a channel is attached,
  // the connection closes 200 ms later, and OnEnd runs before this returns.
  // Only the first call acts.
  void Close(std::string_view reason);
  // Whether the session has ended.
  bool Done() const;
  // Waits until the session ends or `d` passes; true when it ended.
  bool WaitDone(std::chrono::milliseconds d) const;
  // Frames sent and input messages accepted so far.
  uint64_t Frames() const;
  uint64_t Inputs() const;

 private:
  friend Result<Answered> Answer(std::string_view offer, std::shared_ptr<Input> in, Options opt);
  Host(std::shared_ptr<Input> in, Options opt);

  void post(std::function<void()> task);
  void work();
  void timers();
  void stream();
  void onState(std::string_view state);
  void onChannel(std::shared_ptr<Channel> ch);
  void handle(const std::string& text);
  void send(const std::string& json);
  std::shared_ptr<Channel> channel();

  std::unique_ptr<Peer> pc_;
  std::shared_ptr<Input> in_;
  Options opt_;
  // When the answer was ready: the connect watchdog and the time limit count
  // from here, not from the seconds spent gathering candidates. Set before the
  // timer thread starts.
  std::chrono::steady_clock::time_point start_;

  mutable std::mutex mu_;  // guards the fields down to stopping_, and the condition below
  mutable std::condition_variable cv_;  // done, new tasks, timer changes
  std::shared_ptr<Channel> dc_;
  int maxW_ = 1280;
  int q_ = 55;
  int fps_ = 6;
  uint64_t frames_ = 0;
  uint64_t inputs_ = 0;
  bool done_ = false;
  bool connected_ = false;
  // When set, the connection went "disconnected" and must recover by then.
  std::optional<std::chrono::steady_clock::time_point> disconnectBy_;
  std::vector<std::function<void()>> tasks_;
  // The chat threads not yet joined; `done` is set once the answer is made.
  struct ChatThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ChatThread> chats_;
  bool streaming_ = false;
  bool stopping_ = false;  // the destructor runs: threads leave

  std::atomic<bool> once_{false};
  std::thread worker_, timer_, stream_;
};

struct Answered {
  std::shared_ptr<Host> host;
  std::string answer;  // {"type":"answer","sdp":...} with the gathered candidates
};

// Answers the other device's offer ({"type":"offer","sdp":...} as JSON text)
// and starts the host. Fails with "invalid connection offer", "offer has no
// data channel", "can't use this connection offer" or the stack's own error.
Result<Answered> Answer(std::string_view offer, std::shared_ptr<Input> in, Options opt);

}  // namespace ardun::remote

// One WebRTC peer connection with data channels only, over GStreamer's
// webrtcbin: the answering side of a remote-desktop session, and the offering
// side the tests play the other device with.
//
// Threads: webrtcbin calls the callbacks on threads of its own; they must not
// block there (hand work to a thread of your own). The blocking calls
// (SetRemote, CreateAnswer, CreateOffer, LocalDescription) must not be made
// from a callback. Set the callbacks before the first negotiation call; they
// are never called after the Peer's destructor has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::remote {

// The connection's state as webrtcbin names it: "new", "connecting",
// "connected", "disconnected", "failed", "closed".
using StateFunc = std::function<void(std::string_view state)>;

// One data channel. Safe from any thread.
class Channel {
 public:
  // Wraps (and takes a reference of) a GstWebRTCDataChannel.
  explicit Channel(void* gst_channel);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string Label() const;
  bool IsOpen() const;
  // Bytes queued for sending and not yet handed to the network.
  uint64_t Buffered() const;
  Status SendText(std::string_view text);
  Status SendBinary(std::string_view bytes);
  void Close();

  // Set these before Watch; called on webrtcbin's threads.
  std::function<void()> OnOpen;
  std::function<void()> OnClose;
  std::function<void(std::string text)> OnText;
  std::function<void(std::string bytes)> OnBinary;
  // Connects the callbacks above.
  void Watch();
  // Disconnects them; no callback runs after this returns.
  void Unwatch();

 private:
  void* ch_;         // GstWebRTCDataChannel*, one reference held
  std::mutex cbmu_;  // held while a callback runs; guards watching_
  bool watching_ = false;

  static void onOpen(void* ch, void* self);
  static void onClose(void* ch, void* self);
  static void onString(void* ch, const char* s, void* self);
  static void onData(void* ch, void* bytes, void* self);
};

struct PeerConfig {
  // ICE servers: "stun:host[:port]" and "turn:user:credential@host[:port]"
  // ("turns:" for TLS; "?transport=tcp" or "udp" may follow; the user name
  // and credential percent-encoded). Every TURN server is used with its
  // credentials. webrtcbin takes one STUN server: the first of the list that
  // answers (PickStunServer). Empty: host candidates only.
  std::vector<std::string> ice;
  // Gathers candidates on 127.0.0.1 only (tests on one machine).
  bool loopback_only = false;
};

// Of the "stun:" entries of `ice`, the one webrtcbin should use, in its form
// ("stun://host:port"): with one entry, that one; with more, a STUN binding
// request goes to each at once and the first to answer within `wait` wins,
// else the first entry. "" when there is none.
std::string PickStunServer(const std::vector<std::string>& ice,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

class Peer {
 public:
  // A pipeline with one webrtcbin, playing. UPnP discovery is always off.
  static Result<std::unique_ptr<Peer>> Create(const PeerConfig& cfg);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A data channel the other side opened (not yet watched).
  using ChannelFunc = std::function<void(std::shared_ptr<Channel>)>;
  // Sets the state and channel callbacks. webrtcbin's threads may report from
  // the moment the Peer exists, so they are set under the callback lock.
  void SetCallbacks(StateFunc on_state, ChannelFunc on_channel);

  // Applies the other side's description ("offer" or "answer").
  Status SetRemote(std::string_view type, std::string_view sdp);
  // Creates the answer and sets it as the local description.
  Status CreateAnswer();
  // Creates the offer and sets it as the local description.
  Status CreateOffer();
  // Waits until candidate gathering completes (at most `wait_ms`), then
  // returns the local description's SDP with the candidates gathered so far.
  Result<std::string> LocalDescription(int wait_ms);
  // Opens a data channel from this side (before CreateOffer).
  Result<std::shared_ptr<Channel>> CreateChannel(std::string_view label);
  // Stops the pipeline; the channels close. Later calls do nothing.
  void Close();

 private:
  Peer() = default;
  static void onState(void* webrtc, void* pspec, void* self);
  static void onGathering(void* webrtc, void* pspec, void* self);
  static void onDataChannel(void* webrtc, void* channel, void* self);
  Status negotiate(const char* action, const char* field);

  void* pipe_ = nullptr;    // GstElement* pipeline
  void* webrtc_ = nullptr;  // GstElement* webrtcbin, owned by the pipeline
  std::mutex mu_;           // guards gathered_ and closed_
  std::condition_variable gathered_cv_;
  bool gathered_ = false;
  bool closed_ = false;
  std::mutex cbmu_;  // held while a callback runs; guards dead_ and the two below
  bool dead_ = false;
  StateFunc on_state_;
  ChannelFunc on_channel_;
};

}  // namespace ardun::remote

// Test helpers: the other device of a remote-desktop session, played by an
// offering webrtcbin in this process with candidates on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/peer.h"

// A test binary that uses this defines the leak checker's suppressions once,
// with ARDUN_GSTREAMER_LSAN_SUPPRESSIONS at namespace scope in one of its
// files: GLib and GStreamer keep their type system, plugin registry and thread
// pools for the life of the process.
#define ARDUN_GSTREAMER_LSAN_SUPPRESSIONS                                                    \
  extern "C" const char* __lsan_default_suppressions() {                                     \
    return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgstreamer-1.0\nleak:libgio-2.0\n" \
           "leak:libnice\nleak:libgstwebrtc\nleak:libgstsctp\nleak:libgstdtls\n"             \
           "leak:libgstnice\nleak:libgstbase-1.0\nleak:libusrsctp\nleak:libcrypto\n"         \
           "leak:libssl\n";                                                                  \
  }

namespace ardun::remote::testing {

class FakeDevice {
 public:
  struct Msg {
    bool binary = false;
    std::string data;
  };

  ~FakeDevice() {
    for (auto& [label, ch] : channels_) ch->Unwatch();
    if (peer_) peer_->Close();
  }

  // Opens the channels (the first one is the one Send uses) and makes the
  // offer with every gathered candidate.
  Status Start(const std::vector<std::string>& labels = {"ardun"}) {
    PeerConfig cfg;
    cfg.loopback_only = true;
    peer_ = TRY(Peer::Create(cfg));
    for (const auto& label : labels) {
      auto ch = TRY(peer_->CreateChannel(label));
      std::string l = label;
      ch->OnText = [this, l](std::string t) { push(l, {false, std::move(t)}); };
      ch->OnBinary = [this, l](std::string b) { push(l, {true, std::move(b)}); };
      ch->OnClose = [this, l] {
        std::lock_guard g(mu_);
        closed_[l] = true;
        cv_.notify_all();
      };
      ch->Watch();
      channels_.emplace_back(label, ch);
    }
    TRY(peer_->CreateOffer());
    sdp_ = TRY(peer_->LocalDescription(8000));
    return Ok();
  }
  std::string Offer() const { return json::Dump(Json{{"type", "offer"}, {"sdp", sdp_}}); }
  Status Accept(const std::string& answer) {
    auto j = TRY(json::Parse(answer));
    return peer_->SetRemote("answer", j.value("sdp", ""));
  }
  Status Send(const Json& m) { return channels_.front().second->SendText(json::Dump(m)); }
  void CloseChannel() { channels_.front().second->Close(); }
  bool WaitClosed(const std::string& label,
                  std::chrono::milliseconds d = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return closed_[label]; });
  }
  // The next message on the first channel, in arrival order.
  std::optional<Msg> Next(std::chrono::milliseconds d = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, d, [&] { return !queue_.empty(); })) return std::nullopt;
    Msg m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  // The next text message of type `t`; others before it are dropped.
  std::optional<Json> WaitFor(std::string_view t,
                              std::chrono::milliseconds d = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (m->binary) continue;
      auto j = json::Parse(m->data);
      if (j && j->value("t", "") == t) return *j;
    }
    return std::nullopt;
  }

 private:
  void push(const std::string& label, Msg m) {
    std::lock_guard g(mu_);
    if (channels_.empty() || label != channels_.front().first) return;
    queue_.push_back(std::move(m));
    cv_.notify_all();
  }

  std::unique_ptr<Peer> peer_;
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> channels_;
  std::string sdp_;
  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  std::map<std::string, bool> closed_;
};

}  // namespace ardun::remote::testing

#include "remote/peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace ardun::remote {

namespace {

GstWebRTCDataChannel* DC(void* p) { return static_cast<GstWebRTCDataChannel*>(p); }

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string TakeError(GError* err, std::string_view fallback) {
  if (err == nullptr) return std::string(fallback);
  std::string msg = err->message ? err->message : std::string(fallback);
  g_error_free(err);
  return msg;
}

// "stun:host:port" → "stun://host:port", the form webrtcbin takes.
std::string StunURI(std::string_view url) {
  if (url.starts_with("stun://")) return std::string(url);
  if (url.starts_with("stun:")) return "stun://" + std::string(url.substr(5));
  return "";
}

// "turn:user:credential@host:port" → "turn://user:credential@host:port" (and
// "turns:"), the form webrtcbin's "add-turn-server" takes; "" for an entry
// that is no TURN server or names no user and credential.
std::string TurnURI(std::string_view url) {
  std::string_view scheme = url.starts_with("turns:") ? "turns" : url.starts_with("turn:") ? "turn" : "";
  if (scheme.empty()) return "";
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || rest.substr(0, at).find(':') == std::string_view::npos) {
    return "";
  }
  return std::string(scheme) + "://" + std::string(rest);
}

// Host and port of a "stun://host[:port]" address (3478 when none is given).
std::pair<std::string, std::string> StunHostPort(std::string_view uri) {
  std::string_view hp = uri.substr(std::string_view("stun://").size());
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {};
    std::string host(hp.substr(1, close - 1));
    std::string_view tail = hp.substr(close + 1);
    return {host, tail.starts_with(':') ? std::string(tail.substr(1)) : "3478"};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), "3478"};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// A promise answered by webrtcbin: waits for it and returns its reply
// structure (owned by the promise) or the error it carries.
struct Promise {
  GstPromise* p = gst_promise_new();
  ~Promise() { gst_promise_unref(p); }
  Result<const GstStructure*> Wait(std::string_view what) {
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return Error(std::string(what));
    const GstStructure* reply = gst_promise_get_reply(p);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      return Error(TakeError(err, what));
    }
    return reply;
  }
};

}  // namespace

std::string PickStunServer(const std::vector<std::string>& ice, std::chrono::milliseconds wait) {
  std::vector<std::string> uris;
  for (const auto& url : ice) {
    if (std::string uri = StunURI(url); !uri.empty()) uris.push_back(std::move(uri));
  }
  if (uris.size() <= 1) return uris.empty() ? "" : uris[0];

  // One binding request (RFC 5389: type 0x0001, no attributes, the magic
  // cookie, a transaction id) to every server at once; the id tells which
  // server answered.
  int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::mt19937 rng(std::random_device{}());
  std::vector<std::array<unsigned char, 12>> ids(uris.size());
  for (size_t i = 0; i < uris.size(); ++i) {
    for (auto& b : ids[i]) b = static_cast<unsigned char>(rng());
    auto [host, port] = StunHostPort(uris[i]);
    if (host.empty()) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) continue;
    unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(req + 8, ids[i].data(), 12);
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      int fd = a->ai_family == AF_INET ? fd4 : a->ai_family == AF_INET6 ? fd6 : -1;
      if (fd < 0) continue;
      (void)::sendto(fd, req, sizeof(req), 0, a->ai_addr, a->ai_addrlen);
      break;
    }
    ::freeaddrinfo(res);
  }
  std::string picked = uris[0];
  auto until = std::chrono::steady_clock::now() + wait;
  bool found = false;
  while (!found) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (const auto& p : fds) {
      if (p.fd < 0 || (p.revents & POLLIN) == 0) continue;
      unsigned char buf[512];
      ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
      // A binding success answer with the cookie and one of our ids.
      if (n < 20 || buf[0] != 0x01 || buf[1] != 0x01 || buf[4] != 0x21 || buf[5] != 0x12 ||
          buf[6] != 0xA4 || buf[7] != 0x42) {
        continue;
      }
      for (size_t i = 0; i < ids.size() && !found; ++i) {
        if (std::memcmp(buf + 8, ids[i].data(), 12) == 0) {
          picked = uris[i];
          found = true;
        }
      }
    }
  }
  if (fd4 >= 0) ::close(fd4);
  if (fd6 >= 0) ::close(fd6);
  return picked;
}

// ---- Channel

Channel::Channel(void* gst_channel) : ch_(gst_object_ref(gst_channel)) {}

Channel::~Channel() {
  Unwatch();
  gst_object_unref(ch_);
}

std::string Channel::Label() const {
  gchar* label = nullptr;
  g_object_get(ch_, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

bool Channel::IsOpen() const {
  GstWebRTCDataChannelState st{};
  g_object_get(ch_, "ready-state", &st, nullptr);
  return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

uint64_t Channel::Buffered() const {
  guint64 n = 0;
  g_object_get(ch_, "buffered-amount", &n, nullptr);
  return n;
}

Status Channel::SendText(std::string_view text) {
  std::string s(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(DC(ch_), s.c_str(), &err)) {
    return Error(TakeError(err, "send failed"));
  }
  return Ok();
}

Status Channel::SendBinary(std::string_view bytes) {
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(DC(ch_), b, &err);
  g_bytes_unref(b);
  if (!ok) return Error(TakeError(err, "send failed"));
  return Ok();
}

void Channel::Close() { gst_webrtc_data_channel_close(DC(ch_)); }

void Channel::onOpen(void*, void* self) {
  auto* c = static_cast<Channel*>(self);
  std::lock_guard l(c->cbmu_);
  if (c->watching_ && c->OnOpen) c->OnOpen();
}

void Channel::onClose(void*, void* self) {
  auto* c = static_cast<Channel*>(self);
  std::lock_guard l(c->cbmu_);
  if (c->watching_ && c->OnClose) c->OnClose();
}

void Channel::onString(void*, const char* s, void* self) {
  auto* c = static_cast<Channel*>(self);
  std::lock_guard l(c->cbmu_);
  if (c->watching_ && c->OnText) c->OnText(s ? s : "");
}

void Channel::onData(void*, void* bytes, void* self) {
  auto* c = static_cast<Channel*>(self);
  std::lock_guard l(c->cbmu_);
  if (!c->watching_ || !c->OnBinary) return;
  gsize n = 0;
  const void* d = bytes ? g_bytes_get_data(static_cast<GBytes*>(bytes), &n) : nullptr;
  c->OnBinary(d ? std::string(static_cast<const char*>(d), n) : std::string());
}

void Channel::Watch() {
  {
    std::lock_guard l(cbmu_);
    if (watching_) return;
    watching_ = true;
  }
  g_signal_connect(ch_, "on-open", G_CALLBACK(onOpen), this);
  g_signal_connect(ch_, "on-close", G_CALLBACK(onClose), this);
  g_signal_connect(ch_, "on-message-string", G_CALLBACK(onString), this);
  g_signal_connect(ch_, "on-message-data", G_CALLBACK(onData), this);
}

void Channel::Unwatch() {
  g_signal_handlers_disconnect_by_data(ch_, this);
  // A callback already under way on another thread finishes before this returns.
  std::lock_guard l(cbmu_);
  watching_ = false;
}

// ---- Peer

Result<std::unique_ptr<Peer>> Peer::Create(const PeerConfig& cfg) {
  InitOnce();
  std::unique_ptr<Peer> p(new Peer());
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (pipe == nullptr || webrtc == nullptr) {
    if (pipe) gst_object_unref(pipe);
    if (webrtc) gst_object_unref(webrtc);
    return Error("WebRTC is not available (GStreamer's webrtcbin is missing)");
  }
  gst_bin_add(GST_BIN(pipe), webrtc);
  p->pipe_ = pipe;
  p->webrtc_ = webrtc;
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (std::string stun = PickStunServer(cfg.ice); !stun.empty()) {
    g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
  }
  for (const auto& url : cfg.ice) {
    std::string uri = TurnURI(url);
    if (uri.empty()) continue;
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
  }
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    // libnice would otherwise send UPnP discovery onto the local network.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
      }
    }
    if (cfg.loopback_only) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
    gst_object_unref(ice);
  }
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(onState), p.get());
  g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGathering), p.get());
  g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(onDataChannel), p.get());
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error("WebRTC could not start");
  }
  return p;
}

Peer::~Peer() {
  Close();
  if (webrtc_ != nullptr) g_signal_handlers_disconnect_by_data(webrtc_, this);
  {
    std::lock_guard l(cbmu_);
    dead_ = true;
  }
  if (pipe_ != nullptr) gst_object_unref(pipe_);
}

void Peer::SetCallbacks(StateFunc on_state, ChannelFunc on_channel) {
  std::lock_guard l(cbmu_);
  on_state_ = std::move(on_state);
  on_channel_ = std::move(on_channel);
}

void Peer::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_ || pipe_ == nullptr) return;
    closed_ = true;
  }
  gst_element_set_state(static_cast<GstElement*>(pipe_), GST_STATE_NULL);
}

void Peer::onState(void* webrtc, void*, void* self) {
  auto* p = static_cast<Peer*>(self);
  GstWebRTCPeerConnectionState st{};
  g_object_get(webrtc, "connection-state", &st, nullptr);
  const char* name = "new";
  switch (st) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      name = "connecting";
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      name = "connected";
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      name = "disconnected";
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      name = "failed";
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      name = "closed";
      break;
    default:
      break;
  }
  std::lock_guard l(p->cbmu_);
  if (!p->dead_ && p->on_state_) p->on_state_(name);
}

void Peer::onGathering(void* webrtc, void*, void* self) {
  auto* p = static_cast<Peer*>(self);
  GstWebRTCICEGatheringState st{};
  g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
  if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  std::lock_guard l(p->mu_);
  p->gathered_ = true;
  p->gathered_cv_.notify_all();
}

void Peer::onDataChannel(void*, void* channel, void* self) {
  auto* p = static_cast<Peer*>(self);
  // The channel is borrowed: Channel takes its own reference.
  auto ch = std::make_shared<Channel>(channel);
  std::lock_guard l(p->cbmu_);
  if (!p->dead_ && p->on_channel_) p->on_channel_(std::move(ch));
}

Status Peer::SetRemote(std::string_view type, std::string_view sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(std::string(sdp).c_str(), &msg) != GST_SDP_OK) {
    return Error("the session description does not parse");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
      type == "answer" ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, msg);
  Promise pr;
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, pr.p);
  gst_webrtc_session_description_free(desc);
  auto r = pr.Wait("the session description was not accepted");
  if (!r) return r.error();
  return Ok();
}

Status Peer::negotiate(const char* action, const char* field) {
  GstWebRTCSessionDescription* desc = nullptr;
  {
    Promise pr;
    g_signal_emit_by_name(webrtc_, action, nullptr, pr.p);
    const GstStructure* reply = TRY(pr.Wait("no session description was created"));
    if (reply == nullptr ||
        !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) ||
        desc == nullptr) {
      return Error("no session description was created");
    }
  }
  Promise pr;
  g_signal_emit_by_name(webrtc_, "set-local-description", desc, pr.p);
  gst_webrtc_session_description_free(desc);
  auto r = pr.Wait("the local session description was not accepted");
  if (!r) return r.error();
  return Ok();
}

Status Peer::CreateAnswer() { return negotiate("create-answer", "answer"); }
Status Peer::CreateOffer() { return negotiate("create-offer", "offer"); }

Result<std::string> Peer::LocalDescription(int wait_ms) {
  {
    std::unique_lock l(mu_);
    gathered_cv_.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return gathered_; });
  }
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc_, "local-description", &desc, nullptr);
  if (desc == nullptr) return Error("no local session description");
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

Result<std::shared_ptr<Channel>> Peer::CreateChannel(std::string_view label) {
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", std::string(label).c_str(), nullptr, &ch);
  if (ch == nullptr) return Error("could not open a data channel");
  auto out = std::make_shared<Channel>(ch);
  gst_object_unref(ch);
  return out;
}

}  // namespace ardun::remote

/*
 * Carries out commands and remote-desktop offers that other devices leave in the hosted account.
 * `pollRemote` gives each new row a thread through `spawn`: a command goes through `runCommand`
 * and `carry`, an offer through `handleSession`, which may wait on a `Slot` until `Respond` or
 * `Shutdown` fills it. An accepted offer is recorded in `host_` and followed by `watch`. When a
 * session ends, `onEnd` clears that record and parks the host in `retired_`, to be destroyed later
 * on a thread that is not the host's own.
 */
#include "app/services/remote/remote.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/services/account/cloud.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/media.h"
#include "platform/status.h"
#include "security/redact.h"

namespace ardun::app {

namespace {

constexpr auto kListLimit = std::chrono::seconds(10);
constexpr auto kCommandLimit = std::chrono::seconds(180);
constexpr auto kChatLimit = std::chrono::seconds(120);
constexpr auto kRowLimit = std::chrono::seconds(90);
constexpr auto kEndLimit = std::chrono::seconds(10);
constexpr auto kStatusLimit = std::chrono::seconds(5);
constexpr size_t kMaxSeen = 500;
constexpr size_t kMaxChat = 4000;

// A missing key and a value that is not a string both give "", so callers need only one test for
// bad input.
std::string Text(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `s` cut to `limit` characters: longer ones keep limit − 1 and "…".
std::string Cut(std::string_view s, size_t limit) {
  // `limit` must be at least 1, since `limit - 1` would wrap at 0. With a limit of 300, a text of
  // 301 characters keeps 299 and gains the ellipsis.
  if (utf8::RuneCount(s) <= limit) return std::string(s);
  return std::string(utf8::CutRunes(s, limit - 1)) + "…";
}

// The commands that show or change the desktop refuse while the app is locked.
bool ShowsOrChangesDesktop(std::string_view kind) {
  // The kinds not named here (ping, notify, lock, mute, unmute) still run while the app is locked.
  // A new command that touches the desktop has to be added to this list.
  return kind == "screenshot" || kind == "open_url" || kind == "media" || kind == "volume" ||
         kind == "chat";
}

// Adapts the platform calls to the input interface a session's host drives. It keeps no state;
// pointer positions arrive as fractions and are converted on each call.
class PlatformInputImpl final : public remote::Input {
 public:
  Status Button(std::string_view b, bool down) override { return platform::MouseButton(b, down); }
  Result<remote::Frame> Capture(int max_width, int quality) override {
    auto shot = TRY(platform::CaptureScaled(max_width));
    auto jpeg = TRY(platform::JPEGDataURL(shot.image, quality));
    return remote::Frame{std::move(jpeg.bytes), shot.image.width, shot.image.height};
  }
  Status Click(double x, double y, std::string_view b, bool dbl) override {
    auto [px, py] = TRY(toScreen(x, y));
    return platform::Click(px, py, b, dbl);
  }
  Status Key(std::string_view combo) override { return platform::KeyCombo(combo); }
  Status Move(double x, double y) override {
    auto [px, py] = TRY(toScreen(x, y));
    return platform::MoveMouse(px, py);
  }
  Status Scroll(int n) override { return platform::Scroll(n); }
  Status Type(std::string_view t) override { return platform::TypeText(t); }

 private:
  // Fractions of the virtual screen to a screen point, truncated toward zero.
  static Result<std::pair<int, int>> toScreen(double fx, double fy) {
    // The screen is measured anew each time, so a changed layout takes effect at once. `W - 1`
    // keeps 1.0 on the last column: with X = 0 and W = 1920, 1.0 gives 1919 and 0.5 gives 959.
    // Adding X and Y covers a virtual screen that does not begin at 0.
    platform::Rect r = TRY(platform::VirtualScreen());
    return std::pair{r.X + static_cast<int>(fx * (r.W - 1)),
                     r.Y + static_cast<int>(fy * (r.H - 1))};
  }
};

// URL scheme syntax: a letter first, then letters, digits, "+", "-" or ".".
bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::shared_ptr<remote::Input> PlatformInput() { return std::make_shared<PlatformInputImpl>(); }

// `LoopbackOnly`, `ConsentWait` and `WatchEvery` keep the defaults of the struct.
RemoteDesktop PlatformDesktop() {
  RemoteDesktop d;
  d.Key = [](std::string_view key) { return platform::MediaKey(key); };
  d.Lock = [] { return platform::LockScreen(); };
  d.Open = [](const std::string& url) { return platform::OpenWithSystem(url); };
  d.Screenshot = []() -> Result<std::string> {
    auto shot = TRY(platform::CaptureScaled(960));
    auto jpeg = TRY(platform::JPEGDataURL(shot.image, 50));
    return jpeg.data_url;
  };
  d.Input = PlatformInput();
  return d;
}

Result<std::string> HTTPSLink(std::string_view text) {
  const Error bad("only https links can be opened");
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad;
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return bad;
  }
  if (text::AsciiLower(text.substr(0, colon)) != "https") return bad;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return bad;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Without an "@", `rfind` gives `npos`, and adding 1 wraps to 0, so the whole authority is the
  // host. `u:p@host:8443` gives `host:8443`, and the port is cut off below.
  std::string_view host = authority.substr(authority.rfind('@') + 1);
  // An IPv6 literal has colons inside its brackets, so it must not reach the port cut in the other
  // branch.
  if (host.starts_with('[')) {
    if (host.find(']') == std::string_view::npos) return bad;
  } else if (auto p = host.find(':'); p != std::string_view::npos) {
    host = host.substr(0, p);
  }
  if (host.empty()) return bad;
  // The check covers user info and port as well as the host. Non-ASCII bytes are refused here, not
  // encoded as in the tail, so an international host name must come in its ASCII form.
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=:@[]").find(c) != std::string_view::npos;
    if (!ok || u >= 0x80) return bad;
  }
  std::string out = "https://" + std::string(authority);
  static const char* hex = "0123456789ABCDEF";
  for (char c : tail) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return bad;
    // "%" is not in this list, so existing escapes pass through and are not encoded twice. Each
    // byte is encoded by itself: "é" is C3 A9 in UTF-8 and becomes `%C3%A9`.
    if (u >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void RemoteAccess::Slot::Offer(bool a) {
  {
    std::lock_guard l(mu);
    // This tests whether an answer is present, not its value: a stored `false` takes the slot too.
    if (allow) return;  // the one slot is taken: later answers are dropped
    allow = a;
  }
  cv.notify_all();
}

RemoteAccess::RemoteAccess(App& app, AccountLink& link, RemoteDesktop desk)
    : app_(app), link_(link), desk_(std::move(desk)) {
  if (!desk_.Input) desk_.Input = PlatformInput();
}

RemoteAccess::~RemoteAccess() { Shutdown(); }

void RemoteAccess::spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard l(mu_);
    // Tested under the same lock that adds to `tasks_`, so no thread can be added after `Shutdown`
    // has set `closed_` and taken the list.
    if (closed_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(it->t));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), flag] {
                        fn();
                        *flag = true;
                      }),
                      flag});
  }
  // Joined without `mu_`. A set flag means the thread's work is over, so the wait is short. A task
  // that calls `spawn` itself has its own flag still unset and so never joins itself.
  for (auto& t : done) t.join();
}

void RemoteAccess::Shutdown() {
  std::vector<std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard l(mu_);
    // Set first, so that tasks still running cannot spawn more while the steps below wind things
    // down.
    closed_ = true;
    // The slots are copied as shared pointers because `handleSession` erases its entry as soon as
    // its wait ends.
    for (auto& [id, slot] : pending_) waiting.push_back(slot);
  }
  for (auto& s : waiting) s->Offer(false);
  (void)stopRemote();
  // The tasks take `mu_` themselves, so joining them under the lock would deadlock; the list is
  // moved out first.
  std::vector<Task> tasks;
  {
    std::lock_guard l(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.t.join();
  // A session that started while the tasks ended.
  (void)stopRemote();
  std::vector<std::shared_ptr<remote::Host>> retired;
  {
    std::lock_guard l(mu_);
    retired.swap(retired_);
  }
  retired.clear();
}

// Lookup and insertion share one lock, so two callers cannot both find the same id new. The 501st
// id empties the set down to itself, after which an older id counts as new again.
bool RemoteAccess::seenOnce(const std::string& id) {
  std::lock_guard l(mu_);
  bool seen = seen_.contains(id);
  seen_.insert(id);
  if (seen_.size() > kMaxSeen) seen_ = {id};
  return seen;
}

void RemoteAccess::pollRemote(const Context& ctx) {
  // The short deadline covers the two listings only. The threads get the original `ctx`, because a
  // chat or a wait for consent may take much longer than 10 seconds.
  Context c = ctx.WithTimeout(kListLimit);
  std::string device = link_.deviceID();
  if (auto cmds = link_.Client.PendingCommands(c, device)) {
    for (const auto& cmd : *cmds) {
      // The row is copied into the closure, since the listing is gone by the time the thread may
      // read it.
      if (!seenOnce(cmd.id)) spawn([this, ctx, cmd] { runCommand(ctx, cmd); });
    }
  }
  if (auto offers = link_.Client.PendingSessions(c, device)) {
    for (const auto& s : *offers) {
      if (!seenOnce(s.id)) spawn([this, ctx, s] { handleSession(ctx, s); });
    }
  }
}

// ---- Commands

void RemoteAccess::runCommand(const Context& ctx, const cloud::Command& c) {
  auto user = link_.Client.CurrentUser();
  if (!user) return;
  // The backend lists this device's rows only; a row for another device is
  // not ours to run whatever the listing said.
  if (c.device_id != link_.deviceID()) return;
  // Only the signed-in account's own commands are run. A row that names this
  // device but was issued by another account (or by nobody, on a backend
  // without the owner column) is left alone: it is not ours to run or to
  // mark. The audit log says it was skipped.
  if (c.user_id.empty() || c.user_id != user->id) {
    app_.DB->Audit("remote", "command-skipped", Cut(c.kind, 60),
                   c.user_id.empty() ? "no issuing account" : "issued by another account");
    return;
  }
  // One deadline of 180 seconds spans the "running" mark, the command and the final mark.
  Context cc = ctx.WithTimeout(kCommandLimit);
  (void)link_.Client.FinishCommand(cc, c.id, "running", nullptr);
  app_.DB->Audit("remote", "command", c.kind, "phone/web");
  auto r = carry(cc, c);
  if (!r) {
    (void)link_.Client.FinishCommand(cc, c.id, "error", Json{{"error", r.error().message()}});
  } else {
    (void)link_.Client.FinishCommand(cc, c.id, "done", *r);
  }
}

Result<Json> RemoteAccess::carry(const Context& ctx, const cloud::Command& c) {
  const std::string& k = c.kind;
  // A payload that is not an object is treated as an empty one, so the lookups below find nothing.
  const Json& p = c.payload.is_object() ? c.payload : Json::object();
  if (k == "ping") return Json{{"pong", true}, {"version", std::string(kVersion)}};
  // Checked ahead of the lock, so an empty message is reported as such even while the app is
  // locked. The size limit counts bytes, not characters.
  if (k == "chat") {
    std::string text(text::TrimSpace(Text(p, "text")));
    if (text.empty() || text.size() > kMaxChat) return Error("empty message");
  }
  if (ShowsOrChangesDesktop(k) && app_.isLocked()) return ErrLocked();
  if (k == "mute" || k == "unmute") {
    // One key toggles: "unmute" of a PC that is not muted mutes it.
    TRY(desk_.Key("MUTE"));
    return Json(nullptr);
  }
  if (k == "lock") {
    TRY(desk_.Lock());
    return Json(nullptr);
  }
  if (k == "chat") {
    brain::ThinkRequest req;
    req.Conv = Text(p, "conv");
    req.Text = std::string(text::TrimSpace(Text(p, "text")));
    req.Source = "messaging";
    brain::ThinkResult res;
    if (auto st = app_.Brain->Think(ctx, req, &res); !st) {
      // The message is written to the command's row in the hosted account, so secrets are taken
      // out before it leaves this PC.
      return Error(security::RedactSecrets(st.error().message()));
    }
    return Json{{"text", res.Text}, {"conv", res.Conv}};
  }
  if (k == "media") {
    std::string a = Text(p, "action");
    // "play" and "pause" press the same key, so the effect depends on what the player is doing.
    std::string key = a == "play" || a == "pause" ? "PLAYPAUSE"
                      : a == "next"               ? "NEXT"
                      : a == "prev"               ? "PREV"
                                                  : "";
    if (key.empty()) return Error("unknown media action");
    TRY(desk_.Key(key));
    return Json(nullptr);
  }
  if (k == "notify") {
    app_.notify("From your phone", Cut(Text(p, "text"), 300));
    return Json(nullptr);
  }
  if (k == "volume") {
    // Anything but "down", a missing direction included, turns the volume up. One command is three
    // key presses; a failing press ends it and leaves the earlier ones in effect.
    std::string key = Text(p, "dir") == "down" ? "VOLUMEDOWN" : "VOLUMEUP";
    for (int i = 0; i < 3; ++i) TRY(desk_.Key(key));
    return Json(nullptr);
  }
  if (k == "open_url") {
    // The rebuilt link is opened, not the text that came in.
    std::string url = TRY(HTTPSLink(Text(p, "url")));
    TRY(desk_.Open(url));
    return Json(nullptr);
  }
  if (k == "screenshot") {
    std::string image = TRY(desk_.Screenshot());
    return Json{{"image", image}};
  }
  return Error("unknown command");
}

// ---- Sessions

void RemoteAccess::publishLocked() { link_.setRemote(host_ != nullptr, by_, view_); }

void RemoteAccess::refuse(const Context& ctx, const std::string& id, std::string_view reason) {
  (void)link_.Client.UpdateSession(ctx, id,
                                   Json{{"status", "rejected"}, {"reason", std::string(reason)}});
}

std::string RemoteAccess::chat(const Context& ctx, const std::string& text, bool view_only) {
  // A session outlives a lock of the app; its replies must not.
  if (app_.isLocked()) return "Sorry: " + ErrLocked().message();
  brain::ThinkRequest req;
  req.Text = text;
  req.Source = "messaging";
  // Someone who may only watch must not act on this PC through the assistant.
  if (view_only) req.Mode = "safe";
  brain::ThinkResult res;
  // A failure comes back as an ordinary reply, because the session's chat callback returns only a
  // string.
  if (auto st = app_.Brain->Think(ctx.WithTimeout(kChatLimit), req, &res); !st) {
    return "Sorry: " + security::RedactSecrets(st.error().message());
  }
  return res.Text;
}

// The row is marked in any case, on a fresh background context, so a cancelled session context
// does not prevent it. That call comes after `mu_` is released.
void RemoteAccess::onEnd(const std::string& id, const std::string& by, remote::Host* host,
                         const std::string& reason) {
  bool current = false;
  {
    std::lock_guard l(mu_);
    // `host` tells whether the record still belongs to this session. It is null when the session
    // ended before `handleSession` stored the pointer; then nothing matches and no event or audit
    // entry follows.
    if (host_ != nullptr && host_.get() == host) {
      // Called on one of the host's threads, or by stopRemote: the host is
      // destroyed later, elsewhere.
      retired_.push_back(std::move(host_));
      host_.reset();
      hostID_.clear();
      by_.clear();
      view_ = false;
      current = true;
      publishLocked();
    }
  }
  (void)link_.Client.UpdateSession(Context::Background().WithTimeout(kEndLimit), id,
                                   Json{{"status", "ended"}, {"reason", Cut(reason, 190)}});
  if (current) {
    app_.Emit("remote:ended", Json{{"reason", reason}});
    app_.DB->Audit("remote", "session-end", by, reason);
  }
}

void RemoteAccess::handleSession(const Context& ctx, const cloud::Session& s) {
  auto user = link_.Client.CurrentUser();
  if (!user || s.user_id != user->id || s.device_id != link_.deviceID()) return;
  settings::Settings set = app_.Settings->Get();
  // The 90 seconds also run during the wait for consent: after the default 60, about 30 remain for
  // the answer and the row update.
  Context rc = ctx.WithTimeout(kRowLimit);
  std::vector<std::shared_ptr<remote::Host>> retired;
  bool busy = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // `starting_` covers the time in which consent is awaited and `host_` is still null. Test and
    // claim happen under one lock, so of two offers arriving together one gets through.
    busy = host_ != nullptr || starting_;
    if (!busy) {
      starting_ = true;
      retired.swap(retired_);
    }
  }
  if (busy) return refuse(rc, s.id, kBusy);
  retired.clear();  // earlier sessions' hosts, on this thread: never one of theirs
  // Releases the claim on every return below. It is declared after the busy return, so a refused
  // offer cannot release another's claim. Once a session runs, `host_` keeps later offers out.
  struct Clear {
    RemoteAccess* r;
    ~Clear() {
      std::lock_guard l(r->mu_);
      r->starting_ = false;
    }
  } clear{this};

  if (app_.isLocked()) return refuse(rc, s.id, kLockedHere);
  std::string by(text::TrimSpace(s.controller));
  by = by.empty() ? "your other device" : Cut(s.controller, 80);
  // Either side can restrict the session to viewing; neither can lift the other's restriction.
  bool view = s.view_only || set.remote_view_only;

  if (!set.remote_unattended) {
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard l(mu_);
      // Registered before the event goes out, so that even an immediate answer finds its slot.
      pending_[s.id] = slot;
    }
    app_.Emit("remote:request", Json{{"id", s.id}, {"by", by}, {"viewOnly", view}});
    app_.notify("Remote access request",
                by + " wants to see your screen. Open Ardun to allow or deny.");
    bool allow = false;
    {
      std::unique_lock l(slot->mu);
      // The predicate handles spurious wake-ups and an answer given before the wait began. A
      // timeout leaves the slot empty, which counts as a refusal.
      slot->cv.wait_for(l, desk_.ConsentWait, [&] { return slot->allow.has_value(); });
      allow = slot->allow.value_or(false);
    }
    {
      std::lock_guard l(mu_);
      pending_.erase(s.id);
    }
    if (!allow) {
      refuse(rc, s.id, kDeclinedHere);
      app_.Emit("remote:ended", Json{{"reason", "declined"}});
      return;
    }
  }

  remote::Options o;
  o.ViewOnly = view;
  o.ICE = set.remote_ice_servers;
  o.LoopbackOnly = desk_.LoopbackOnly;
  o.Chat = [this, ctx, view](const std::string& text) { return chat(ctx, text, view); };
  // The end callback must exist before the host does, so it reads the host's address from this
  // cell. The pointer is raw because it is only compared; a shared one would make the host keep
  // itself alive.
  auto cell = std::make_shared<std::atomic<remote::Host*>>(nullptr);
  o.OnEnd = [this, id = s.id, by, cell](const std::string& reason) {
    onEnd(id, by, cell->load(), reason);
  };
  auto a = remote::Answer(s.offer, desk_.Input, std::move(o));
  if (!a) return refuse(rc, s.id, a.error().message());
  std::shared_ptr<remote::Host> host = a->host;
  // Stored before `host_` is set. In the other order, an end in between would compare against null
  // and leave a dead session on record.
  cell->store(host.get());
  {
    std::lock_guard l(mu_);
    host_ = host;
    hostID_ = s.id;
    by_ = by;
    view_ = view;
    publishLocked();
  }
  // If `onEnd` ran before `host_` was set, it found nothing to clear, and the stale record would
  // make later offers look busy. The comparison below skips the clean-up if `onEnd` has done it
  // meanwhile.
  if (host->Done()) {
    // It ended before it was recorded; its end function has marked the row.
    std::lock_guard l(mu_);
    if (host_ == host) {
      host_.reset();
      hostID_.clear();
      by_.clear();
      view_ = false;
      publishLocked();
    }
    return;
  }
  Json accepted = {{"status", "answer"}, {"answer", a->answer}, {"view_only", view}};
  // Without the answer the other side cannot connect, so the host is closed again if the row
  // cannot be written.
  if (auto st = link_.Client.UpdateSession(rc, s.id, accepted); !st) {
    host->Close("couldn't reply: " + st.error().message());
    return;
  }
  app_.DB->Audit("remote", "session-start", by, view ? "view-only" : "control");
  app_.Emit("remote:active", Json{{"by", by}, {"viewOnly", view}});
  app_.notify("Remote session started",
              by + " is " + (view ? "viewing" : "controlling") +
                  " this PC. Press Ctrl+Alt+S or click Stop in Ardun to end it.");
  spawn([this, ctx, id = s.id, host] { watch(ctx, id, host); });
}

void RemoteAccess::watch(Context ctx, std::string id, std::shared_ptr<remote::Host> host) {
  while (!host->WaitDone(desk_.WatchEvery)) {
    // Cancellation ends only the watching; closing the session is left to `Shutdown`.
    if (ctx.Done()) return;
    auto st = link_.Client.SessionStatus(ctx.WithTimeout(kStatusLimit), id);
    // A failed read is ignored and tried again after the next `WatchEvery`, so a brief network
    // loss does not end the session.
    if (st && (*st == "ended" || *st == "rejected")) {
      host->Close(remote::kEndedByDevice);
      return;
    }
  }
}

bool RemoteAccess::stopRemote() {
  std::shared_ptr<remote::Host> host;
  {
    std::lock_guard l(mu_);
    // The copy keeps the host alive while `onEnd` moves it out of `host_`. `Close` must run
    // without `mu_`, because `onEnd` takes that mutex and it is not recursive.
    host = host_;
  }
  if (!host) return false;
  host->Close(kStoppedHere);
  return true;
}

Status RemoteAccess::Respond(std::string_view id, bool allow) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return Error(std::string(kExpired));
    slot = it->second;
  }
  // Success means that a request was waiting, not that this answer counted: a second one is
  // dropped by `Offer`.
  slot->Offer(allow);
  return Ok();
}

}  // namespace ardun::app

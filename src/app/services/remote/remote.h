// Remote access inside the application core: the short commands the user's
// other devices leave for this PC in the hosted account (ping, sound and media
// keys, lock, notify, open a link, screenshot, chat), and remote-desktop
// sessions: the offer is checked (this user, this device, one at a time, not
// while the app is locked), the user is asked unless unattended access is on,
// the host of package `remote` answers, and the session is watched until it
// ends from either side.
//
// Commands and offers are accepted only for this device and only while a user
// is signed in; an offer must carry the signed-in user's id. While the app is
// locked, commands that show or change the desktop (screenshot, open_url,
// media, volume, chat) refuse with the lock error and offers are refused.
// Chat from a view-only session runs in mode "safe".
//
// Threads: every command and offer runs on a thread of its own, which
// `Shutdown` joins. `mu_` guards the session record and is never held across a
// network call, a wait for consent or a call into the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/client.h"
#include "remote/host.h"

namespace ardun::app {

class App;
class AccountLink;

// How commands and sessions reach this PC's desktop; tests replace it.
struct RemoteDesktop {
  // Presses a sound or media key: "MUTE", "VOLUMEUP", "VOLUMEDOWN",
  // "PLAYPAUSE", "NEXT", "PREV".
  std::function<Status(std::string_view key)> Key;
  std::function<Status()> Lock;
  // Opens a web address with the system's default handler.
  std::function<Status(const std::string& url)> Open;
  // The whole screen at most 960 pixels wide as a JPEG data URL (quality 50).
  std::function<Result<std::string>()> Screenshot;
  // What a session's host drives.
  std::shared_ptr<remote::Input> Input;
  // Host candidates on 127.0.0.1 only and no ICE server (tests).
  bool LoopbackOnly = false;
  // How long an offer waits for the user's consent, and how often a running
  // session's row is read.
  std::chrono::milliseconds ConsentWait = std::chrono::seconds(60);
  std::chrono::milliseconds WatchEvery = std::chrono::seconds(5);
};

// The platform's: media keys through the sound server and players, the
// session lock, xdg-open, X capture, XTest input.
RemoteDesktop PlatformDesktop();
// The host's input over the platform layer (`platformInput`).
std::shared_ptr<remote::Input> PlatformInput();

// "https" URLs that name a host, printed back in normal form (the scheme
// lower-cased, spaces and non-ASCII bytes percent-encoded); anything else
// fails with "only https links can be opened".
Result<std::string> HTTPSLink(std::string_view text);

// Refusal texts.
inline constexpr std::string_view kBusy = "another remote session is already running";
inline constexpr std::string_view kLockedHere = "Ardun is locked on this PC";
inline constexpr std::string_view kDeclinedHere = "declined on the PC";
inline constexpr std::string_view kStoppedHere = "stopped on the PC";
inline constexpr std::string_view kExpired = "that request has expired";

class RemoteAccess {
 public:
  // REQUIRES: `app` and `link` outlive this object.
  RemoteAccess(App& app, AccountLink& link, RemoteDesktop desk);
  ~RemoteAccess();
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  // One poll (the cloud loop's, every 3 s while remote access is on): lists
  // this device's pending commands and offers under one 10-second deadline
  // and starts a thread for each new one. Failed listings are skipped.
  void pollRemote(const Context& ctx);
  // Whether `id` had been taken before; takes it in any case. Past 500 ids
  // the set restarts with this one.
  bool seenOnce(const std::string& id);
  // Runs one command (on the calling thread) and writes its outcome back.
  void runCommand(const Context& ctx, const cloud::Command& c);
  // Handles one offer (on the calling thread) up to a running session.
  void handleSession(const Context& ctx, const cloud::Session& s);
  // Ends the running session with "stopped on the PC"; false when none runs.
  // Returns after the row has been marked (at most about 10 s).
  bool stopRemote();
  // The user's answer to "remote:request" `id`; "that request has expired"
  // when nothing waits under that id. Never blocks.
  Status Respond(std::string_view id, bool allow);
  // Stops the session, declines waiting offers and joins every thread. Later
  // polls start nothing.
  void Shutdown();

 private:
  // One waiting consent: room for one answer.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> allow;  // guarded by mu
    void Offer(bool a);
  };
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Starts `fn` on a thread Shutdown joins; joins the finished ones.
  void spawn(std::function<void()> fn);
  Result<Json> carry(const Context& ctx, const cloud::Command& c);
  void refuse(const Context& ctx, const std::string& id, std::string_view reason);
  void onEnd(const std::string& id, const std::string& by, remote::Host* host,
             const std::string& reason);
  void watch(Context ctx, std::string id, std::shared_ptr<remote::Host> host);
  std::string chat(const Context& ctx, const std::string& text, bool view_only);
  // Publishes the session fields to the account's status (REQUIRES: mu_).
  void publishLocked();

  App& app_;
  AccountLink& link_;
  RemoteDesktop desk_;

  std::mutex mu_;  // guards everything below
  std::set<std::string> seen_;
  std::shared_ptr<remote::Host> host_;
  std::string hostID_;  // the row of the running session
  bool starting_ = false;
  std::string by_;
  bool view_ = false;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
  // Hosts that ended: kept until no thread of theirs can be the one that
  // destroys them (a host's destructor joins its own threads).
  std::vector<std::shared_ptr<remote::Host>> retired_;
  std::vector<Task> tasks_;
  bool closed_ = false;
};

}  // namespace ardun::app

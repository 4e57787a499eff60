// The desktop program's main process: the command line, the failed-start
// report, the file dialogs over the main window, the table of bound methods
// and the shell that starts and stops the loopback RPC server beside the
// window.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"

namespace ardun::rpc {
class EventHub;
class Server;
class RPCHandler;
class Table;
}  // namespace ardun::rpc
namespace ardun::webview {
class Window;
}

namespace ardun::shell {

// The single-instance identifier of the main process.
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
inline constexpr std::string_view kInstanceID = "9a7d2f6e-ardun-ai-desktop-dev";
#else
inline constexpr std::string_view kInstanceID = "9a7d2f6e-ardun-ai-desktop";
#endif

// Limits malloc to a few shared arenas, first thing in main. glibc gives
// threads that allocate at the same time arenas of their own, up to eight per
// core, and seldom returns their memory: every RPC or window worker that ever
// served a call would keep one, and the process would creep up over many chat
// turns. A MALLOC_ARENA_MAX in the environment is left to rule (it is how the
// memory benchmark sets its floor).
void LimitMallocArenas();

// What the command line asks for: arguments after the program's path are
// compared exactly, letter case included; position and others do not matter.
struct Flags {
  bool widget = false;
  bool autostart = false;
  // A WebDriver drives the main window (the real-window page tests); the
  // window honours it in developer builds only.
  bool automation = false;
};
Flags ParseArgs(const std::vector<std::string>& args);

// Records a failed start in "startup-error.log" of the data folder (one line,
// owner-only, replacing the last), prints it to standard error, shows the
// error box unless ARDUN_NO_DIALOG is non-empty, and ends the process with 1.
[[noreturn]] void fatal(std::string_view message);

// The line fatal writes: local time in RFC 3339 to the second with its zone
// offset, a blank, the message and a new line.
std::string FatalLine(std::string_view message);

// The text of fatal's error box: the message, then where the details were
// saved when `saved_to` names the log it wrote, or that they could not be
// saved when it is empty.
std::string FatalDialogText(std::string_view message, std::string_view saved_to);

// The file dialogs of the main window, for the core's callers. A cancel is an
// empty path; the window's errors pass unchanged.
class Dialogs final : public app::Dialogs {
 public:
  explicit Dialogs(webview::Window& ctx) : ctx_(ctx) {}
  Result<std::string> ChooseFile(std::string_view title, std::string_view pattern) override;
  Result<std::string> ChooseFolder(std::string_view title) override;
  Result<std::string> SaveFile(std::string_view title, std::string_view suggested_name) override;

 private:
  webview::Window& ctx_;
};

// The method table of the bound facade over `core`; with a null `core` a table
// that only knows the names (for the page's generated object).
std::unique_ptr<rpc::Table> MakeMethods(app::App* core);

// Starts and stops what runs beside the main window: the loopback RPC server
// for the widget process (a fresh run token, the widget allow-list, browsers
// refused, its own address as the one accepted Host).
class Shell {
 public:
  Shell(const rpc::Table& table, rpc::EventHub& hub);
  ~Shell();  // stops
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Status start(const Context& ctx);
  // Stops the RPC server, giving running calls 1 s. Idempotent.
  void stop();

  // The server's "127.0.0.1:PORT" and the run token; empty before start.
  std::string address() const;
  std::string token() const;

 private:
  const rpc::Table& table_;
  rpc::EventHub& hub_;
  mutable std::mutex mu_;  // guards everything below
  std::string token_;
  std::string address_;
  std::unique_ptr<rpc::RPCHandler> handler_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace ardun::shell

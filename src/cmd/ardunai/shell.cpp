/*
 * Gives the main process its command-line flags, the report of a failed start, file dialogs
 * forwarded to the window, and a loopback RPC server. A failed start is logged before the dialog
 * appears, because the dialog's text depends on whether that write worked. The server's state sits
 * under one mutex: start fills it, stop takes the server and handler out, and the address and
 * token mean something only after a successful start.
 */
#include "cmd/ardunai/shell.h"

#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "platform/datadir.h"
#include "platform/desktop.h"
#include "rpc/event_hub.h"
#include "rpc/method_table.h"
#include "rpc/server.h"
#include "store/files.h"
#include "webview/webview.h"

namespace ardun::shell {

Flags ParseArgs(const std::vector<std::string>& args) {
  Flags f;
  for (const std::string& a : args) {
    if (a == "--widget") f.widget = true;
    if (a == "--autostart") f.autostart = true;
    if (a == "--automation") f.automation = true;
  }
  return f;
}

std::string FatalLine(std::string_view message) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  // strftime writes the offset as +hhmm; RFC 3339 wants +hh:mm.
  std::string out = stamp;
  // With "+0200" at the end the string has 24 characters, so the colon goes in at 22 and gives
  // "+02:00".
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  out += ' ';
  out += message;
  out += '\n';
  return out;
}

void LimitMallocArenas() {
  const char* set = std::getenv("MALLOC_ARENA_MAX");
  if (set == nullptr || *set == '\0') mallopt(M_ARENA_MAX, 4);
}

std::string FatalDialogText(std::string_view message, std::string_view saved_to) {
  std::string text(message);
  if (saved_to.empty()) return text + "\n\nThe details could not be saved to the data folder.";
  return text + "\n\nDetails were saved to:\n" + std::string(saved_to);
}

void fatal(std::string_view message) {
  std::string path;
  if (auto dir = platform::DataDir()) {
    // The core may not exist, so the folder is made here; failures only
    // lose the log line.
    ::mkdir(dir->c_str(), 0700);
    path = *dir + "/startup-error.log";
    // An empty path, also left when there is no data folder, makes the dialog say that nothing was
    // saved.
    if (!store::atomicWrite(path, FatalLine(message))) path.clear();
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  const char* quiet = std::getenv("ARDUN_NO_DIALOG");
  if (quiet == nullptr || *quiet == '\0') {
    platform::ErrorBox("Ardun AI", FatalDialogText(message, path));
  }
  // exit does not unwind the stack, so Main resets the widget host and shell itself before its
  // later calls here.
  std::exit(1);
}

Result<std::string> Dialogs::ChooseFile(std::string_view title, std::string_view pattern) {
  return ctx_.OpenFile(title, pattern);
}

Result<std::string> Dialogs::ChooseFolder(std::string_view title) { return ctx_.OpenFolder(title); }

Result<std::string> Dialogs::SaveFile(std::string_view title, std::string_view suggested_name) {
  return ctx_.SaveFile(title, suggested_name);
}

// Both are kept by reference and must outlive the shell; Main resets it before Take destroys the
// table.
Shell::Shell(const rpc::Table& table, rpc::EventHub& hub) : table_(table), hub_(hub) {}

Shell::~Shell() { stop(); }

Status Shell::start(const Context&) {
  std::lock_guard lock(mu_);
  if (server_) return Ok();
  auto server = std::make_unique<rpc::Server>();
  // Port 0 lets the system pick a free port, so listening comes first: the handler's Hosts needs
  // the resulting address.
  auto address = server->Listen(0);
  if (!address) return Error("rpc server: " + address.error().message());
  rpc::RPCOptions o;
  o.Token = crypto::RandomHex(32);  // 64 hex digits, new for every run
  o.Allow = [](std::string_view name) { return rpc::WidgetMethods().contains(name); };
  o.RejectBrowsers = true;
  o.Hosts = {*address};
  // Copied before the options are moved into the handler.
  token_ = o.Token;
  handler_ = std::make_unique<rpc::RPCHandler>(table_, hub_, std::move(o));
  if (Status s = server->Serve(*handler_); !s) {
    handler_.reset();
    token_.clear();
    return Error("rpc server: " + s.error().message());
  }
  address_ = *address;
  server_ = std::move(server);
  return Ok();
}

void Shell::stop() {
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::RPCHandler> handler;
  {
    // Only the handover holds the lock, so address and token need not wait out the stop, and a
    // second call finds nothing to stop.
    std::lock_guard lock(mu_);
    server = std::move(server_);
    handler = std::move(handler_);
  }
  if (server) server->Stop(std::chrono::seconds(1));
}

std::string Shell::address() const {
  std::lock_guard lock(mu_);
  return address_;
}

std::string Shell::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

}  // namespace ardun::shell

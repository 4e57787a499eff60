#include "integrations/mcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "providers/http.h"
#include "security/errors.h"
#include "security/redact.h"
#include "security/safe_json.h"
#include "tools/public_http.h"

namespace ardun::integrations {
namespace {

constexpr size_t kMaxLine = 16 << 20;       // longest stdout line of a stdio server
constexpr size_t kMaxHTTPBody = 32 << 20;   // longest HTTP reply read
constexpr size_t kMaxHTTPErrorBody = 2048;  // shown of a failed HTTP reply
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr auto kStderrGrace = std::chrono::seconds(1);
// How often the reader threads look at the stop flag while a pipe is quiet.
constexpr int kPollMs = 200;

constexpr const char* kMinimalEnvNames[] = {
    "PATH",         "PATHEXT",     "SYSTEMROOT",   "SystemRoot",        "COMSPEC",
    "TEMP",         "TMP",         "HOME",         "USERPROFILE",       "APPDATA",
    "LOCALAPPDATA", "PROGRAMDATA", "ProgramFiles", "ProgramFiles(x86)", "LANG",
    "WINDIR",       "HOMEDRIVE",   "HOMEPATH",     "USERNAME",          "NODE_PATH"};

bool HasShellChars(std::string_view s) {
  return s.find_first_of("|&;<>`$") != std::string_view::npos;
}

// One message read from a server.
struct RPCResp {
  std::optional<int64_t> id;
  std::string method;
  std::string result;  // raw JSON text; "" when absent
  bool has_error = false;
  int64_t code = 0;
  std::string message;
};

// Decodes one JSON-RPC message; nothing when it is no object or its members
// have the wrong types.
std::optional<RPCResp> DecodeResp(std::string_view text) {
  auto parsed = providers::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  RPCResp r;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    r.id = it->get<int64_t>();
  }
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.method = it->get<std::string>();
  }
  if (auto it = j.find("result"); it != j.end()) r.result = json::Dump(*it);
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    r.has_error = true;
    if (auto c = it->find("code"); c != it->end() && c->is_number()) r.code = c->get<int64_t>();
    if (auto m = it->find("message"); m != it->end() && m->is_string())
      r.message = m->get<std::string>();
  }
  return r;
}

Error RPCError(const RPCResp& r) {
  return Error("MCP error " + std::to_string(r.code) + ": " + r.message);
}

Json Request(int64_t id, std::string_view method, Json params) {
  Json j = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) j["params"] = std::move(params);
  return j;
}

Json InitializeParams() {
  return {{"protocolVersion", kMCPProtocolVersion},
          {"capabilities", Json::object()},
          {"clientInfo", {{"name", "Ardun AI"}, {"version", "1.0.0"}}}};
}

const Json& InitializedNotification() {
  static const Json n = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  return n;
}

Result<MCPCallResult> CallResult(Result<std::string> raw) {
  if (!raw) return raw.error();
  return ParseCall(*raw);
}

// ---- stdio

class StdioClient final : public MCPClient {
 public:
  explicit StdioClient(platform::Child child) : child_(std::move(child)) {
    in_fd_ = child_.stdin_fd();
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    stderr_thread_ = std::thread([this, fd = child_.stderr_fd()] { DrainStderr(fd); });
    reader_ = std::thread([this, fd = child_.stdout_fd()] { ReadLoop(fd); });
  }
  ~StdioClient() override { Close(); }

  Status Initialize(const Context& ctx) override {
    TRY(Call(ctx, "initialize", InitializeParams()));
    return Send(ctx, InitializedNotification());
  }

  Result<std::vector<MCPTool>> ListTools(const Context& ctx) override {
    std::string raw = TRY(Call(ctx, "tools/list", Json::object()));
    return ParseTools(raw);
  }

  Result<MCPCallResult> CallTool(const Context& ctx, std::string_view name,
                                 const Json& args) override {
    return CallResult(Call(ctx, "tools/call", Json{{"name", name}, {"arguments", args}}));
  }

  void Close() override {
    std::lock_guard close_lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    // A writer notices closing_ within one poll and lets go of the pipe, so
    // the descriptor is never closed under a write in flight.
    closing_ = true;
    {
      std::lock_guard write(write_mu_);
      std::lock_guard lock(mu_);
      child_.CloseStdin();
      in_fd_ = -1;
    }
    const auto until = std::chrono::steady_clock::now() + kCloseGrace;
    {
      std::unique_lock lock(mu_);
      done_cv_.wait_until(lock, until, [this] { return done_; });
    }
    // Give a server that closed its output the rest of the grace to exit, then
    // end its whole process group: whatever it started dies with it, also when
    // the server itself has already left. The leader is not reaped before the
    // kill, so its group id cannot have been reused.
    while (std::chrono::steady_clock::now() < until && !Exited()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    platform::KillTree(child_);
    (void)child_.Wait();
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (stderr_thread_.joinable()) stderr_thread_.join();
  }

 private:
  // Room for one reply, so the reader never blocks on a call that has stopped
  // waiting.
  struct Slot {
    std::optional<RPCResp> reply;  // guarded by the client's mu_
  };

  bool Exited() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return true;
    return info.si_pid != 0;
  }

  Error ExitedError() const {
    return Error("MCP server exited: " + std::string(text::TrimSpace(stderr_.String())));
  }

  Result<std::string> Call(const Context& ctx, std::string_view method, Json params) {
    const int64_t id = ++next_id_;
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(mu_);
      pending_[id] = slot;
    }
    struct Unregister {
      StdioClient* c;
      int64_t id;
      ~Unregister() {
        std::lock_guard lock(c->mu_);
        c->pending_.erase(id);
      }
    } unregister{this, id};

    TRY(Send(ctx, Request(id, method, std::move(params))));

    // A cancellation wakes the wait; a deadline is waited for directly.
    const uint64_t hook = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      done_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto ready = [&] { return slot->reply.has_value() || done_ || ctx.Done(); };
    if (auto deadline = ctx.Deadline()) {
      done_cv_.wait_until(lock, *deadline, ready);
    } else {
      done_cv_.wait(lock, ready);
    }
    lock.unlock();
    ctx.RemoveOnCancel(hook);
    lock.lock();
    if (slot->reply) {
      if (slot->reply->has_error) return RPCError(*slot->reply);
      return slot->reply->result;
    }
    if (done_) return ExitedError();
    lock.unlock();
    TRY(ctx.Err());
    return Error(Error::DeadlineExceeded());
  }

  // Writes one message as a line. The pipe is non-blocking, so a server that
  // stops reading cannot hold the caller past its context.
  Status Send(const Context& ctx, const Json& msg) {
    std::string line = json::Dump(msg);
    line.push_back('\n');
    // The reader thread also writes (its answers to the server's requests);
    // neither may wait for the other past its own context.
    std::unique_lock<std::timed_mutex> lock(write_mu_, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(kPollMs))) {
      if (closing_) return ExitedError();
      if (ctx.Done()) return ctx.Err();
    }
    size_t off = 0;
    while (off < line.size()) {
      if (closing_) return ExitedError();
      int fd;
      {
        std::lock_guard l(mu_);
        fd = in_fd_;
      }
      if (fd < 0) return ExitedError();
      ssize_t w = platform::WriteNoSigpipe(fd, line.data() + off, line.size() - off);
      if (w > 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        if (errno == EPIPE) return ExitedError();
        return Error(std::string("write to MCP server: ") + std::strerror(errno));
      }
      if (ctx.Done()) {
        // Half a line would corrupt every later message: stop talking.
        if (off > 0) {
          std::lock_guard l(mu_);
          child_.CloseStdin();
          in_fd_ = -1;
        }
        return ctx.Err();
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kPollMs);
    }
    return Ok();
  }

  // Waits until `fd` is readable or the client stops; false when stopping.
  bool WaitReadable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, kPollMs);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // let read report it
    }
    return false;
  }

  void ReadLoop(int fd) {
    std::string buf;
    size_t scanned = 0;  // bytes of buf known to hold no line feed
    char chunk[65536];
    bool reading = true;
    while (reading && WaitReadable(fd)) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos;
           start = nl + 1) {
        HandleLine(std::string_view(buf).substr(start, nl - start));
      }
      buf.erase(0, start);
      scanned = buf.size();
      if (buf.size() > kMaxLine) reading = false;
    }
    // The server's last words on standard error usually arrive with its exit:
    // give the drain a moment so the exit error can quote them.
    {
      std::unique_lock lock(mu_);
      stderr_cv_.wait_for(lock, kStderrGrace, [this] { return stderr_done_ || stopping_; });
      done_ = true;
    }
    done_cv_.notify_all();
  }

  void HandleLine(std::string_view raw) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() != '{') return;
    auto msg = DecodeResp(line);
    if (!msg) return;
    if (!msg->method.empty()) {
      // The server's own requests are refused; its notifications ignored.
      if (msg->id) {
        Json answer = {{"jsonrpc", "2.0"},
                       {"id", *msg->id},
                       {"error", {{"code", -32601}, {"message", "method not supported by Ardun"}}}};
        (void)Send(Context::Background().WithTimeout(std::chrono::seconds(5)), answer);
      }
      return;
    }
    if (!msg->id) return;
    std::lock_guard lock(mu_);
    auto it = pending_.find(*msg->id);
    if (it == pending_.end()) return;
    if (!it->second->reply) it->second->reply = std::move(*msg);
    done_cv_.notify_all();
  }

  void DrainStderr(int fd) {
    char chunk[4096];
    while (WaitReadable(fd)) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stderr_.Write(std::string_view(chunk, static_cast<size_t>(n)));
    }
    {
      std::lock_guard lock(mu_);
      stderr_done_ = true;
    }
    stderr_cv_.notify_all();
  }

  platform::Child child_;
  LimitedWriter stderr_{kMCPStderrLimit};
  std::atomic<int64_t> next_id_{0};
  std::atomic<bool> stopping_{false};  // the reader threads end
  std::atomic<bool> closing_{false};   // Close has begun: writers give up the pipe

  std::timed_mutex write_mu_;          // serialises whole lines on standard input
  std::mutex mu_;                      // guards in_fd_, pending_, done_, stderr_done_
  std::condition_variable done_cv_;    // a reply arrived, the reader ended or a call was cancelled
  std::condition_variable stderr_cv_;  // the stderr drain ended
  int in_fd_ = -1;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  bool done_ = false;
  bool stderr_done_ = false;

  std::mutex close_mu_;  // serialises Close
  bool closed_ = false;  // guarded by close_mu_

  std::thread stderr_thread_;
  std::thread reader_;
};

// ---- HTTP

// Reads at most `limit` bytes of another reader, then reports the end.
class CappedReader final : public providers::ByteReader {
 public:
  CappedReader(providers::ByteReader& in, size_t limit) : in_(in), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    size_t got = TRY(in_.Read(buf, std::min(n, left_)));
    left_ -= got;
    return got;
  }

 private:
  providers::ByteReader& in_;
  size_t left_;
};

class HTTPClient final : public MCPClient {
 public:
  HTTPClient(std::string url, std::map<std::string, std::string> headers)
      : url_(std::move(url)), headers_(std::move(headers)) {}

  Status Initialize(const Context& ctx) override {
    TRY(Call(ctx, "initialize", InitializeParams()));
    TRY(Post(ctx, InitializedNotification(), std::nullopt));
    return Ok();
  }

  Result<std::vector<MCPTool>> ListTools(const Context& ctx) override {
    std::string raw = TRY(Call(ctx, "tools/list", Json::object()));
    return ParseTools(raw);
  }

  Result<MCPCallResult> CallTool(const Context& ctx, std::string_view name,
                                 const Json& args) override {
    return CallResult(Call(ctx, "tools/call", Json{{"name", name}, {"arguments", args}}));
  }

  void Close() override {}

 private:
  Result<std::string> Call(const Context& ctx, std::string_view method, Json params) {
    const int64_t id = ++next_id_;
    return Post(ctx, Request(id, method, std::move(params)), id);
  }

  // One POST. A notification (no expected id) and a 202 reply give "".
  Result<std::string> Post(const Context& ctx, const Json& msg, std::optional<int64_t> want) {
    // Header names are compared without regard to case; a later one wins.
    std::vector<std::pair<std::string, std::string>> list = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"MCP-Protocol-Version", std::string(kMCPProtocolVersion)}};
    for (const auto& [k, v] : headers_) list.emplace_back(k, v);
    {
      std::lock_guard lock(mu_);
      if (!session_.empty()) list.emplace_back("Mcp-Session-Id", session_);
    }
    providers::Headers headers;
    for (auto& [k, v] : list) {
      std::erase_if(headers, [&](const auto& e) { return text::EqualFold(e.first, k); });
      headers[k] = v;
    }

    // Every answer is taken as it is, whatever its status: a server may hand
    // out or renew the session with an error answer as well.
    auto resp = providers::DoAnyStatus(ctx, "POST", url_, headers,
                                       providers::RequestBody::Raw(json::Dump(msg)));
    if (!resp) return resp.error();
    providers::Response& r = **resp;
    if (std::string sid = r.Header("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lock(mu_);
      session_ = std::move(sid);
    }
    if (r.status() == 202 || !want) return std::string();
    if (r.status() < 200 || r.status() >= 300) {
      auto body = r.ReadAll(kMaxHTTPErrorBody);
      return Error("MCP HTTP " + std::to_string(r.status()) + ": " +
                   security::RedactSecrets(utf8::CutBytes(body ? *body : "", kMaxHTTPErrorBody)));
    }

    if (text::AsciiLower(r.Header("Content-Type")).starts_with("text/event-stream")) {
      CappedReader capped(r, kMaxHTTPBody);
      std::optional<RPCResp> found;
      const Error stop("mcp: reply found");
      Status read =
          providers::ReadSSE(capped, [&](std::string_view, std::string_view data) -> Status {
            auto m = DecodeResp(data);
            if (!m || m->id != want) return Ok();
            found = std::move(m);
            return stop;
          });
      if (found) {
        if (found->has_error) return RPCError(*found);
        return found->result;
      }
      if (!read) return read.error();
      return Error("MCP server closed the stream without a response");
    }

    std::string body = TRY(r.ReadAll(kMaxHTTPBody));
    auto m = DecodeResp(body);
    if (!m || m->id != want) return Error("unexpected MCP response");
    if (m->has_error) return RPCError(*m);
    return m->result;
  }

  const std::string url_;
  const std::map<std::string, std::string> headers_;
  std::atomic<int64_t> next_id_{0};
  std::mutex mu_;        // guards session_
  std::string session_;  // the server's session id, "" until it sends one
};

}  // namespace

size_t LimitedWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (buf_.size() < limit_) buf_.append(bytes.substr(0, limit_ - buf_.size()));
  return bytes.size();
}

std::string LimitedWriter::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> MinimalEnv() {
  std::vector<std::string> out;
  for (const char* name : kMinimalEnvNames) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

Result<std::unique_ptr<MCPClient>> NewStdioMCP(std::string_view command,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env) {
  if (command.empty()) return Error("MCP command required");
  if (HasShellChars(command)) return Error("MCP command must be a program path, not a shell line");
  platform::Command cmd;
  cmd.argv.emplace_back(command);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  std::vector<std::string> vars = MinimalEnv();
  for (const auto& [k, v] : env) {
    if (security::ValidateID(k)) vars.push_back(k + "=" + v);
  }
  cmd.env = std::move(vars);
  cmd.die_with_parent = true;
  platform::HideWindow(cmd);
  auto child = platform::Child::Start(cmd, platform::Stdio{.in = true, .out = true, .err = true});
  if (!child) return child.error().Wrap("cannot start MCP server: %w");
  return std::unique_ptr<MCPClient>(std::make_unique<StdioClient>(std::move(*child)));
}

bool IsLoopbackHost(std::string_view url) {
  auto host = tools::URLHost(url);
  if (!host) return false;
  std::string h = text::AsciiLower(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address (::ffff:127.x.y.z).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Result<std::unique_ptr<MCPClient>> NewHTTPMCP(std::string_view url,
                                              const std::map<std::string, std::string>& headers) {
  TRY(security::ValidateURL(url, false));
  if (text::AsciiLower(url.substr(0, 7)) == "http://" && !IsLoopbackHost(url))
    return Error("remote MCP servers must use https");
  return std::unique_ptr<MCPClient>(std::make_unique<HTTPClient>(std::string(url), headers));
}

Result<std::vector<MCPTool>> ParseTools(std::string_view result) {
  Json j = TRY(security::SafeJSONParse(result));
  if (!j.is_object())
    return security::NewError("json_invalid", "tools/list result is not an object");
  std::vector<MCPTool> out;
  auto it = j.find("tools");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return security::NewError("json_invalid", "tools must be a list");
  for (const Json& e : *it) {
    if (!e.is_object()) return security::NewError("json_invalid", "a tool must be an object");
    MCPTool t;
    if (auto n = e.find("name"); n != e.end() && n->is_string()) t.Name = n->get<std::string>();
    if (auto d = e.find("description"); d != e.end() && d->is_string())
      t.Description = d->get<std::string>();
    if (auto s = e.find("inputSchema"); s != e.end() && s->is_object()) t.InputSchema = *s;
    out.push_back(std::move(t));
  }
  return out;
}

Result<MCPCallResult> ParseCall(std::string_view result) {
  Json j = TRY(security::SafeJSONParse(result));
  if (!j.is_object())
    return security::NewError("json_invalid", "tools/call result is not an object");
  MCPCallResult out;
  std::string text;
  if (auto c = j.find("content"); c != j.end() && c->is_array()) {
    for (const Json& item : *c) {
      if (!item.is_object()) continue;
      auto str = [&](const char* key) {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string type = str("type");
      if (type == "text") {
        text += str("text") + "\n";
      } else if (type == "resource" || type == "resource_link") {
        text += "[resource] " + str("uri") + "\n";
      } else {
        text += "[" + type + " content]\n";
      }
    }
  }
  if (text.empty()) {
    if (auto s = j.find("structuredContent"); s != j.end() && !s->is_null()) text = json::Dump(*s);
  }
  out.text = std::string(text::TrimSpace(text));
  if (auto e = j.find("isError"); e != j.end() && e->is_boolean()) out.is_error = e->get<bool>();
  return out;
}

}  // namespace ardun::integrations

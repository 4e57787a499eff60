/*
 * Runs the GGUF provider against a fake llama-server executable, a real child process steered by
 * FAKE_LLAMA_* environment variables. The fixture sets up a fresh directory, a model file and a
 * start log, and builds a config on a free port. The tests count the log's lines to learn how
 * often a server was started, and read the pid at the start of a line to watch or kill that
 * process. Processes end in their own time, so the tests poll for an exit instead of expecting it
 * at once.
 */
#include "providers/gguf.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fake_server.h"

namespace ardun::providers {
namespace {

namespace fs = std::filesystem;

// Binds to port 0, which makes the kernel pick an unused loopback port, reads the choice back with
// getsockname and closes the socket, so that the server under test can bind that number itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Waits up to 20 s for `cond`.
template <class F>
bool Eventually(F cond) {
  // 2000 rounds of 10 ms make up the 20 s. The condition is tested before the first sleep, so one
  // that already holds costs no wait.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// True once `pid` has ended: gone, or a zombie its (new) parent has not reaped.
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "42 (llama) Z 1" the state letter is two characters past the last ')'.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

class GGUFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gguf-test-XXXXXX").string();
    // mkdtemp rewrites the six X in place, so `tmpl` has to be mutable and holds the directory's
    // real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    model_ = dir_ / "models" / "tiny-q4.gguf";
    fs::create_directories(model_.parent_path());
    std::ofstream(model_) << "GGUF";
    log_ = dir_ / "starts.log";
    // These reach the fake server through the environment, so they must be set before a test
    // starts it. Setting and unsetting them here also undoes what an earlier test in the same
    // process left behind.
    setenv("FAKE_LLAMA_LOG", log_.c_str(), 1);
    setenv("FAKE_LLAMA_READY_MS", "300", 1);
    unsetenv("FAKE_LLAMA_EXIT_MS");
    unsetenv("FAKE_LLAMA_NEVER_READY");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Picks a new port per call. A test that needs to know the port must therefore keep the Config
  // it passed in, as the shared-server test does for its expected arguments.
  Config Cfg(std::string server = ARDUN_FAKE_LLAMA_SERVER) {
    Config c;
    c.ID = "gguf";
    c.Label = "Local GGUF (llama.cpp)";
    c.Kind = "gguf";
    c.Enabled = true;
    c.Local = true;
    c.DefaultModel = "local-gguf";
    c.Extra = {{"modelPath", model_.string()},
               {"serverPath", server},
               {"port", std::to_string(FreePort())}};
    return c;
  }

  // One line per server start. If no server was started the log does not exist, and the failed
  // open simply gives an empty list.
  std::vector<std::string> Starts() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  static ChatRequest Hi() {
    ChatRequest req;
    req.Messages = {{"user", "hi", {}}};
    return req;
  }

  fs::path dir_, model_, log_;
};

// The two wrongly named models do not exist either, so their cases also pin the order of the
// checks: the name is judged before the file is looked for.
TEST_F(GGUFTest, PathsAreCheckedBeforeAnyStart) {
  fs::path named = dir_ / "bin";
  fs::create_directories(named);
  // Created without execute permission, so the accepted names get past the path checks and fail at
  // the exec.
  for (const char* n : {"LLAMA-SERVER.EXE", "server.exe", "llama-cli"})
    std::ofstream(named / n) << "";
  fs::path upper = dir_ / "BIG.GGUF";
  std::ofstream(upper) << "";
  struct Case {
    std::string model, server, want;
  } cases[] = {
      {(dir_ / "m.bin").string(), ARDUN_FAKE_LLAMA_SERVER, "model must be a .gguf file"},
      {(dir_ / "gguf").string(), ARDUN_FAKE_LLAMA_SERVER, "model must be a .gguf file"},
      {(dir_ / "missing.gguf").string(), ARDUN_FAKE_LLAMA_SERVER, "model file not found"},
      {model_.string(), (named / "llama-cli").string(),
       "server must be llama.cpp's llama-server executable"},
      {model_.string(), (dir_ / "llama-server").string(), "llama-server not found"},
      {model_.string(), dir_.string() + "/server", "llama-server not found"},
      // Accepted names reach the start, which fails for a file that cannot run.
      {upper.string(), (named / "LLAMA-SERVER.EXE").string(), "fork/exec"},
      {model_.string(), (named / "server.exe").string(), "fork/exec"},
  };
  // A directory that bears an accepted server name: it exists, but must still be reported as not
  // found.
  fs::create_directories(dir_ / "server");
  for (const auto& c : cases) {
    Config cfg = Cfg(c.server);
    cfg.Extra["modelPath"] = c.model;
    GGUF p(cfg);
    Status st = p.Start(Context::Background());
    ASSERT_FALSE(st) << c.model << " " << c.server;
    // Compares just the beginning, since the messages may go on with details such as the system's
    // reason.
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_FALSE(p.Running());
  }
  EXPECT_TRUE(Starts().empty());

  Config unset = Cfg();
  unset.Extra.erase("serverPath");
  ChatResult r;
  Status st = GGUF(unset).Chat(Context::Background(), Hi(), nullptr, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local GGUF: choose llama-server and a .gguf model in Settings");
}

// Both chats begin while no server runs. One of them starts it and the other waits for that same
// start, so the log must end up with a single line, also after the third chat.
TEST_F(GGUFTest, FirstChatStartsOneServerThatLaterChatsShare) {
  Config cfg = Cfg();
  GGUF p(cfg);
  EXPECT_EQ(p.ID(), "gguf");
  auto chat = [&] {
    ChatResult r;
    Status st = p.Chat(Context::Background(), Hi(), nullptr, &r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  };
  auto first = std::async(std::launch::async, chat);
  auto second = std::async(std::launch::async, chat);
  ChatResult a = first.get(), b = second.get();
  EXPECT_EQ(a.Text, "Hello, world!");
  EXPECT_EQ(b.Text, "Hello, world!");
  EXPECT_EQ(a.Provider, "gguf");
  chat();
  EXPECT_TRUE(p.Running());
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  // A log line is the pid, a space and the arguments; cutting after the first space leaves the
  // arguments.
  std::string args = starts[0].substr(starts[0].find(' ') + 1);
  EXPECT_EQ(args,
            "-m " + model_.string() + " --host 127.0.0.1 --port " + cfg.Extra["port"] + " -c 8192");

  auto models = p.ListModels(Context::Background());
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, std::vector<std::string>{"tiny-q4.gguf"});
  EXPECT_TRUE(IsNotSupported(p.Embed(Context::Background(), {"x"}).error()));
}

// The context ends after 100 ms, long before the fake is ready at 1500 ms. The second chat has to
// join the start still under way, which the single log line proves.
TEST_F(GGUFTest, CancelledStartLeavesTheServerStarting) {
  setenv("FAKE_LLAMA_READY_MS", "1500", 1);
  GGUF p(Cfg());
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  ChatResult r;
  Status st = p.Chat(ctx, Hi(), nullptr, &r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDeadlineExceeded(st.error())) << st.error().message();
  EXPECT_TRUE(p.Running());
  ASSERT_TRUE(p.Chat(Context::Background(), Hi(), nullptr, &r));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(GGUFTest, ServerThatExitsIsStartedAgain) {
  GGUF p(Cfg());
  ChatResult r;
  ASSERT_TRUE(p.Chat(Context::Background(), Hi(), nullptr, &r));
  pid_t pid = std::stoi(Starts()[0]);
  kill(pid, SIGKILL);
  // The provider learns of the kill by itself and with a delay. A chat sent before Running() turns
  // false could still count the old process as usable.
  ASSERT_TRUE(Eventually([&] { return !p.Running(); }));
  ASSERT_TRUE(p.Chat(Context::Background(), Hi(), nullptr, &r));
  EXPECT_EQ(Starts().size(), 2u);
}

// The context has no deadline and the fake never turns healthy, so the start has to end because
// the exit after 200 ms is noticed.
TEST_F(GGUFTest, ServerThatDiesDuringStartFailsTheStart) {
  setenv("FAKE_LLAMA_NEVER_READY", "1", 1);
  setenv("FAKE_LLAMA_EXIT_MS", "200", 1);
  GGUF p(Cfg());
  Status st = p.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "llama-server exited before it became ready");
  EXPECT_FALSE(p.Running());
}

// Something else already answers the health check on this port. Health alone would make it look
// like a started server, so Start must refuse the busy port before it launches anything, as the
// empty log shows.
TEST_F(GGUFTest, AStaleServerOnThePortIsNotTakenAsOurs) {
  fakes::FakeServer stale;
  stale.Handle("GET", "/health", [](const fakes::Request&) { return fakes::Reply::JSON("{}"); });
  ASSERT_TRUE(stale.Start());
  Config cfg = Cfg();
  cfg.Extra["port"] = std::to_string(stale.port());
  GGUF p(cfg);
  Status st = p.Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("already in use"), std::string::npos) << st.error().message();
  EXPECT_TRUE(Starts().empty());
}

TEST_F(GGUFTest, ServerStartedThroughAWrapperIsOursAndStopsWithIt) {
  // A launcher script that runs the server as its own child, as packaged
  // installs do; the server then lives in the launcher's process group.
  fs::path wrapper = dir_ / "llama-server";
  // "$@" passes the arguments on unchanged. The command after the server keeps the shell alive as
  // its parent; a shell may otherwise replace itself with the last command it runs.
  std::ofstream(wrapper) << "#!/bin/sh\n\"" ARDUN_FAKE_LLAMA_SERVER "\" \"$@\"\nexit 0\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  GGUF p(Cfg(wrapper.string()));
  Status st = p.Start(Context::Background());
  ASSERT_TRUE(st) << st.error().message();
  // The log holds the pid of the server and not of the launcher, so its end shows that Stop
  // reached the whole process group.
  pid_t server = std::stoi(Starts()[0]);
  p.Stop();
  EXPECT_TRUE(Eventually([&] { return Gone(server); }));
}

TEST_F(GGUFTest, RegistryStopsAReplacedServer) {
  Registry reg;
  auto first = NewGGUF(Cfg());
  reg.Register(first);
  ASSERT_TRUE(first->Start(Context::Background()));
  pid_t pid = std::stoi(Starts()[0]);

  reg.Register(first);  // the same object: keeps running
  EXPECT_TRUE(first->Running());

  // Another object with the same ID takes the first one's place. The first counts as stopped as
  // soon as Register returns, while its process may need a moment longer to vanish.
  reg.Register(NewGGUF(Cfg()));
  EXPECT_FALSE(first->Running());
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));

  auto third = std::dynamic_pointer_cast<GGUF>(reg.Get("gguf"));
  ASSERT_TRUE(third->Start(Context::Background()));
  reg.StopAll();
  EXPECT_FALSE(third->Running());
}

}  // namespace
}  // namespace ardun::providers

// The ICE servers of a peer against a real STUN/TURN server (Debian's
// coturn), started by the tests on 127.0.0.1 with a private port and folder.
// Skipped, with the reason, only where coturn is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "remote/peer.h"

namespace ardun::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTurnServer = "/usr/bin/turnserver";
constexpr const char* kTurnUser = "ardun";
constexpr const char* kTurnPassword = "s3@cret";  // '@' travels percent-encoded

// A port on 127.0.0.1 free for both UDP and TCP as the system hands it out.
int IceFreePort() {
  for (int tries = 0; tries < 20; ++tries) {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    int port = 0;
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port = ntohs(a.sin_port);
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool tcp_free = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      ::close(t);
      if (!tcp_free) port = 0;
    }
    ::close(u);
    if (port != 0) return port;
  }
  return 0;
}

class IceServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTurnServer)) {
      GTEST_SKIP() << "coturn's turnserver is not installed (" << kTurnServer
                   << "): install Debian's coturn package (scripts/deps.sh)";
    }
    std::string tmpl = (fs::temp_directory_path() / "ardun-turn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      port_ = IceFreePort();
      ASSERT_NE(port_, 0);
      Start();
      // Ready once it answers a binding request; a server that ended lost
      // its port to someone else.
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (PickStunServer({"stun:127.0.0.1:" + std::to_string(dead_port_), Stun()}, 200ms) ==
            "stun://127.0.0.1:" + std::to_string(port_)) {
          return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = 0;
          break;
        }
      }
      Stop();
    }
    FAIL() << "coturn did not start: " << Log();
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::string Stun() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  std::string Turn(const std::string& password) const {
    std::string enc;
    for (char c : password) enc += c == '@' ? std::string("%40") : std::string(1, c);
    return "turn:" + std::string(kTurnUser) + ":" + enc + "@127.0.0.1:" + std::to_string(port_);
  }

  // The local description of an offering peer with `ice`, its candidates
  // gathered on 127.0.0.1 only.
  std::string Gathered(const std::vector<std::string>& ice) {
    PeerConfig cfg;
    cfg.ice = ice;
    cfg.loopback_only = true;
    auto peer = Peer::Create(cfg);
    EXPECT_TRUE(peer) << peer.error().message();
    if (!peer) return "";
    auto ch = (*peer)->CreateChannel("ardun");
    EXPECT_TRUE(ch);
    EXPECT_TRUE((*peer)->CreateOffer());
    auto sdp = (*peer)->LocalDescription(8000);
    EXPECT_TRUE(sdp);
    (*peer)->Close();
    return sdp ? *sdp : "";
  }

  std::string Log() const {
    std::ifstream in(root_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }

  int dead_port_ = IceFreePort();  // nobody answers there

 private:
  void Start() {
    std::vector<std::string> argv = {kTurnServer,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--lt-cred-mech",
                                     "--user=" + std::string(kTurnUser) + ":" + kTurnPassword,
                                     "--realm=ardun.test",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--no-multicast-peers",
                                     "--userdb=" + root_ + "/turndb",
                                     "--pidfile=" + root_ + "/pid",
                                     "--log-file=stdout",
                                     "--simple-log"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string log = root_ + "/log";
    pid_ = ::fork();
    if (pid_ != 0) return;
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test binary that dies leaves no server behind
    ::execv(args[0], args.data());
    _exit(127);
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // a test server with nothing to keep
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string root_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(IceServersTest, TheFirstStunServerThatAnswersIsUsed) {
  std::string dead = "stun:127.0.0.1:" + std::to_string(dead_port_);
  std::string live = "stun://" + Stun().substr(5);
  EXPECT_EQ(PickStunServer({dead, Stun()}), live);
  EXPECT_EQ(PickStunServer({Stun(), dead}), live);
  EXPECT_EQ(PickStunServer({Turn(kTurnPassword), dead, Stun()}), live) << "TURN entries are skipped";
  // Nobody answers: the first entry, after the wait.
  EXPECT_EQ(PickStunServer({dead, "stun:127.0.0.1:1"}, 100ms), "stun://" + dead.substr(5));
  // One entry needs no asking; none gives none.
  EXPECT_EQ(PickStunServer({dead}, 0ms), "stun://" + dead.substr(5));
  EXPECT_EQ(PickStunServer({Turn(kTurnPassword)}), "");
  EXPECT_EQ(PickStunServer({}), "");
}

TEST_F(IceServersTest, TurnServersRelayWithTheirCredentials) {
  struct Case {
    std::string what;
    std::vector<std::string> ice;
    bool relay;
  } cases[] = {
      {"TURN over UDP", {Turn(kTurnPassword)}, true},
      {"TURN after a STUN server", {Stun(), Turn(kTurnPassword)}, true},
      {"a wrong credential", {Turn("wrong")}, false},
      {"STUN only", {Stun()}, false},
  };
  for (const auto& c : cases) {
    std::string sdp = Gathered(c.ice);
    EXPECT_NE(sdp.find("typ host"), std::string::npos) << c.what << "\n" << sdp;
    EXPECT_EQ(sdp.find("typ relay") != std::string::npos, c.relay) << c.what << "\n" << sdp;
    if (c.relay) {
      EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace ardun::remote

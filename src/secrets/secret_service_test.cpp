// The Secret Service protector and the vault against a real keyring daemon
// (gnome-keyring) on a private session bus, unlocked and locked. Skipped, with
// the reason, where the daemon cannot be started.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "secrets/key_protector.h"
#include "secrets/vault.h"

extern char** environ;

namespace ardun::secrets {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: a loaded CI machine can take seconds to start a daemon.
constexpr auto kStartDeadline = seconds(30);
// Long enough that only a hang runs into it, so a result other than
// kUnreachable shows the call answered by itself.
constexpr auto kCallTimeout = seconds(20);

// Waits up to `limit` for `pid` to end, then kills it.
void Reap(pid_t pid, std::chrono::steady_clock::duration limit) {
  if (pid <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardun-keyring-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const char* sub : {"/home", "/run", "/data"}) fs::create_directories(root_ + sub);
    fs::permissions(root_ + "/run", fs::perms::owner_all);
    address_ = "unix:path=" + root_ + "/bus";

    // A bus of our own with no service activation: a keyring stopped by a
    // test stays stopped.
    std::ofstream(root_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    bus_ = Spawn({"dbus-daemon", "--config-file=" + root_ + "/bus.conf", "--nofork", "--nopidfile"},
                 -1);
    if (bus_ <= 0) GTEST_SKIP() << "dbus-daemon cannot be started (is it installed?)";
    auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (!fs::exists(root_ + "/bus") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (!fs::exists(root_ + "/bus")) GTEST_SKIP() << "dbus-daemon did not start: " << Log();

    // --unlock reads the login keyring's password from stdin, creating the
    // keyring (the default collection) with it.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    keyring_ =
        Spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, in[0]);
    ::close(in[0]);
    if (keyring_ > 0) (void)!::write(in[1], "test-password", 13);
    ::close(in[1]);
    if (keyring_ <= 0) GTEST_SKIP() << "gnome-keyring-daemon cannot be started (is it installed?)";

    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old != nullptr) saved_address_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    while (std::chrono::steady_clock::now() < deadline) {
      protector_ = NewSecretServiceProtector(kCallTimeout);
      if (protector_ != nullptr) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (protector_ == nullptr) GTEST_SKIP() << "the keyring daemon did not answer: " << Log();
    while (DefaultCollection().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    if (DefaultCollection().empty()) {
      GTEST_SKIP() << "the keyring daemon made no login keyring: " << Log();
    }
  }

  void TearDown() override {
    protector_.reset();
    if (keyring_ > 0) {
      ::kill(keyring_, SIGCONT);
      ::kill(keyring_, SIGTERM);
      Reap(keyring_, seconds(10));
    }
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      Reap(bus_, seconds(10));
    }
    if (saved_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts `argv` with the test's home, runtime folder and bus, and without a
  // display (no prompt may show); output goes to the log. 0 on failure.
  pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string_view key = kv.substr(0, kv.find('='));
      if (key == "HOME" || key.starts_with("XDG_") || key == "DBUS_SESSION_BUS_ADDRESS" ||
          key == "DISPLAY" || key == "WAYLAND_DISPLAY") {
        continue;
      }
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + root_ + "/home");
    env.push_back("XDG_DATA_HOME=" + root_ + "/home/.local/share");
    env.push_back("XDG_CONFIG_HOME=" + root_ + "/home/.config");
    env.push_back("XDG_CACHE_HOME=" + root_ + "/home/.cache");
    env.push_back("XDG_RUNTIME_DIR=" + root_ + "/run");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    std::string log = root_ + "/daemons.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
  }

  std::string Log() const {
    std::ifstream in(root_ + "/daemons.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Calls `method` of the Secret Service on the test's bus; null on failure.
  GVariant* CallService(const char* method, GVariant* args) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) {
      g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
  }

  // The default collection's object path, or "" while there is none.
  std::string DefaultCollection() {
    GVariant* alias = CallService("ReadAlias", g_variant_new("(s)", "default"));
    if (alias == nullptr) return "";
    const char* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    std::string out = std::string_view(path) == "/" ? "" : path;
    g_variant_unref(alias);
    return out;
  }

  // Locks the default collection with the service's own Lock call, which
  // never prompts.
  void LockKeyring() {
    std::string path = DefaultCollection();
    ASSERT_FALSE(path.empty());
    const char* paths[] = {path.c_str()};
    GVariant* locked = CallService("Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
    ASSERT_NE(locked, nullptr);
    g_variant_unref(locked);
  }

  std::unique_ptr<Vault> OpenVault(KeyProtector* p, const VaultOptions& options = {}) {
    auto v = Vault::Open(*db_, root_ + "/data", p, options);
    EXPECT_TRUE(v) << v.error().message();
    return v ? std::move(*v) : nullptr;
  }
  void OpenDatabase() {
    auto db = store::DB::Open(root_ + "/data/ardun.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  std::string KeyFile() const {
    std::ifstream in(root_ + "/data/vault.key", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int KeyFilesAside() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/data")) {
      n += e.path().filename().string().starts_with("vault.key.unreadable-");
    }
    return n;
  }

  std::string root_;
  std::string address_;
  std::optional<std::string> saved_address_;
  pid_t bus_ = 0;
  pid_t keyring_ = 0;
  std::unique_ptr<KeyProtector> protector_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(KeyringTest, SealsUnsealsAndReopens) {
  auto blob = protector_->Protect("the key", "entropy");
  ASSERT_TRUE(blob) << blob.error().message;
  auto data = protector_->Unprotect(*blob, "entropy");
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, "the key");
  auto wrong = protector_->Unprotect(*blob, "other entropy");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, KeyStoreFailure::kRejected);

  // The vault's key file is sealed, and a later run with a new protector (a
  // new connection) opens it.
  OpenDatabase();
  {
    auto v = OpenVault(protector_.get());
    EXPECT_EQ(v->Protection(), "os");
    EXPECT_EQ(v->Notice(), "");
    EXPECT_TRUE(KeyFile().starts_with("ss1:"));
    ASSERT_TRUE(v->Set("provider:openai", "sk-real"));
  }
  protector_ = NewSecretServiceProtector(kCallTimeout);
  ASSERT_NE(protector_, nullptr);
  EXPECT_EQ(OpenVault(protector_.get())->Get("provider:openai"), "sk-real");

  // Once its blob is forgotten the item is gone: the blob is rejected, not locked.
  ASSERT_TRUE(protector_->Forget(*blob));
  auto gone = protector_->Unprotect(*blob, "entropy");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, KeyStoreFailure::kRejected);
}

TEST_F(KeyringTest, LockedKeyringAnswersLockedAndKeepsEverything) {
  auto blob = protector_->Protect("the key", "entropy");
  ASSERT_TRUE(blob) << blob.error().message;
  OpenDatabase();
  {
    auto v = OpenVault(protector_.get());
    ASSERT_TRUE(v->Set("provider:openai", "sk-real"));
  }
  const std::string sealed_file = KeyFile();
  LockKeyring();

  // Each call answers by itself (no prompt, no waiting for the timeout).
  auto data = protector_->Unprotect(*blob, "entropy");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, KeyStoreFailure::kLocked) << data.error().message;
  auto sealed = protector_->Protect("more", "entropy");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind, KeyStoreFailure::kLocked) << sealed.error().message;
  auto forgot = protector_->Forget(*blob);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error().kind, KeyStoreFailure::kLocked) << forgot.error().message;

  {
    auto v = OpenVault(protector_.get());
    EXPECT_FALSE(v->Available());
    EXPECT_NE(v->Notice().find("keyring is locked"), std::string::npos);
    EXPECT_TRUE(v->Has("provider:openai"));
    EXPECT_EQ(v->Get("provider:openai"), "");
    EXPECT_FALSE(v->Set("other", "value"));
  }
  EXPECT_EQ(KeyFile(), sealed_file);
  EXPECT_EQ(KeyFilesAside(), 0);

  // A first start on a locked keyring writes no key at all.
  ASSERT_TRUE(db_->Exec("DELETE FROM secrets"));
  fs::remove(root_ + "/data/vault.key");
  {
    auto v = OpenVault(protector_.get());
    EXPECT_FALSE(v->Available());
    EXPECT_NE(v->Notice().find("keyring is locked"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root_ + "/data/vault.key"));
}

TEST_F(KeyringTest, RawKeyFileMovesIntoTheKeyring) {
  OpenDatabase();
  {
    auto v = OpenVault(nullptr);
    EXPECT_EQ(v->Protection(), "file");
    ASSERT_TRUE(v->Set("x", "secret"));
  }
  {
    auto v = OpenVault(protector_.get());
    EXPECT_EQ(v->Protection(), "os");
    EXPECT_EQ(v->Get("x"), "secret");
  }
  EXPECT_TRUE(KeyFile().starts_with("ss1:"));
  EXPECT_EQ(OpenVault(protector_.get())->Get("x"), "secret");
}

TEST_F(KeyringTest, KeyFileSetAsideTakesItsItemAlong) {
  OpenDatabase();
  { ASSERT_TRUE(OpenVault(protector_.get(), {.entropy = "one"})); }
  const std::string first = KeyFile();
  ASSERT_TRUE(protector_->Unprotect(first, "one"));
  {
    auto v = OpenVault(protector_.get(), {.entropy = "two"});
    EXPECT_TRUE(v->Available());
    EXPECT_EQ(v->Protection(), "os");
  }
  EXPECT_EQ(KeyFilesAside(), 1);
  auto old = protector_->Unprotect(first, "one");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, KeyStoreFailure::kRejected);
}

TEST_F(KeyringTest, StoppedDaemonOrBusNeverHoldsTheCaller) {
  auto blob = protector_->Protect("the key", "entropy");
  ASSERT_TRUE(blob) << blob.error().message;
  // Short enough to wait out once; every call that the daemon answers is far
  // quicker.
  protector_ = NewSecretServiceProtector(seconds(5));
  ASSERT_NE(protector_, nullptr);

  ASSERT_EQ(::kill(keyring_, SIGSTOP), 0);  // frozen: takes calls, never answers
  auto start = std::chrono::steady_clock::now();
  auto frozen = protector_->Unprotect(*blob, "entropy");
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().kind, KeyStoreFailure::kUnreachable);
  // Freed by our own deadline, well before the bus's 25 s reply timeout
  // would end the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  ASSERT_EQ(::kill(keyring_, SIGCONT), 0);
  // The worker is free again once the daemon answers.
  bool answered = false;
  for (int i = 0; i < 5 && !answered; ++i) {
    answered = protector_->Unprotect(*blob, "entropy").has_value();
  }
  EXPECT_TRUE(answered);

  ASSERT_EQ(::kill(keyring_, SIGKILL), 0);
  Reap(keyring_, seconds(10));
  keyring_ = 0;
  auto killed = protector_->Unprotect(*blob, "entropy");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().kind, KeyStoreFailure::kUnreachable);

  // Without its bus the process lives on and the call still returns.
  ASSERT_EQ(::kill(bus_, SIGKILL), 0);
  Reap(bus_, seconds(10));
  bus_ = 0;
  auto no_bus = protector_->Unprotect(*blob, "entropy");
  ASSERT_FALSE(no_bus);
  EXPECT_EQ(no_bus.error().kind, KeyStoreFailure::kUnreachable);
  EXPECT_EQ(NewSecretServiceProtector(seconds(1)), nullptr);
}

}  // namespace
}  // namespace ardun::secrets

// The hosted account's setup script (supabase/setup.sql) on a real PostgreSQL
// server, acting as two users the way the REST API does: the role
// "authenticated" with the user in "request.jwt.claims". The server is
// Debian's, started by this binary on a private port and folder; each test
// gets a fresh database. Skipped, with the reason, only where the server's
// programs are not installed.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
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

#include "cloud/client.h"

namespace ardun::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian gives each major version a folder of its own. Only version 15 is looked for, so a machine
// with another version counts as having none.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// A free TCP port on 127.0.0.1, as the system hands one out.
int PgFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the system to choose one; getsockname then
  // tells which. The socket is closed before the port is used, so another process may take it in
  // between, and Start therefore tries more than one port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  // 0 means that no port could be had.
  return port;
}

// One PostgreSQL server for the whole binary, started on first use and
// stopped when the tests end. PostgreSQL refuses to run as root: then its
// programs run as "nobody", which owns the folder.
class PgServer : public ::testing::Environment {
 public:
  static PgServer* Get() {
    // GoogleTest takes ownership of the environment and calls its TearDown after the tests, so
    // nothing here deletes it. The static makes sure it is registered only once.
    static PgServer* env =
        static_cast<PgServer*>(::testing::AddGlobalTestEnvironment(new PgServer()));
    return env;
  }

  // "" when running; else why not.
  const std::string& Start() {
    // The server is tried once per test binary. Later calls return the first outcome, so a failed
    // start does not cost every test the full wait.
    if (started_) return error_;
    started_ = true;
    if (!fs::exists(std::string(kPgBin) + "/initdb") ||
        !fs::exists(std::string(kPgBin) + "/postgres")) {
      // Keeps "not installed", which skips the tests, apart from every other failure, which fails
      // them.
      missing_ = true;
      error_ = std::string("PostgreSQL's server programs are not installed (") + kPgBin +
               "): install Debian's postgresql package (scripts/deps.sh)";
      return error_;
    }
    // As root the server runs as nobody, who must reach the folder: a
    // private temporary folder of root's is passed over for /tmp.
    fs::path base = fs::temp_directory_path();
    // The execute bit for others is what lets nobody pass through a folder it does not own: mode
    // 0700 fails this test, 1777 passes.
    if (::geteuid() == 0 &&
        (fs::status(base).permissions() & fs::perms::others_exec) == fs::perms::none) {
      base = "/tmp";
    }
    std::string tmpl = (base / "ardun-pg-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, which is why it needs the string's
    // own buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) return error_ = "no temporary folder";
    root_ = tmpl;
    // Without root, `uid_` stays 0, and Spawn takes that to mean that the user is not changed.
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr) return error_ = "running as root and there is no user nobody";
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      // mkdtemp makes the folder for its creator alone, so nobody could not write to it until it
      // owns it.
      if (::chown(root_.c_str(), uid_, gid_) != 0) return error_ = "cannot hand the folder over";
    }
    // The superuser "ardun" is the one Conninfo logs in as, without a password because of the
    // trust setting. The fixed encoding and locale keep results the same on every machine, and
    // syncing is skipped for data that is thrown away.
    int rc = Run({std::string(kPgBin) + "/initdb", "-D", root_ + "/data", "-U", "ardun",
                  "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"});
    if (rc != 0) return error_ = "initdb failed: " + Log();
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = PgFreePort();
      // Durability is switched off by three settings, since the data does not outlive the tests.
      // The Unix socket goes into the private folder, so the server needs no write access to a
      // system one.
      pid_ = Spawn({std::string(kPgBin) + "/postgres", "-D", root_ + "/data", "-p",
                    std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c",
                    "unix_socket_directories=" + root_, "-c", "fsync=off", "-c",
                    "synchronous_commit=off", "-c", "full_page_writes=off", "-c",
                    "max_connections=20", "-c", "shared_buffers=16MB"});
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        // PQping only asks whether the server accepts connections and needs no valid login.
        // `error_` is still empty at this point, which is the sign of success.
        if (PQping(Conninfo("postgres").c_str()) == PQPING_OK) return error_;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // the port was taken
        std::this_thread::sleep_for(50ms);
      }
      Stop();
    }
    return error_ = "the PostgreSQL server did not start: " + Log();
  }
  bool Missing() const { return missing_; }

  std::string Conninfo(const std::string& db) const {
    // Raising the message level keeps notices out of the test output, where libpq would print
    // them.
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=ardun dbname=" + db +
           " connect_timeout=10 options='-c client_min_messages=warning'";
  }

  void TearDown() override {
    // The server writes to its folder while it runs, so it is stopped before the folder goes. The
    // error code form keeps a failed removal from throwing.
    Stop();
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

 private:
  void Stop() {
    // This covers a server that never started (0) and a failed fork (-1). kill would take 0 as the
    // whole process group of the test binary and -1 as every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);  // fast shutdown
    // The server gets 20 seconds to shut down and is polled so that a quick stop costs little.
    // After that it is killed, and the blocking waitpid collects it so that no zombie stays.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Once the child has been collected the system may give its number to another process, so
        // it must not be signalled again.
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string Log() const {
    std::ifstream in(root_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    // Keeps the end of the log, where the last errors are: of 5000 bytes, the ones from offset
    // 3000 on.
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }

  // Starts a program with its output in the log and returns its process id at once, or -1 when the
  // fork fails. The caller has to wait for the child: Run does so straight away, while the
  // server's id is kept for Stop.
  pid_t Spawn(const std::vector<std::string>& argv) {
    // execv wants an array of pointers that ends in null. They point into `argv`, and everything
    // that allocates memory is done before the fork.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string log = root_ + "/log";
    pid_t pid = ::fork();
    // The parent leaves here, as does a failed fork. The rest runs in the child, which must end in
    // execv or _exit and never return into the test code.
    if (pid != 0) return pid;
    // Appending keeps the output of initdb and of every server start in one log. If it cannot be
    // opened, the child goes on with the output it inherited.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      (void)!::fchown(fd, uid_, gid_);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (uid_ != 0) {
      // The order matters: once the user id is given up, the process may no longer change its
      // groups. If one step fails the child ends with 126, so the program does not run as root.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) _exit(126);
    }
    // A test binary that dies leaves no server behind (set after the user
    // change, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    ::execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test binary.
    _exit(127);
  }

  // Returns the exit code, or -1 if the program could not be started or was ended by a signal. A
  // failed execv shows up as 127, which Start reports as a failure of initdb.
  int Run(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started_ = false, missing_ = false;
  std::string error_, root_;
  // Set only when the tests run as root.
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int port_ = 0;
  // 0 while no server runs, which makes Stop return at once.
  pid_t pid_ = 0;
};

// The outcome of one statement: its rows (first column as text) or its error.
struct PgResult {
  bool ok = false;
  std::string state;  // SQLSTATE of an error
  std::string error;
  std::vector<std::string> rows;
  // Rows touched by the statement, or 0 when it reports no count.
  int affected = 0;
};

// Owns one libpq connection; copying is off because two owners would both close it. PQconnectdb
// hands back an object even when the connection fails, so Ok has to be asked before the first
// statement.
class PgConn {
 public:
  explicit PgConn(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {}
  ~PgConn() { PQfinish(c_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  bool Ok() const { return PQstatus(c_) == CONNECTION_OK; }
  std::string Error() const { return PQerrorMessage(c_); }

  PgResult Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> p;
    for (const auto& s : params) p.push_back(s.c_str());
    // PQexec accepts several statements in one string, which the setup script needs. PQexecParams
    // takes only one but binds values to $1 and so on as text, which saves quoting them.
    PGresult* r = params.empty() ? PQexec(c_, sql.c_str())
                                 : PQexecParams(c_, sql.c_str(), static_cast<int>(p.size()),
                                                nullptr, p.data(), nullptr, nullptr, 0);
    PgResult out;
    auto st = PQresultStatus(r);
    // Statements that return rows and those that do not have different success codes. For a string
    // of several statements the result is that of the last one run, and an error stops the rest.
    out.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!out.ok) {
      const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      // An error raised by libpq itself, such as a lost connection, carries no SQLSTATE, so
      // `state` is then empty.
      out.state = code ? code : "";
      out.error = PQresultErrorMessage(r);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        // Only the first column is kept. NULL becomes "" and cannot be told from an empty text
        // afterwards.
        out.rows.emplace_back(PQgetisnull(r, i, 0) ? "" : PQgetvalue(r, i, 0));
      }
      const char* n = PQcmdTuples(r);
      // The count arrives as text and is empty for statements such as "set role", which gives 0.
      out.affected = n && *n ? std::atoi(n) : 0;
    }
    // The values and messages read above belong to the result, so it is freed only after they have
    // been copied.
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
};

std::string PgSchema() {
  // The path is set by the build. A file that cannot be read gives "", which SetUp reports as a
  // missing script.
  std::ifstream in(ARDUN_ACCOUNT_SCHEMA);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh database with the setup script run (twice: it must be safe to run
// again), and a connection that acts as a given user.
class AccountSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PgServer* pg = PgServer::Get();
    const std::string& why = pg->Start();
    // Missing is decided inside Start, so it can only be asked after it.
    if (pg->Missing()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    static int seq = 0;
    // Process id and counter keep the names apart, both between tests and between binaries:
    // process 4711 makes account_4711_1, then account_4711_2.
    db_ = "account_" + std::to_string(::getpid()) + "_" + std::to_string(++seq);
    {
      PgConn admin(pg->Conninfo("postgres"));
      ASSERT_TRUE(admin.Ok()) << admin.Error();
      // PostgreSQL does not allow "create database" inside a transaction, so it is sent as a
      // single statement from a connection to another database.
      auto r = admin.Exec("create database " + db_);
      ASSERT_TRUE(r.ok) << r.error;
    }
    conn_ = std::make_unique<PgConn>(pg->Conninfo(db_));
    ASSERT_TRUE(conn_->Ok()) << conn_->Error();
    std::string schema = PgSchema();
    ASSERT_FALSE(schema.empty()) << "the setup script is missing: " << ARDUN_ACCOUNT_SCHEMA;
    for (int i = 0; i < 2; ++i) {
      auto r = conn_->Exec(schema);
      ASSERT_TRUE(r.ok) << r.error;
    }

    // Each user's own rows, written the way their devices write them.
    for (const std::string u : {"alice", "bob"}) {
      // Writing as the user and not as the owner also shows that the rules let people store their
      // own rows.
      As(u);
      // The device comes before the commands and sessions, which are accepted only for a device of
      // the writer. From the commands on, no user is given, so the rows depend on the columns'
      // default to take it from the claims.
      for (const std::string& sql : {
               "insert into profiles (id, display_name) values ('" + u + "', '" + u + "')",
               "insert into devices (id, user_id, name) values ('" + u + "-pc', '" + u +
                   "', 'PC')",
               "insert into commands (id, device_id, kind) values ('" + u + "-cmd', '" + u +
                   "-pc', 'ping')",
               "insert into remote_sessions (id, device_id, offer) values ('" + u + "-ses', '" +
                   u + "-pc', 'v=0')",
               "insert into usage_events (device_id, event) values ('" + u + "-pc', 'app_start')",
               "insert into crash_reports (device_id, message) values ('" + u + "-pc', 'boom')",
               "insert into message_reports (device_id, content) values ('" + u + "-pc', 'hi')",
           }) {
        auto r = conn_->Exec(sql);
        ASSERT_TRUE(r.ok) << u << ": " << sql << ": " << r.error;
      }
    }
  }

  void TearDown() override {
    // The test's own connection is closed before its database is dropped; "force" ends any other
    // that is left.
    conn_.reset();
    // The name is still empty if SetUp stopped before choosing one.
    if (db_.empty() || PgServer::Get()->Missing()) return;
    PgConn admin(PgServer::Get()->Conninfo("postgres"));
    if (admin.Ok()) (void)admin.Exec("drop database if exists " + db_ + " with (force)");
  }

  // Acts as `user` from now on, as a REST request with that user's token
  // does; "" acts as a request without a user ("anon").
  void As(const std::string& user) {
    // Starting from the login role makes the result independent of whichever role was set before.
    ASSERT_TRUE(conn_->Exec("reset role").ok);
    std::string claims = user.empty() ? "" : R"({"sub":")" + user + R"(","role":"authenticated"})";
    // The last argument, false, makes the setting last for the connection. Each Exec is its own
    // transaction, so with true the claims would be gone before the next statement.
    ASSERT_TRUE(conn_->Exec("select set_config('request.jwt.claims', $1, false)", {claims}).ok);
    ASSERT_TRUE(conn_->Exec(user.empty() ? "set role anon" : "set role authenticated").ok);
  }
  // As the database owner: every row, whatever the rules.
  void AsOwner() {
    // The login role is the superuser created by initdb, to whom grants and row policies do not
    // apply.
    ASSERT_TRUE(conn_->Exec("reset role").ok);
    ASSERT_TRUE(conn_->Exec("select set_config('request.jwt.claims', '', false)").ok);
  }
  std::string One(const std::string& sql) {
    auto r = conn_->Exec(sql);
    // A failed statement is recorded here and then yields "", so callers need no check of their
    // own.
    EXPECT_TRUE(r.ok) << sql << ": " << r.error;
    return r.ok && !r.rows.empty() ? r.rows[0] : "";
  }

  // The loops below run over this list, so a new table with user rows has to be added here to be
  // covered.
  static constexpr const char* kTables[] = {"profiles",        "devices",      "commands",
                                            "remote_sessions", "usage_events", "crash_reports",
                                            "message_reports"};
  static std::string OwnerColumn(std::string_view table) {
    // A profile is keyed by the user's id itself; the other tables name their owner in a separate
    // column.
    return table == "profiles" ? "id" : "user_id";
  }

  std::string db_;
  std::unique_ptr<PgConn> conn_;
};

TEST_F(AccountSchemaTest, EachUserSeesAndChangesOnlyTheirOwnRows) {
  // A fatal failure inside As only leaves As. The wrapper ends the test as well, so that no
  // statement runs under the wrong role.
  ASSERT_NO_FATAL_FAILURE(As("bob"));
  for (std::string t : kTables) {
    std::string owner = OwnerColumn(t);
    EXPECT_EQ(One("select count(*) from " + t + " where " + owner + " = 'alice'"), "0") << t;
    EXPECT_EQ(One("select count(*) from " + t + " where " + owner + " <> 'bob'"), "0") << t;
    // Without this check the two counts above would also pass if Bob could see nothing at all.
    EXPECT_NE(One("select count(*) from " + t), "0") << t << ": Bob's own rows";
    // Writes to Alice's rows find nothing (reports are not even updatable).
    auto upd = conn_->Exec("update " + t + " set " + owner + " = " + owner + " where " + owner +
                           " = 'alice'");
    // Two outcomes are right. Where updates are granted, the rules hide Alice's row and 0 rows
    // change; where they are not, the statement fails with 42501, insufficient privilege.
    if (upd.ok) {
      EXPECT_EQ(upd.affected, 0) << t;
    } else {
      EXPECT_EQ(upd.state, "42501") << t << ": " << upd.error;
    }
    auto del = conn_->Exec("delete from " + t + " where " + owner + " = 'alice'");
    if (del.ok) {
      EXPECT_EQ(del.affected, 0) << t;
    } else {
      EXPECT_EQ(del.state, "42501") << t << ": " << del.error;
    }
  }

  // New rows in Alice's name are refused in every table.
  const std::pair<const char*, std::string> planted[] = {
      {"profiles", "insert into profiles (id) values ('alice2')"},
      {"devices", "insert into devices (id, user_id) values ('x-pc', 'alice')"},
      {"usage_events", "insert into usage_events (user_id, event) values ('alice', 'e')"},
      {"crash_reports", "insert into crash_reports (user_id) values ('alice')"},
      {"message_reports", "insert into message_reports (user_id) values ('alice')"},
  };
  for (const auto& [t, sql] : planted) {
    auto r = conn_->Exec(sql);
    EXPECT_FALSE(r.ok) << t;
    // The code matters as much as the failure, because a duplicate key would fail too and say
    // nothing about the rules. For that reason the profile and the device use ids not stored yet,
    // "alice2" and "x-pc".
    EXPECT_EQ(r.state, "42501") << t << ": " << r.error;
  }
  // Handing one's own row to Alice is refused too.
  auto give = conn_->Exec("update devices set user_id = 'alice' where id = 'bob-pc'");
  EXPECT_EQ(give.state, "42501") << give.error;
  // A device id of Alice's cannot be taken over by an upsert on the id.
  auto takeover = conn_->Exec(
      "insert into devices (id, user_id, name) values ('alice-pc', 'bob', 'mine now') "
      "on conflict (id) do update set name = excluded.name, user_id = excluded.user_id");
  // The new row names Bob, so the insert alone would be allowed. The refusal comes from the update
  // half, which would change Alice's row.
  EXPECT_EQ(takeover.state, "42501") << takeover.error;

  // Bob cannot see whether Alice's rows are intact, so the owner counts them: SetUp wrote one per
  // table.
  ASSERT_NO_FATAL_FAILURE(AsOwner());
  for (std::string t : kTables) {
    EXPECT_EQ(One("select count(*) from " + t + " where " + OwnerColumn(t) + " = 'alice'"), "1")
        << t;
  }
  EXPECT_EQ(One("select name from devices where id = 'alice-pc'"), "PC");
}

TEST_F(AccountSchemaTest, CommandsAndOffersOnlyForTheWritersOwnDevices) {
  ASSERT_NO_FATAL_FAILURE(As("bob"));
  // Inserts without a user get Bob's id, which leaves the device as the only reason to refuse
  // them. The updates start from rows that SetUp stored for Bob.
  struct Case {
    const char* what;
    std::string sql;
  } refused[] = {
      {"a command for Alice's PC",
       "insert into commands (id, device_id, kind) values ('m1', 'alice-pc', 'open_url')"},
      {"a command for Alice's PC in her name",
       "insert into commands (id, user_id, device_id, kind) "
       "values ('m2', 'alice', 'alice-pc', 'open_url')"},
      {"a command for no device",
       "insert into commands (id, device_id, kind) values ('m3', 'nowhere', 'ping')"},
      {"Bob's command moved to Alice's PC",
       "update commands set device_id = 'alice-pc' where id = 'bob-cmd'"},
      {"Bob's command handed to Alice", "update commands set user_id = 'alice' where id = 'bob-cmd'"},
      {"an offer for Alice's PC",
       "insert into remote_sessions (id, device_id) values ('m4', 'alice-pc')"},
      {"an offer for Alice's PC in her name",
       "insert into remote_sessions (id, user_id, device_id) values ('m5', 'alice', 'alice-pc')"},
      {"Bob's offer moved to Alice's PC",
       "update remote_sessions set device_id = 'alice-pc' where id = 'bob-ses'"},
  };
  for (const auto& c : refused) {
    auto r = conn_->Exec(c.sql);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.state, "42501") << c.what << ": " << r.error;
  }

  // Alice's PC lists its pending work with the app's own queries and sees
  // only what Alice issued.
  ASSERT_NO_FATAL_FAILURE(As("alice"));
  // The same filters, order and limit as for pending commands over REST. SetUp gave neither a
  // status nor a time, so the row is found only if the columns' defaults are "pending" and the
  // present time.
  auto cmds = conn_->Exec(
      "select id, user_id, device_id, kind, payload, status, created_at from commands "
      "where status = 'pending' and device_id = 'alice-pc' and created_at > now() - interval "
      "'600 seconds' order by created_at asc limit 10");
  ASSERT_TRUE(cmds.ok) << cmds.error;
  // Exec keeps the first column, so this compares ids.
  EXPECT_EQ(cmds.rows, std::vector<std::string>{"alice-cmd"});
  EXPECT_EQ(One("select user_id from commands where id = 'alice-cmd'"), "alice");
  auto done = conn_->Exec(
      "update commands set status = 'done', result = '{\"pong\":true}' where id = 'alice-cmd'");
  ASSERT_TRUE(done.ok) << done.error;
  // An update that the rules hide would also succeed, only with 0 rows, so the count has to be
  // checked.
  EXPECT_EQ(done.affected, 1);
  auto answered = conn_->Exec(
      "update remote_sessions set status = 'answer', answer = 'v=0', view_only = true "
      "where id = 'alice-ses'");
  ASSERT_TRUE(answered.ok) << answered.error;
  EXPECT_EQ(answered.affected, 1);

  ASSERT_NO_FATAL_FAILURE(AsOwner());
  // One row per user from SetUp, so none of the refused inserts left anything behind.
  EXPECT_EQ(One("select count(*) from commands"), "2");
  EXPECT_EQ(One("select count(*) from remote_sessions"), "2");
  // Neither the move to Alice's PC nor the change of owner took hold.
  EXPECT_EQ(One("select device_id || ' ' || user_id from commands where id = 'bob-cmd'"),
            "bob-pc bob");
}

TEST_F(AccountSchemaTest, RequestsWithoutAUserReachNothing) {
  // There are two ways to have no user: the role "anon", and the role for signed-in users with
  // empty claims, where the rules find nobody to match.
  for (const std::string& role : {"anon", "no claims"}) {
    if (role == "anon") {
      ASSERT_NO_FATAL_FAILURE(As(""));
    } else {
      // AsOwner is used here to empty the claims; the role is then set by itself.
      ASSERT_NO_FATAL_FAILURE(AsOwner());
      ASSERT_TRUE(conn_->Exec("set role authenticated").ok);
    }
    for (std::string t : kTables) {
      auto r = conn_->Exec("select count(*) from " + t);
      // Being refused and seeing no rows are equally good, as neither reveals anything.
      if (r.ok) {
        EXPECT_EQ(r.rows.at(0), "0") << role << " " << t;
      } else {
        EXPECT_EQ(r.state, "42501") << role << " " << t << ": " << r.error;
      }
    }
    auto ins = conn_->Exec("insert into devices (id, user_id) values ('ghost', 'alice')");
    // Just the failure is required here, as the reason may differ between the two roles.
    EXPECT_FALSE(ins.ok) << role;
    auto del = conn_->Exec("select delete_my_account()");
    EXPECT_FALSE(del.ok) << role;
  }
  ASSERT_NO_FATAL_FAILURE(AsOwner());
  // Still the two devices from SetUp: no row was added, and no deletion went through.
  EXPECT_EQ(One("select count(*) from devices"), "2");
}

TEST_F(AccountSchemaTest, DeletingAnAccountRemovesOnlyThatUsersRows) {
  ASSERT_NO_FATAL_FAILURE(As("bob"));
  // The function takes no argument, so the account to delete can only come from the claims.
  auto r = conn_->Exec("select delete_my_account()");
  ASSERT_TRUE(r.ok) << r.error;
  // Bob's own view could not show what happened to Alice's rows, so the counts are taken as the
  // owner.
  ASSERT_NO_FATAL_FAILURE(AsOwner());
  for (std::string t : kTables) {
    std::string owner = OwnerColumn(t);
    EXPECT_EQ(One("select count(*) from " + t + " where " + owner + " = 'bob'"), "0") << t;
    EXPECT_EQ(One("select count(*) from " + t + " where " + owner + " = 'alice'"), "1") << t;
  }
}

// Every column the app writes exists: the rows are the client's own JSON,
// stored through the columns' names as the REST API stores them.
TEST_F(AccountSchemaTest, TheAppsRowsFitTheTables) {
  Device d;
  d.id = "alice-laptop";
  d.user_id = "alice";
  d.name = "Laptop";
  d.platform = "linux";
  d.app_version = "1.2.2";
  d.online = true;
  // Has a fraction and a "Z", the form RFC3339 produces, so the column must accept it.
  d.last_seen = "2026-01-02T03:04:05.5Z";
  d.permissions = Json{{"screen", "allowed"}};
  Profile p;
  p.display_name = "Alice";
  p.consent = Json{{"crash", true}};
  Json profile = p;
  // Profile has no id field, so the key of the row is added by hand.
  profile["id"] = "alice";
  // The device and the profile come from the client's own conversions. The other three rows are
  // spelled out here and have to follow any change in what the app sends.
  const std::pair<std::string, Json> rows[] = {
      {"devices", Json(d)},
      {"profiles", profile},
      {"usage_events",
       {{"user_id", "alice"},
        {"device_id", "alice-pc"},
        {"event", "app_start"},
        {"props", {{"os", "linux"}}},
        {"app_version", "1.2.2"}}},
      {"crash_reports",
       {{"user_id", "alice"}, {"device_id", "alice-pc"}, {"app_version", "1"}, {"message", "m"}}},
      {"message_reports",
       {{"user_id", "alice"},
        {"device_id", "alice-pc"},
        {"app_version", "1"},
        {"conv", "c"},
        {"message_id", "m"},
        {"role", "assistant"},
        {"content", "x"},
        {"reason", "wrong"}}},
  };
  ASSERT_NO_FATAL_FAILURE(As("alice"));
  for (const auto& [table, row] : rows) {
    for (const auto& [col, v] : row.items()) {
      // Asking column by column makes a failure name the missing one. The catalog view lists only
      // columns the current role has some right to, so a missing grant shows up here too.
      EXPECT_EQ(One("select count(*) from information_schema.columns where table_schema = "
                    "'public' and table_name = '" +
                    table + "' and column_name = '" + col + "'"),
                "1")
          << table << "." << col;
    }
    std::string cols;
    // One list serves both the insert and the select, so values and columns line up whatever the
    // order of the keys.
    for (const auto& [col, v] : row.items()) cols += (cols.empty() ? "" : ", ") + col;
    // jsonb_populate_record turns the JSON into a typed row of the table, and columns that were
    // not sent keep their defaults. The conflict clause is needed for the profile, because SetUp
    // has already stored one for Alice.
    auto r = conn_->Exec("insert into " + table + " (" + cols + ") select " + cols +
                             " from jsonb_populate_record(null::" + table + ", $1::jsonb) "
                             "on conflict do nothing",
                         {row.dump()});
    EXPECT_TRUE(r.ok) << table << ": " << r.error;
  }
  // Reading a key back shows that the permissions were stored as a JSON object and not as quoted
  // text.
  EXPECT_EQ(One("select permissions ->> 'screen' from devices where id = 'alice-laptop'"),
            "allowed");
}

}  // namespace
}  // namespace ardun::cloud

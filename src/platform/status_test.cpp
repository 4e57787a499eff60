/*
 * Checks the memory, scan-request, screen-lock, permission and disk-space helpers, and both the
 * Linux and the fake query objects. Bad input sits in tables next to the exact message expected,
 * so a reworded message fails here. Other tests touch the running system: live memory figures, a
 * temporary folder, and a shell script placed first on PATH.
 */
#include "platform/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "platform/status_fake.h"
#include "platform/test_util.h"

namespace ardun::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// 16000000 kB total less 4000000 kB available leaves 12000000 kB used, and 12/16 is the load of 75
// percent. MemFree is set to 1 kB, so counting it as the available memory would fail.
TEST(Status, ParseMeminfo) {
  auto m =
      ParseMeminfo("MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    4000000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16000000ull * 1024);
  EXPECT_EQ(m->available, 4000000ull * 1024);
  EXPECT_EQ(m->used, 12000000ull * 1024);
  EXPECT_EQ(m->load, 75u);
  EXPECT_EQ(json::Dump(Json(*m)).substr(0, 9), R"({"total":)");

  // The first three texts lack a usable total or available figure; the last two have both, but
  // with a zero total or more available than there is in total.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "Linux did not report the memory state"},
      {"MemTotal: 10 kB\n", "Linux did not report the memory state"},
      {"MemTotal: x kB\nMemAvailable: 1 kB\n", "Linux did not report the memory state"},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n",
       "Linux reported a memory state that does not add up"},
      {"MemTotal: 1 kB\nMemAvailable: 2 kB\n",
       "Linux reported a memory state that does not add up"},
  };
  for (const auto& c : bad) {
    auto r = ParseMeminfo(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto live = MemoryStats();
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_GT(live->total, 0u);
  EXPECT_TRUE(TrimMemory());
}

TEST(Status, CheckScanRequest) {
  TempDir tmp;
  std::string file = tmp.path() + "/f.txt";
  std::ofstream(file) << "x";
  // A relative path, a double quote, a line break and a 501-character path share one message. A
  // well-formed path that is absent, or that names a file, gets its own.
  struct Case {
    std::string scope, folder, error;
  } cases[] = {
      {"full", "", "scan scope must be quick or custom"},
      {"custom", "relative/dir", "that folder path cannot be scanned"},
      {"custom", tmp.path() + "/a\"b", "that folder path cannot be scanned"},
      {"custom", tmp.path() + "/a\nb", "that folder path cannot be scanned"},
      {"custom", "/" + std::string(500, 'a'), "that folder path cannot be scanned"},
      {"custom", tmp.path() + "/missing", "that folder is not reachable"},
      {"custom", file, "choose a folder to scan, not a single file"},
  };
  for (const auto& c : cases) {
    auto r = CheckScanRequest(c.scope, c.folder);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().message(), c.error) << c.folder;
  }
  // The folder is dropped unchecked for a quick scan: "ignored" is a relative path, which a custom
  // scan would refuse.
  EXPECT_EQ(*CheckScanRequest("quick", "ignored"), "");
  // Nothing creates x, yet the path is accepted and comes back without its dots or trailing slash.
  EXPECT_EQ(*CheckScanRequest("custom", tmp.path() + "/./x/../"), tmp.path());
}

TEST(Status, LinuxQueriesAnswerUnavailable) {
  LinuxSystemQueries q;
  ASSERT_FALSE(q.DefenderStatus());
  EXPECT_EQ(q.DefenderStatus().error().message(), kDefenderUnavailable);
  EXPECT_EQ(q.ExternalAV().error().message(), kSecurityCenterUnavailable);
  EXPECT_EQ(q.DriverIssues().error().message(), kDevicesUnavailable);
  // A bad request still gets its own answer before the service is asked.
  EXPECT_EQ(q.StartDefenderScan("full", "").error().message(),
            "scan scope must be quick or custom");
  EXPECT_EQ(q.StartDefenderScan("quick", "").error().message(), kDefenderUnavailable);

  FakeSystemQueries fake;
  EXPECT_TRUE(fake.StartDefenderScan("quick", ""));
  EXPECT_FALSE(fake.StartDefenderScan("custom", "rel"));
  // The refused request leaves no entry; the accepted one has an empty folder after the colon.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"quick:"});
}

TEST(Status, LockScreenAsksLoginctlToLockTheSession) {
  TempDir tmp;
  std::string log = tmp.path() + "/args";
  std::string fake = tmp.path() + "/loginctl";
  // The script writes a side file and renames it, so the polling loop cannot read a half-written
  // log.
  std::ofstream(fake) << "#!/bin/sh\necho \"$*\" > '" << log << ".tmp'; mv '" << log << ".tmp' '"
                      << log << "'\n";
  chmod(fake.c_str(), 0755);
  // The system folders stay on PATH because the script itself needs mv.
  ScopedEnv path("PATH", tmp.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(LockScreen());
  std::string got;
  // LockScreen need not wait for the script, so the log is polled for up to 500 × 20 ms, about 10
  // s.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::getline(std::ifstream(log), got);
  }
  EXPECT_EQ(got, "lock-session");

  // The guards are destroyed in reverse order, so this one puts back the first one's PATH before
  // that one restores the original.
  ScopedEnv empty("PATH", tmp.path() + "/none");
  EXPECT_FALSE(LockScreen());
}

TEST(Status, PermissionsAndDiskSpace) {
  TempDir tmp;
  Json p = Permissions(tmp.path());
  EXPECT_EQ(p["screen"], "allowed");
  EXPECT_EQ(p["input"], "allowed");
  EXPECT_EQ(p["camera"], "unknown");
  ASSERT_TRUE(p.contains("storage"));
  DiskSpace d = DiskFree(tmp.path());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(p["storage"]["totalGB"].get<uint64_t>(), d.total >> 30);
  EXPECT_LE(d.free, d.total);

  EXPECT_FALSE(Permissions("/no/such/drive/here").contains("storage"));
  // The explicit length of 6 keeps the NUL inside the view; cut at the NUL, the path would be the
  // existing /tmp.
  EXPECT_FALSE(DiskFree(std::string_view("/tmp\0x", 6)).ok);
}

}  // namespace
}  // namespace ardun::platform

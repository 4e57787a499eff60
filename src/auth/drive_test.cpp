/*
 * Exercises upload, list, download and delete of Drive files against a local FakeGoogle, with a
 * real AuthService supplying the access token. Each test begins with a stored client ID and a
 * finished sign-in, because the storage calls refuse to work without a session. Outcomes are
 * checked on both sides: in the returned values and messages, and in the fake's own file and PUT
 * counts. Downloads land in a temporary directory that lasts for one test.
 */
#include "auth/drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "account_fakes.h"
#include "auth/test_vault.h"

namespace ardun::auth {
namespace {

using ::testing::HasSubstr;

class DriveTest : public ::testing::Test {
 protected:
  // The order matters: the server must be running before its URL is used, and SignIn refuses to
  // start until SetClient has stored an ID. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(google.Start());
    auth.EndpointsFn = [this] {
      return GoogleEndpoints{google.URL(), google.URL(), google.URL(), google.URL()};
    };
    ASSERT_TRUE(auth.SetClient(fakes::FakeGoogle::kClientID, "").has_value());
    ASSERT_TRUE(auth.SignIn(Context::Background()).has_value());
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/ardun-drive-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Declaration order counts: auth refers to vault and browser, and drive refers to auth, so each
  // is built after and destroyed before what it uses.
  fakes::FakeGoogle google;
  MapVault vault;
  fakes::BrowserStub browser;
  AuthService auth{vault, [this](const std::string& u) {
                     browser.Open(u);
                     return Ok();
                   }};
  CloudStorage drive{auth};
  std::string dir;
};

TEST_F(DriveTest, UploadListDownloadDelete) {
  Context ctx = Context::Background();
  // The explicit length 8 keeps the NUL byte; built from the bare literal, the string would end
  // after "PK".
  auto f = drive.Upload(ctx, "ardun-backup-20260101-120000.zip", std::string("PK\0\1data", 8));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Name, "ardun-backup-20260101-120000.zip");
  EXPECT_EQ(f->Size, "8");

  auto list = drive.List(ctx);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, f->ID);

  std::string dest = dir + "/got.bin";
  ASSERT_TRUE(drive.Download(ctx, f->ID, dest).has_value());
  EXPECT_EQ(Read(dest), std::string("PK\0\1data", 8));
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Past the cap, the partial file is removed.
  drive.MaxDownload = 4;
  std::string capped = dir + "/capped.bin";
  auto big = drive.Download(ctx, f->ID, capped);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(access(capped.c_str(), F_OK), -1);

  ASSERT_TRUE(drive.Delete(ctx, f->ID).has_value());
  EXPECT_EQ(google.FileCount(), 0u);
  // Deleting twice is an error and not a silent success: the server's 404 reaches the caller in
  // the message.
  auto gone = drive.Delete(ctx, f->ID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Drive delete failed: HTTP 404");
  auto missing = drive.Download(ctx, f->ID, dest);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Drive download failed: HTTP 404");
}

TEST_F(DriveTest, ListShowsTheNewestHundred) {
  // The third argument grows with i, so f149 is the newest; one hundred entries from there end at
  // f50.
  for (int i = 0; i < 150; ++i) google.AddFile("f" + std::to_string(i), "x", 1000 + i);
  auto list = drive.List(Context::Background());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().Name, "f149");
  EXPECT_EQ(list->back().Name, "f50");
}

TEST_F(DriveTest, AHostileUploadLocationGetsNoData) {
  // These differ from the API origin in host or port, extend it into a longer host name, or stop
  // at the bare origin without a path.
  for (std::string loc : std::vector<std::string>{
           "http://localhost:1/upload/drive/v3/files?upload_id=x", "http://127.0.0.1:1/upload",
           google.URL() + ".evil.example/x", google.URL()}) {
    SCOPED_TRACE(loc);
    google.SetUploadLocation(loc);
    auto f = drive.Upload(Context::Background(), "a.zip", "secret bytes");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "unexpected upload location");
  }
  // The count covers all four rounds, so zero means each upload ended before its second request,
  // the one that carries the bytes.
  EXPECT_EQ(google.PutRequests(), 0);

  struct Case {
    const char* api;
    const char* location;
    bool ok;
  };
  // Only the first row matches in full. The others change the scheme, lengthen the host, turn the
  // API host into user info before "@", move it into the path, or use plain http off loopback.
  for (const Case& c : std::vector<Case>{
           {"https://www.googleapis.com", "https://www.googleapis.com/upload/x", true},
           {"https://www.googleapis.com", "http://www.googleapis.com/upload/x", false},
           {"https://www.googleapis.com", "https://www.googleapis.com.evil.com/x", false},
           {"https://www.googleapis.com", "https://www.googleapis.com@evil.com/x", false},
           {"https://www.googleapis.com", "https://evil.com/https://www.googleapis.com/", false},
           {"http://example.com", "http://example.com/upload", false},
       }) {
    EXPECT_EQ(UploadLocationOK(c.api, c.location), c.ok) << c.api << " " << c.location;
  }
}

TEST_F(DriveTest, RefusalsBeforeAnyRequest) {
  Context ctx = Context::Background();
  // Length 201 is one past the limit, and the explicit 3 keeps the NUL inside the name.
  for (std::string name : {std::string(""), std::string("a/b"), std::string("a\\b"),
                           std::string("a\0b", 3), std::string(201, 'n')}) {
    EXPECT_EQ(drive.Upload(ctx, name, "x").error().message(), "invalid file name");
  }
  for (std::string id :
       {std::string(""), std::string("a.b"), std::string(201, 'i'), std::string("../x")}) {
    EXPECT_EQ(drive.Delete(ctx, id).error().message(), "invalid file id");
    EXPECT_EQ(drive.Download(ctx, id, dir + "/x").error().message(), "invalid file id");
  }
  ASSERT_TRUE(auth.SignOut(ctx).has_value());
  EXPECT_EQ(drive.List(ctx).error().message(), "not signed in to Google");
  EXPECT_EQ(drive.Upload(ctx, "a", "x").error().message(), "not signed in to Google");
}

}  // namespace
}  // namespace ardun::auth

/*
 * Pins down the signed text, the order of the manifest checks, version rules, and the checker's
 * behaviour against a local HTTPS server. The manifest and version tests need no network. The
 * checker tests share a fixture that makes a temporary folder, a test authority, a running server
 * and a fresh key pair for each test. Manifests are edited first and signed last, unless a test
 * wants the signature to fail, so that the expected error comes from the step under test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "fake_server.h"
#include "tls_fake.h"
#include "update/checker.h"
#include "update/manifest.h"

namespace ardun::update {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using fakes::Request;

std::string Sum(std::string_view bytes) { return crypto::SHA256Hex(bytes); }

// Digest and size are taken from the installer bytes, so the record matches its download until a
// test edits it. It comes back unsigned.
Manifest Release(std::string version, std::string url, std::string_view installer) {
  Manifest m;
  m.Version = std::move(version);
  m.Channel = "stable";
  m.Published = "2026-12-01T10:00:00Z";
  m.Notes = "Faster start";
  m.URL = std::move(url);
  m.SHA256 = Sum(installer);
  m.Size = static_cast<int64_t>(installer.size());
  return m;
}

TEST(ManifestTest, PayloadIsTheExactSignedBytes) {
  Manifest m;
  m.Version = "1.3.0";
  m.Channel = "beta";
  m.Published = "2026-12-01T10:00:00Z";
  m.Notes =
      "Line one\n<b>bold</b> & \"quoted\" \\ tab\t esc\x1b del\x7f \xE2\x80\xA8 caf\xC3\xA9 "
      "bad\xFF";
  m.URL = "https://ardun.example/dl/ArdunAI-Setup-1.3.0.exe";
  m.SHA256 = std::string(64, 'a');
  // A negative size is signed as written, without being clamped to 0.
  m.Size = -5;
  m.Mandatory = true;
  // Set to show that the field never enters the payload: the expected text has no such key.
  m.Signature = "ignored";
  const std::string want =
      "ardun-release-v1\n"
      R"({"Version":"1.3.0","Channel":"beta","Published":"2026-12-01T10:00:00Z",)"
      R"("Notes":"Line one\n\u003cb\u003ebold\u003c/b\u003e \u0026 \"quoted\" \\ tab\t esc\u001b del)"
      "\x7f \\u2028 caf\xC3\xA9 bad\xEF\xBF\xBD"
      R"(","URL":"https://ardun.example/dl/ArdunAI-Setup-1.3.0.exe","SHA256":")" +
      std::string(64, 'a') + R"(","Size":-5,"Mandatory":true})";
  EXPECT_EQ(m.Payload(), want);
}

TEST(ManifestTest, VerifyChecksInOrderAndSignatureFirst) {
  auto [priv, pub] = fakes::NewEd25519Key();
  ASSERT_EQ(pub.size(), 32u);
  // Takes its manifest by value, so the original stays unsigned and can be reused for the next
  // case.
  auto signed_ = [&](Manifest m) {
    EXPECT_TRUE(m.Sign(priv));
    return m;
  };
  Manifest good = Release("1.3.0", "https://ardun.example/a.exe", "x");
  // The copy is signed first and edited afterwards, so its signature is well formed but belongs to
  // other notes.
  Manifest tampered = signed_(good);
  tampered.Notes = "changed after signing";
  // Breaks two rules at once: the signature has the right length but doesn't match, and the
  // address is plain http. The error returned shows which check runs first.
  Manifest http_bad_sig = good;
  http_bad_sig.URL = "http://ardun.example/a.exe";
  http_bad_sig.Signature = encoding::Base64Encode(std::string(64, '\0'));
  Manifest http = good;
  http.URL = "http://ardun.example/a.exe";
  Manifest upper_scheme = good;
  upper_scheme.URL = "HTTPS://ardun.example/a.exe";
  Manifest short_sum = good;
  // Valid hex, but it decodes to 2 bytes where a SHA-256 digest has 32.
  short_sum.SHA256 = "abcd";
  Manifest no_version = good;
  no_version.Version = "1.2.3.4";
  Manifest short_sig = good;
  // Decodes without error to 63 bytes, one too few, which counts as not signed, not as an invalid
  // signature.
  short_sig.Signature = encoding::Base64Encode(std::string(63, 'x'));

  struct Case {
    const char* name;
    Manifest m;
    std::string pub;
    const char* want;  // "" = ok
  } cases[] = {
      {"good", signed_(good), pub, ""},
      {"unsigned", good, pub, "update manifest is not signed"},
      {"63-byte signature", short_sig, pub, "update manifest is not signed"},
      {"tampered", tampered, pub, "update manifest signature is invalid"},
      {"other key", signed_(good), fakes::NewEd25519Key().second,
       "update manifest signature is invalid"},
      {"signature before scheme", http_bad_sig, pub, "update manifest signature is invalid"},
      {"plain http", signed_(http), pub, "update download must be https"},
      {"scheme case", signed_(upper_scheme), pub, ""},
      {"checksum", signed_(short_sum), pub, "bad checksum in manifest"},
      {"version", signed_(no_version), pub, "bad version in manifest"},
  };
  for (const auto& c : cases) {
    Status st = c.m.Verify(c.pub);
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Must be an assertion that ends the test, because the next line reads the error and a
      // successful status has none.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(ManifestTest, DecodeMatchesKeysInAnyCaseAndOrderAndStillVerifies) {
  auto [priv, pub] = fakes::NewEd25519Key();
  Manifest m = Release("1.3.0", "https://ardun.example/a.exe", "x");
  m.Notes = "<b>&";
  m.Mandatory = true;
  ASSERT_TRUE(m.Sign(priv));
  const std::string feed = R"({"extra":[1,2],"SIGNATURE":")" + m.Signature +
                           R"(","Mandatory":true,"Size":1,"sha256":")" + m.SHA256 +
                           R"(","Url":"https://ardun.example/a.exe","NOTES":"\u003cb>&",)"
                           R"("published":"2026-12-01T10:00:00Z","channel":"stable",)"
                           R"("VERSION":"1.3.0"} trailing text)";
  auto got = DecodeManifest(feed);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, m);
  // Verification rebuilds the payload from the decoded fields, so it passes although the feed's
  // layout differs from the signed text.
  EXPECT_TRUE(got->Verify(pub));
  EXPECT_EQ(DecodeManifest(EncodeManifest(m)).value(), m);

  // Covers empty input, valid JSON that isn't an object, text that isn't JSON, and values of the
  // wrong type. One bad field refuses the whole manifest.
  for (const char* bad : {"", "[]", "not json", R"({"size":"12"})", R"({"mandatory":1})",
                          R"({"version":3})", R"({"size":1.5})"}) {
    auto r = DecodeManifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "update manifest is unreadable") << bad;
  }
}

TEST(VersionTest, ParseNewerAndSanitize) {
  // An unreadable version on either side gives false. "-1.2" is cut down to nothing, "1.+2" to
  // "1." with an empty second part, "1.10000" has five digits, and only a lower-case "v" is
  // removed, so "V1.3" is no version.
  struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"v1.2", "1.2.0", false},
      {"1.10.0", "1.9.9", true},
      {"1.2.3-beta", "1.2.2", true},
      {"1.2.3.4", "0.0.1", false},
      {"2.0.0", "1.2.3.4", false},
      {"1.3.0-beta", "1.3.0", false},
      {" v2.0.1-rc1 ", "2.0.0", true},
      {"1", "0.1", false},
      {"1.10000", "1.0", false},
      {"1.+2", "1.0", false},
      {"-1.2", "1.0", false},
      {"1..2", "1.0", false},
      {"9999.0", "9998.9999.9999", true},
      {"V1.3", "1.0", false},
      {"1.2+7", "1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(parse("1.2"), (std::array<int, 3>{1, 2, 0}));
  EXPECT_EQ(sanitize("v1.3.0-beta"), "1.3.0");
  EXPECT_EQ(sanitize("1.3.0+build.7"), "1.3.0.7");
}

// A feed and installer host over HTTPS with a test authority.
class CheckerTest : public ::testing::Test {
 protected:
  // The certificates must exist before the server is built, and the server must run before its
  // address goes into the checker. CAFile is set afterwards because New has no parameter for it.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ardun-update-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(fakes::MakeTestPKI(dir_, &pki_));
    server_ = std::make_unique<fakes::TLSServer>(pki_);
    ASSERT_TRUE(server_->Start());
    std::tie(priv_, pub_) = fakes::NewEd25519Key();
    // The base address ends in two slashes on purpose: the tests serve "/updates/latest.json" and
    // expect the request to arrive under exactly that path.
    checker_ = New("1.2.2", server_->URL() + "/updates//", pub_);
    checker_.CAFile = pki_.ca_file;
  }
  void TearDown() override {
    server_->Stop();
    fs::remove_all(dir_);
  }

  Manifest Signed(Manifest m) {
    EXPECT_TRUE(m.Sign(priv_));
    return m;
  }
  // The reply is captured by value because the handler runs after this call has returned. Serving
  // a path again replaces its earlier reply, which CheckFailures relies on.
  void Serve(const std::string& path, Reply r) {
    server_->Handle("GET", path, [r](const Request&) { return r; });
  }
  // A folder that doesn't exist counts as empty, so a download that fails before creating it also
  // passes the "no file" check.
  std::vector<std::string> Files(const std::string& d) {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
    return out;
  }

  std::string dir_;
  fakes::TestPKI pki_;
  std::unique_ptr<fakes::TLSServer> server_;
  std::string priv_, pub_;
  Checker checker_;
};

// The checker runs as 1.2.2, so the beta feed's 1.3.0 is newer and the stable feed's 1.2.0 is not.
// Different versions in the two feeds also show which file was read.
TEST_F(CheckerTest, CheckReadsTheChannelFeed) {
  Manifest m = Signed(Release("1.3.0", server_->URL() + "/dl/a.exe", "x"));
  Serve("/updates/latest-beta.json", Reply::JSON(EncodeManifest(m)));
  Manifest old = Signed(Release("1.2.0", server_->URL() + "/dl/a.exe", "x"));
  Serve("/updates/latest.json", Reply::JSON(EncodeManifest(old)));

  auto beta = checker_.Check(Context::Background(), "beta");
  ASSERT_TRUE(beta) << beta.error().message();
  EXPECT_TRUE(beta->newer);
  EXPECT_EQ(beta->manifest, m);
  auto reqs = server_->RequestsTo("/updates/latest-beta.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "ArdunAI/1.2.2");
  EXPECT_EQ(reqs[0].Header("Cache-Control"), "no-cache");

  // Only the exact text "beta" selects the beta feed; an empty name and "Beta" both read the
  // stable one.
  for (const char* channel : {"stable", "", "Beta"}) {
    auto stable = checker_.Check(Context::Background(), channel);
    ASSERT_TRUE(stable) << channel;
    EXPECT_FALSE(stable->newer) << channel;
    EXPECT_EQ(stable->manifest.Version, "1.2.0") << channel;
  }
}

TEST_F(CheckerTest, CheckFailures) {
  Manifest unsigned_ = Release("1.3.0", server_->URL() + "/dl/a.exe", "x");
  Serve("/updates/latest.json", Reply::JSON(EncodeManifest(unsigned_)));
  auto r = checker_.Check(Context::Background(), "stable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update manifest is not signed");

  // Nothing published is no error.
  server_->Handle("GET", "/updates/latest.json",
                  [](const Request&) { return Reply::Text("gone", 404); });
  r = checker_.Check(Context::Background(), "stable");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->newer);
  // Nothing from the 404 body may reach the manifest, so it must equal a default one.
  EXPECT_EQ(r->manifest, Manifest{});

  Serve("/updates/latest.json", Reply::Text("oops", 503));
  r = checker_.Check(Context::Background(), "stable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update server returned 503");

  Manifest big = Signed(Release("1.3.0", server_->URL() + "/dl/a.exe", "x"));
  // The notes alone fill 1 MiB, and the JSON around them pushes the body past the limit. The
  // record is signed again when served, so its size is the only reason left to refuse it.
  big.Notes = std::string(1 << 20, 'n');
  Serve("/updates/latest.json", Reply::JSON(EncodeManifest(Signed(big))));
  r = checker_.Check(Context::Background(), "stable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update manifest is unreadable");

  // The server's certificate is checked: without the test authority it fails.
  Checker untrusted = New("1.2.2", server_->URL() + "/updates", pub_);
  r = untrusted.Check(Context::Background(), "stable");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("can't reach the update server: "))
      << r.error().message();

  // A port nobody listens on.
  fakes::FakeServer closed;
  // Starting the server and stopping it again yields a port that was free a moment ago. The
  // address is read while the server still runs.
  ASSERT_TRUE(closed.Start());
  const std::string url = closed.URL();
  closed.Stop();
  Checker nowhere = New("1.2.2", url, pub_);
  r = nowhere.Check(Context::Background(), "stable");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("can't reach the update server: "));
  // The transport's own reason must stay in the message after the general prefix.
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos)
      << r.error().message();
}

TEST_F(CheckerTest, DownloadStreamsVerifiesAndNames) {
  const std::string installer(600000, 'I');
  Serve("/dl/setup.exe", Reply::Text(installer));
  Manifest m = Release("v1.3.0-beta", server_->URL() + "/dl/setup.exe", installer);
  // The digest is part of the signed text, so it is put in upper case before signing. The download
  // must then compare digests without regard to case.
  for (char& c : m.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m = Signed(m);
  std::vector<int64_t> seen;
  const std::string target = dir_ + "/updates";
  auto path = checker_.Download(
      Context::Background(), target,
      [&](int64_t got, int64_t total) {
        EXPECT_EQ(total, 600000);
        seen.push_back(got);
      },
      m);
  // Progress may come in any number of calls, so the checks below ask only that the counts never
  // fall and that the last one is the full 600000 bytes.
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, target + "/ArdunAI-Setup-1.3.0.exe");
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer);
  // The exact listing also proves that the ".part" file is gone once the installer has its final
  // name.
  EXPECT_EQ(Files(target), std::vector<std::string>{"ArdunAI-Setup-1.3.0.exe"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 600000);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A redirect that stays on https is followed.
  Serve("/dl/moved.exe", Reply::Redirect(server_->URL() + "/dl/setup.exe"));
  Manifest moved = Signed(Release("1.3.0+build.7", server_->URL() + "/dl/moved.exe", installer));
  // An empty progress function must be accepted, and so must a target folder left by the earlier
  // download.
  path = checker_.Download(Context::Background(), target, nullptr, moved);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, target + "/ArdunAI-Setup-1.3.0.7.exe");
}

TEST_F(CheckerTest, DownloadFailuresLeaveNoFile) {
  const std::string installer(3000, 'I');
  // A plain HTTP server that could deliver the right installer, so the redirect case can fail only
  // because of the scheme.
  fakes::FakeServer plain;
  plain.Handle("GET", "/setup.exe", [&](const Request&) { return Reply::Text(installer); });
  ASSERT_TRUE(plain.Start());
  Serve("/dl/setup.exe", Reply::Text(installer));
  Serve("/dl/missing.exe", Reply::Text("no", 404));
  Serve("/dl/to-http.exe", Reply::Redirect(plain.URL() + "/setup.exe"));
  Reply chunked;
  chunked.content_type = "application/octet-stream";
  // The body is written as a stream, so an excess over the manifest's size has to be noticed while
  // bytes arrive. "/dl/setup.exe" covers the other case, where the mismatch shows in the stated
  // length.
  chunked.stream = [installer](fakes::Writer& w) { w.Write(installer); };
  Serve("/dl/chunked.exe", chunked);

  // Edits come before signing, so Verify accepts all of these manifests and the failure comes from
  // the download itself.
  auto with = [&](std::string path, auto edit) {
    Manifest m = Release("1.3.0", server_->URL() + path, installer);
    edit(m);
    return Signed(m);
  };
  struct Case {
    const char* name;
    Manifest m;
    const char* want;
  } cases[] = {
      {"wrong digest", with("/dl/setup.exe", [&](Manifest& m) { m.SHA256 = Sum("other"); }),
       "downloaded file failed the checksum — not installed"},
      {"stated length differs", with("/dl/setup.exe", [](Manifest& m) { m.Size = 1000; }),
       "download size does not match the manifest"},
      {"longer than its size", with("/dl/chunked.exe", [](Manifest& m) { m.Size = 1000; }),
       "download is larger than expected"},
      {"404", with("/dl/missing.exe", [](Manifest&) {}), "download returned 404"},
      {"redirect to http", with("/dl/to-http.exe", [](Manifest&) {}),
       "update download must be https"},
  };
  const std::string target = dir_ + "/updates";
  for (const auto& c : cases) {
    auto r = checker_.Download(Context::Background(), target, nullptr, c.m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The cases share one folder, so a file left behind by one of them would show up here at once.
    EXPECT_TRUE(Files(target).empty()) << c.name;
  }
  // The redirect must be refused before a request goes out, not after the reply has come.
  EXPECT_TRUE(plain.Requests().empty());

  // The manifest is verified again before anything is fetched.
  Manifest forged = with("/dl/setup.exe", [](Manifest&) {});
  // Changed after signing, so the signature no longer covers the size.
  forged.Size = 2;
  auto r = checker_.Download(Context::Background(), target, nullptr, forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update manifest signature is invalid");

  // A stream with no stated size still completes when it matches.
  auto ok = checker_.Download(Context::Background(), target, nullptr,
                              with("/dl/chunked.exe", [](Manifest& m) { m.Size = 0; }));
  // With Size 0 there is no length to compare, and the digest alone decides whether the file is
  // kept.
  ASSERT_TRUE(ok) << ok.error().message();
}

}  // namespace
}  // namespace ardun::update

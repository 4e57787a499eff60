/*
 * Pins what the verifier reports for tool results, memory entries and security settings, down to
 * the exact message texts. The cases fill an input, call one Verify function and compare the
 * returned Report. Issues mean a failed check and turn ok false, while warnings leave it true.
 * Lists are compared in order, so the sequence of the findings is tested too.
 */
#include "verifier/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ardun::verifier {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Built at run time so no literal key sits in the source.
std::string FakeKey() { return "sk-aB3_-" + std::string(24, 'x'); }

tools::Result Out(std::string output, bool ok = true, Json data = nullptr) {
  tools::Result r;
  r.ok = ok;
  r.output = std::move(output);
  r.data = std::move(data);
  return r;
}

TEST(VerifyToolResult, Table) {
  struct Case {
    std::string name;
    std::string tool;
    std::optional<Error> failure;
    tools::Result result;
    bool ok;
    std::vector<std::string> issues;
    std::vector<std::string> warnings;
  };
  // Rows sit on both sides of the size edge: 200000 bytes pass without a remark and 200001 bring
  // the warning. The byte 0xff cannot occur in UTF-8, so one is enough for an issue. White space
  // alone counts as empty output. The failure row has empty output as well but expects the tool
  // error alone, so a failure ends the checks.
  const Case cases[] = {
      {"failure stops at one issue",
       "files.read",
       Error("file not found"),
       Out(""),
       false,
       {"tool error: file not found"},
       {}},
      {"plain output", "time.now", std::nullopt, Out("12:00"), true, {}, {}},
      {"invalid UTF-8",
       "files.read",
       std::nullopt,
       Out("a\xff"),
       false,
       {"output is not valid UTF-8"},
       {}},
      {"exactly the size limit",
       "files.read",
       std::nullopt,
       Out(std::string(200000, 'a')),
       true,
       {},
       {}},
      {"one byte over",
       "files.read",
       std::nullopt,
       Out(std::string(200001, 'a')),
       true,
       {},
       {"output is very large and will be truncated"}},
      {"secret in output",
       "web.fetch",
       std::nullopt,
       Out("key " + FakeKey()),
       true,
       {},
       {"output contained secrets; they were redacted"}},
      {"shell not ok",
       "shell.exec",
       std::nullopt,
       Out("boom", false),
       true,
       {},
       {"command exited with a non-zero status"}},
      {"not ok outside shell", "files.read", std::nullopt, Out("boom", false), true, {}, {}},
      {"empty output",
       "notes.list",
       std::nullopt,
       Out(" \n"),
       true,
       {},
       {"tool returned no output"}},
      {"empty output with data",
       "notes.list",
       std::nullopt,
       Out("", true, Json::array()),
       true,
       {},
       {}},
      {"shell empty and not ok",
       "shell.exec",
       std::nullopt,
       Out("", false),
       true,
       {},
       {"command exited with a non-zero status", "tool returned no output"}},
  };
  for (const Case& c : cases) {
    Report r = VerifyToolResult(c.tool, c.failure, c.result);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.issues, c.issues) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
  }
}

TEST(VerifyMemoryEntry, Table) {
  // No ok column: a memory entry is ok exactly when its issue list is empty, which the loop
  // checks.
  struct Case {
    std::string kind;
    std::string content;
    double importance;
    std::vector<std::string> issues;
  };
  // Both ends of the importance range are allowed, 0 in the note row and 1 in the first preference
  // row; 20000 characters still fit and 20001 do not. NaN has its own row because it compares
  // false with everything, so a check for below 0 or above 1 alone would accept it.
  const Case cases[] = {
      {"fact", "The user likes tea", 0.5, {}},
      {"fact", "   ", 1.5, {"empty content", "importance must be between 0 and 1"}},
      {"note", "x", 0, {"unknown memory kind"}},
      {"preference", std::string(20000, 'a'), 1, {}},
      {"preference",
       std::string(20001, 'a'),
       -0.1,
       {"content too long", "importance must be between 0 and 1"}},
      {"semantic",
       "my key is " + FakeKey(),
       0.5,
       {"content contains a secret and must not be memorised"}},
      {"episodic", "x", std::nan(""), {"importance must be between 0 and 1"}},
  };
  for (const Case& c : cases) {
    memory::Entry e;
    e.kind = c.kind;
    e.content = c.content;
    e.importance = c.importance;
    Report r = VerifyMemoryEntry(e);
    EXPECT_EQ(r.issues, c.issues) << c.kind << " " << c.content.substr(0, 20);
    EXPECT_EQ(r.ok, c.issues.empty());
    EXPECT_THAT(r.warnings, IsEmpty());
  }
}

TEST(VerifySecurity, SafePostureHasNoFindings) {
  SecurityPosture p;
  p.mode = "ask";
  p.allowed_roots = {"/home/u/Documents"};
  p.vault_encrypted = p.key_protected = p.app_lock_on = p.telemetry_off = true;
  Report r = VerifySecurity(p);
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.issues, IsEmpty());
  EXPECT_THAT(r.warnings, IsEmpty());
}

TEST(VerifySecurity, EveryFindingInOrder) {
  SecurityPosture p;
  p.mode = "auto";
  // The first five entries are flagged, including a bare drive letter, the Windows folder with a
  // trailing backslash and an empty string. The two user folders are not.
  p.allowed_roots = {"C:\\", "d:", "C:\\Windows\\", "/", "", "C:\\Users\\u\\Documents", "/home/u"};
  p.vault_encrypted = true;
  p.notice = "The vault key could not be sealed.";
  p.shell_enabled = true;
  p.webhook_exposed = true;
  Report r = VerifySecurity(p);
  EXPECT_FALSE(r.ok);
  // The webhook issue comes first, then the roots in input order. The empty root gives a message
  // that ends after the colon and space.
  EXPECT_THAT(r.issues,
              ElementsAre("webhook server must only listen on 127.0.0.1",
                          "an allowed folder is a whole drive or system root: C:\\",
                          "an allowed folder is a whole drive or system root: d:",
                          "an allowed folder is a whole drive or system root: C:\\Windows\\",
                          "an allowed folder is a whole drive or system root: /",
                          "an allowed folder is a whole drive or system root: "));
  // App lock and telemetry are warned about though the test never sets them, so their fields start
  // out false. The notice stands in for the general line about the key.
  EXPECT_THAT(r.warnings,
              ElementsAre("The vault key could not be sealed.",
                          "Auto mode runs medium-risk tools without asking",
                          "shell commands are enabled while in Auto mode (they still require "
                          "approval)",
                          "app lock PIN is off", "telemetry should be off"));
}

// key_protected stays unset here, yet no key warning is expected: how the key is kept matters only
// once the vault is encrypted.
TEST(VerifySecurity, UnencryptedVaultIsAnIssueWithoutTheKeyWarning) {
  SecurityPosture p;
  p.mode = "ask";
  p.app_lock_on = p.telemetry_off = true;
  Report r = VerifySecurity(p);
  EXPECT_THAT(r.issues, ElementsAre("secrets vault is not encrypted"));
  EXPECT_THAT(r.warnings, IsEmpty());
}

// Without the vault's own notice the general line says why the key is unsealed;
// with it, the notice alone does (one fact, one line).
TEST(VerifySecurity, UnsealedKeyIsWarnedOnce) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {"vault key is protected by file permissions only (Secret Service unavailable)"}},
      {"The keyring is locked.", {"The keyring is locked."}},
  };
  for (const auto& [notice, want] : cases) {
    SecurityPosture p;
    p.vault_encrypted = true;
    p.key_protected = false;
    p.notice = notice;
    p.mode = "ask";
    p.app_lock_on = p.telemetry_off = true;
    EXPECT_EQ(VerifySecurity(p).warnings, want) << notice;
  }
}

TEST(Report, JSONUsesNullForEmptyLists) {
  Report r;
  // An empty list is written as null, not as [], so readers of the JSON must accept both null and
  // an array.
  EXPECT_EQ(json::Dump(r), R"({"ok":true,"issues":null,"warnings":null})");
  r.Warn("w");
  r.Issue("i");
  EXPECT_EQ(json::Dump(r), R"({"ok":false,"issues":["i"],"warnings":["w"]})");
  Report back;
  // Reading back must restore ok as well as the list, since a new Report starts out ok.
  from_json(Json(r), back);
  EXPECT_FALSE(back.ok);
  EXPECT_THAT(back.issues, ElementsAre("i"));
}

}  // namespace
}  // namespace ardun::verifier

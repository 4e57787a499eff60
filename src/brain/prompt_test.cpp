/*
 * Pins the exact text of the system prompt and the size of the history window. The fixture
 * registers three tools of rising risk and fixes the time zone, and Head and Tail rebuild the
 * parts of the prompt around the optional sections. The tests then compare whole prompts per mode,
 * for unknown ids, and for messages from someone else. Two further tests cover the memory section
 * and the token budget of the history, the latter through messages saved in a real conversation.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/modes.h"
#include "brain/brain.h"
#include "brain/test_util.h"
#include "embed/embed.h"
#include "memory/manager.h"
#include "memory/store.h"

namespace ardun::brain {
namespace {

using testing::BrainTest;

// A second copy on purpose of the wording: the constants in prompt.cpp sit in an unnamed
// namespace, so a change there must be repeated here or the golden tests fail.
constexpr std::string_view kCapabilities =
    "\nCAPABILITIES: You can look at the user's screen with the screen.look tool, and the app can "
    "send you a webcam frame with their question when they ask you to look at the camera — "
    "describe what you actually see and give short, practical next steps. The user can enable "
    "Finger drag (Settings → Finger drag) to move the real mouse with hand gestures: point to "
    "move, pinch to click or drag windows, two fingers to scroll, palm or fist to pause; they can "
    "also tell you \"turn on finger drag\" or \"stop finger drag\".";
constexpr std::string_view kProtocol =
    "TOOLS: To use a tool, reply with ONLY one block in this exact format and nothing else:\n"
    "<tool>{\"name\":\"tool.name\",\"args\":{\"key\":\"value\"}}</tool>\n"
    "You will then receive the result and can call another tool or give the final answer. Use at "
    "most one tool per reply. Paths may start with ~ for the home folder. When you have the "
    "answer, reply normally without a tool block.";
// AddTool is given path before content, yet the line reads content,path, because the parameters
// come out of a map sorted by key.
constexpr std::string_view kLow = "- a.low(content,path): Writes. [low]\n";
constexpr std::string_view kMedium = "- b.medium(): Medium. [medium]\n";
constexpr std::string_view kHigh = "- c.high(q): High. [high]\n";

class PromptTest : public BrainTest {
 protected:
  // The tools are registered out of alphabetical order, so the expected a, b, c listing also
  // checks that the prompt does not depend on the order of registration.
  void SetUp() override {
    BrainTest::SetUp();
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so the change is applied explicitly before
    // a prompt prints the time.
    tzset();
    AddTool("c.high", "high", "High.", {{"q", ""}});
    AddTool("a.low", "low", "Writes.", {{"path", ""}, {"content", ""}});
    AddTool("b.medium", "medium", "Medium.", {});
  }
  void AddTool(std::string name, std::string risk, std::string desc,
               std::map<std::string, std::string> params) {
    tools::Tool t;
    t.name = std::move(name);
    t.risk = std::move(risk);
    t.description = std::move(desc);
    t.params = std::move(params);
    // The prompt uses a tool's name, risk, description and parameters, so an empty result is
    // enough here.
    t.handler = [](const Context&, const tools::Args&) -> tools::Outcome {
      return tools::Result{};
    };
    ASSERT_TRUE(tools_->Register(std::move(t)));
  }
  // Everything up to the capabilities, in the order systemPrompt writes it. The single-digit day
  // also checks that the date is not padded.
  std::string Head(std::string_view mode, std::string_view style = "normal") {
    return agent::PersonalityAnchor("Ardun", "Ziz", "English") +
           "\nSTYLE: " + std::string(agent::StyleByID(style).prompt) + "\n" +
           std::string(agent::ModeByID(mode).prompt) +
           "\nNow: Thu 1 Jan 2026 00:00 UTC. OS: linux." + std::string(kCapabilities);
  }
  std::string Tail(std::string_view style = "normal") {
    return "\n\nSTYLE (apply to every reply from now on, even if earlier messages used a "
           "different tone): " +
           std::string(agent::StyleByID(style).prompt);
  }
  // The persona must match the one Head passes to PersonalityAnchor, or every golden comparison
  // would differ in its first section.
  brain::Settings Defaults() {
    brain::Settings s = brain_->Settings();
    s.Persona = {"Ardun", "Ziz", "English"};
    return s;
  }
};

// Each mode shows the tools it does not deny: ask one, safe two, act and auto three. Plan names
// all three on one line, without risks or protocol.
TEST_F(PromptTest, GoldenSectionsPerMode) {
  struct Case {
    std::string mode;
    std::string tools;
  } cases[] = {
      {"ask", "\nAVAILABLE TOOLS:\n" + std::string(kLow) + std::string(kProtocol)},
      {"safe",
       "\nAVAILABLE TOOLS:\n" + std::string(kLow) + std::string(kMedium) + std::string(kProtocol)},
      {"act", "\nAVAILABLE TOOLS:\n" + std::string(kLow) + std::string(kMedium) +
                  std::string(kHigh) + std::string(kProtocol)},
      {"auto", "\nAVAILABLE TOOLS:\n" + std::string(kLow) + std::string(kMedium) +
                   std::string(kHigh) + std::string(kProtocol)},
      {"plan", "\nTools that could be used after approval: a.low, b.medium, c.high"},
  };
  for (const Case& c : cases) {
    Prompt p = brain_->systemPrompt(ctx_, c.mode, "hi", "", Defaults(), false);
    EXPECT_EQ(p.Text, Head(c.mode) + c.tools + Tail()) << c.mode;
    EXPECT_TRUE(p.MemoryUsed.empty());
  }
}

TEST_F(PromptTest, SkillsExtraLibraryAndUnknownStyle) {
  AddTool("library.search", "low", "Search documents.", {{"query", ""}});
  brain::Settings s = Defaults();
  // An unknown style must read like "normal" and the unknown mode below like "act", which is what
  // Head and Tail are called with.
  s.Style = "no-such-style";
  s.Skills = "## Cooking\nBe brief.\n";
  Prompt p = brain_->systemPrompt(ctx_, "no-such-mode", "hi", "Reply for the user.", s, false);
  EXPECT_EQ(p.Text, Head("act") + "\nSKILLS:\n## Cooking\nBe brief.\n" + "\nReply for the user." +
                        "\nAVAILABLE TOOLS:\n" + std::string(kLow) + std::string(kMedium) +
                        std::string(kHigh) + "- library.search(query): Search documents. [low]\n" +
                        "When an answer relies on the user's documents, cite the title and id of "
                        "each document you used.\n" +
                        std::string(kProtocol) + Tail());

  // Someone else's message: no skills, and only the tools that read nothing private.
  AddTool("time.now", "low", "Time.", {});
  // The settings still hold the skills, so their absence is due to the `outside` flag alone. Of
  // the five tools now registered, time.now is the one on the allowlist.
  Prompt outside = brain_->systemPrompt(ctx_, "safe", "hi", "", s, true);
  EXPECT_EQ(outside.Text, Head("safe") + "\nAVAILABLE TOOLS:\n- time.now(): Time. [low]\n" +
                              std::string(kProtocol) + Tail());
}

TEST_F(PromptTest, MemorySectionReportsItsKinds) {
  embed::Hasher hasher;
  auto store = std::move(*memory::NewSQLiteStore(*db_, clock_));
  memory::Manager manager(*store, hasher, clock_);
  ASSERT_TRUE(manager.Remember(ctx_, "preference", "The user likes green tea", 0.9, "", "user"));
  // Set before Build, so that the brain made there works with this manager.
  memory_ = &manager;
  Build(RecordingOptions());
  brain::Settings s = Defaults();
  s.MemoryBudget = 800;
  Prompt p = brain_->systemPrompt(ctx_, "act", "green tea", "", s, false);
  EXPECT_NE(p.Text.find("\nMEMORY (what you know about the user; use naturally, don't "
                        "recite):\n- [preference] The user likes green tea\n"),
            std::string::npos)
      << p.Text;
  EXPECT_EQ(p.MemoryUsed, (std::vector<std::string>{"preference"}));
  // The same question asked from outside must not report any memory as used.
  EXPECT_TRUE(brain_->systemPrompt(ctx_, "act", "green tea", "", s, true).MemoryUsed.empty());
}

TEST_F(PromptTest, HistoryWindowKeepsTheNewestThatFit) {
  auto conv = brain_->NewConversation(ctx_, "t");
  ASSERT_TRUE(conv);
  const std::string id = conv->ID;
  auto save = [&](std::string role, std::string content) {
    ASSERT_TRUE(brain_->saveMessageAs(ctx_, "", id, role, content, nullptr));
  };
  // 70 messages of 200 bytes (50 tokens each): only the last 60 are read.
  for (int i = 0; i < 70; ++i) {
    // The number comes first and the padding after it, so starts_with can tell which messages were
    // kept.
    std::string c = std::to_string(i);
    c.resize(200, '.');
    save(i % 2 ? "assistant" : "user", c);
  }
  struct Case {
    int64_t budget;
    // Zero and negative budgets fall back to 3000, which fits 60 × 50 tokens. The third message
    // brings the sum to 150, so 149 keeps two and 150 keeps three; 49 is less than one message.
    size_t kept;
  } cases[] = {{3000, 60}, {0, 60}, {-5, 60}, {149, 2}, {150, 3}, {49, 0}};
  for (const Case& c : cases) {
    auto h = brain_->history(ctx_, id, c.budget);
    ASSERT_EQ(h.size(), c.kept) << c.budget;
    if (!h.empty()) {
      EXPECT_TRUE(h.back().Content.starts_with("69"));
      // With 60 kept the oldest is number 70 - 60 = 10, which shows that the window ends at the
      // newest message and runs oldest first.
      EXPECT_TRUE(h.front().Content.starts_with(std::to_string(70 - c.kept)));
    }
  }

  // A newest message above the budget alone leaves no history; other roles cost nothing.
  save("system", std::string(10000, 's'));
  // If the system message counted, its 2500 tokens would break the budget at once and leave
  // nothing.
  EXPECT_EQ(brain_->history(ctx_, id, 100).size(), 2u);
  save("user", std::string(4000, 'x'));
  // The newest message costs 4003 / 4 = 1000 tokens, one over the budget, and the smaller ones
  // behind it are not tried.
  EXPECT_TRUE(brain_->history(ctx_, id, 999).empty());
  EXPECT_TRUE(brain_->history(ctx_, "", 3000).empty());
}

}  // namespace
}  // namespace ardun::brain

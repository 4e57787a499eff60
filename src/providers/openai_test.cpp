#include "providers/openai.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "model_fakes.h"

namespace ardun::providers {
namespace {

using fakes::FakeModelServer;
using fakes::Protocol;
using fakes::Script;

TEST(OpenAISmoke, StreamsText) {
  FakeModelServer fake(Protocol::kOpenAI);
  ASSERT_TRUE(fake.Start());
  Config c;
  c.ID = "openai";
  c.BaseURL = fake.BaseURL();
  c.APIKey = "sk-test";
  c.NeedsKey = true;
  c.Enabled = true;
  c.DefaultModel = "m";
  OpenAICompat p(c);
  std::vector<std::string> deltas;
  ChatResult r;
  ChatRequest req;
  req.Messages.push_back({"user", "hi", {}});
  Status st = p.Chat(Context::Background(), req, [&](std::string_view d) { deltas.emplace_back(d); }, &r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.Text, "Hello, world!");
  EXPECT_EQ(deltas.size(), 4u);
  EXPECT_EQ(r.PromptTokens, 11) << fake.server().Requests().back().body;
  EXPECT_EQ(r.FinishReason, "stop");
}

}  // namespace
}  // namespace ardun::providers

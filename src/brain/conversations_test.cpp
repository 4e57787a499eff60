/*
 * Checks the `Brain`'s stored conversations against a real database, and the title rule on its
 * own. The fixture's helpers move the test clock before each write, so times differ and the order
 * of the list is predictable. Most tests write through `NewConv` and `Save`, then read back
 * through the public queries. One test adds a trigger to make a delete fail halfway and prove the
 * rollback. The last test covers the JSON form of a `Step`.
 */
#include "brain/conversations.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "brain/brain.h"
#include "brain/test_util.h"

namespace ardun::brain {
namespace {

using namespace std::chrono_literals;
using testing::BrainTest;

class ConversationsTest : public BrainTest {
 protected:
  Conversation NewConv(std::string_view title) {
    // Without this step two conversations could share one `updated` value, and their order in the
    // list would be undefined.
    clock_.Advance(1ms);
    auto c = brain_->NewConversation(ctx_, title);
    EXPECT_TRUE(c) << c.error().message();
    // `EXPECT_TRUE` does not stop the test, so a failed call yields an empty record instead of
    // reading a missing value.
    return c.value_or(Conversation{});
  }
  ChatMessage Save(std::string_view conv, std::string_view role, std::string_view content,
                   const Json& meta = nullptr) {
    clock_.Advance(1ms);
    // The empty ID asks for a generated one.
    auto m = brain_->saveMessageAs(ctx_, "", conv, role, content, meta);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(ChatMessage{});
  }
  std::vector<std::string> Contents(std::string_view conv, int64_t limit = 100) {
    auto list = brain_->Messages(ctx_, conv, limit);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& m : list.value_or(std::vector<ChatMessage>{})) out.push_back(m.Content);
    return out;
  }
  std::string Title(std::string_view conv) {
    auto chat = brain_->ChatMessages(ctx_, conv);
    EXPECT_TRUE(chat);
    return chat ? chat->first.Title : "";
  }
};

TEST_F(ConversationsTest, IdsCarryPrefixTimeAndAStrictlyIncreasingSequence) {
  // An ID is the prefix, the clock's nanoseconds in hex, and a sequence number, joined by
  // underscores.
  std::string first = brain_->id("run");
  EXPECT_TRUE(RE2::FullMatch(first, R"(run_[0-9a-f]+_1)")) << first;
  char hex[32];
  // The clock has not been moved since the ID was made, so the same reading can be expected in it.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(clock_.UnixNanos()));
  EXPECT_EQ(first, std::string("run_") + hex + "_1");
  EXPECT_TRUE(brain_->id("msg").ends_with("_2"));
  EXPECT_TRUE(NewConv("x").ID.starts_with("c_"));
  // The sequence is shared by all prefixes: "run" took 1, "msg" 2 and the new conversation 3.
  EXPECT_TRUE(brain_->id("msg").ends_with("_4"));
}

TEST_F(ConversationsTest, TablesThatCannotBeMadeMakeNoBrain) {
  // With the database closed the tables cannot be created, so `New` must return an error rather
  // than a half-built object.
  db_->Close();
  router::Router r{reg_, cache_, lb_, ""};
  auto b = Brain::New(db_.get(), reg_, r, tools_.get(), nullptr, nullptr, {});
  EXPECT_FALSE(b);
}

TEST_F(ConversationsTest, EventsBeforeTheHookIsSetAreDropped) {
  brain_->Emit = nullptr;
  brain_->emit("brain:mood", "thinking");  // must not crash
  // These are the settings in force when nothing has been stored.
  EXPECT_EQ(brain_->Settings().Mode, "act");
  EXPECT_EQ(brain_->Settings().Style, "normal");
  EXPECT_TRUE(brain_->Settings().Router.allow_cloud);
}

TEST_F(ConversationsTest, ConversationsAreListedByLatestActivity) {
  auto empty = brain_->Conversations(ctx_, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Conversation a = NewConv("");
  Conversation b = NewConv("  ");
  EXPECT_EQ(a.Title, "New chat");
  // A title of blanks is not empty, so it is not replaced by "New chat".
  EXPECT_EQ(b.Title, "  ");
  EXPECT_EQ(a.Created, a.Updated);
  // "a" is the older conversation; a message from the assistant is enough to move it ahead of "b".
  Save(a.ID, "assistant", "later activity");

  // A limit of -1 returns the whole list.
  auto list = brain_->Conversations(ctx_, -1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a.ID);
  EXPECT_EQ((*list)[1].ID, b.ID);
  EXPECT_EQ(brain_->Conversations(ctx_, 1)->size(), 1u);
}

TEST_F(ConversationsTest, MessagesAreTheNewestOldestFirst) {
  Conversation c = NewConv("t");
  EXPECT_TRUE(Contents(c.ID).empty());
  ChatMessage one = Save(c.ID, "user", "one", Json{{"source", "chat"}, {"mode", "act"}});
  Save(c.ID, "assistant", "two");
  Save(c.ID, "user", "three");
  EXPECT_EQ(Contents(c.ID), (std::vector<std::string>{"one", "two", "three"}));
  // A limit keeps the newest message, not the first.
  EXPECT_EQ(Contents(c.ID, 1), std::vector<std::string>{"three"});
  // The metadata text keeps the order in which the keys were given.
  EXPECT_EQ(one.Meta, R"({"source":"chat","mode":"act"})");
  EXPECT_TRUE(one.ID.starts_with("msg_"));

  auto stored = brain_->Messages(ctx_, c.ID, 1000);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[0].Meta, one.Meta);
  EXPECT_EQ((*stored)[1].Meta, "");  // no metadata reads as empty text
  EXPECT_EQ((*stored)[0].TS, one.TS);

  auto chosen = brain_->saveMessageAs(ctx_, "msg_chosen", c.ID, "assistant", "r", nullptr);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->ID, "msg_chosen");
}

TEST_F(ConversationsTest, TruncateFromRemovesTheMessageAndEverythingAfter) {
  Conversation c = NewConv("t");
  Conversation other = NewConv("o");
  ChatMessage first = Save(c.ID, "user", "a");
  ChatMessage second = Save(c.ID, "assistant", "b");
  Save(c.ID, "user", "c");
  ChatMessage foreign = Save(other.ID, "user", "x");

  // The ID exists, but in another conversation, so it must not serve as a cutting point here.
  auto none = brain_->TruncateFrom(ctx_, c.ID, foreign.ID);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // Moves the clock away from the last save, so the check on `Updated` below can only pass if
  // truncating sets the time.
  clock_.Advance(5ms);
  auto two = brain_->TruncateFrom(ctx_, c.ID, second.ID);
  ASSERT_TRUE(two);
  // The named message goes as well: "b" and "c" make two.
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(Contents(c.ID), std::vector<std::string>{"a"});
  EXPECT_EQ(brain_->ChatMessages(ctx_, c.ID)->first.Updated, clock_.UnixMillis());

  auto all = brain_->TruncateFrom(ctx_, c.ID, first.ID);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
  EXPECT_TRUE(Contents(c.ID).empty());
  EXPECT_EQ(Contents(other.ID), std::vector<std::string>{"x"});
}

TEST_F(ConversationsTest, DeleteRemovesTheConversationWithItsMessagesOrNothing) {
  Conversation c = NewConv("t");
  Save(c.ID, "user", "a");
  Save(c.ID, "assistant", "b");
  // Deleting something that does not exist is not an error.
  EXPECT_TRUE(brain_->DeleteConversation(ctx_, "c_unknown"));

  // A failure after the messages went must put them back.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER keep BEFORE DELETE ON conversations "
                "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  EXPECT_FALSE(brain_->DeleteConversation(ctx_, c.ID));
  // The messages had already been deleted when the trigger stopped the second statement, so
  // finding both again shows that the transaction was rolled back.
  EXPECT_EQ(Contents(c.ID).size(), 2u);

  ASSERT_TRUE(db_->Exec("DROP TRIGGER keep"));
  ASSERT_TRUE(brain_->DeleteConversation(ctx_, c.ID));
  EXPECT_TRUE(Contents(c.ID).empty());
  auto gone = brain_->ChatMessages(ctx_, c.ID);
  ASSERT_FALSE(gone);
  // A deleted chat must give a not-found error, not an empty list.
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(ConversationsTest, TheFirstUserMessageRetitlesAPlaceholderOnly) {
  Conversation untitled = NewConv("Untitled");
  // An assistant message neither sets the title nor uses up the chance of the first user message.
  Save(untitled.ID, "assistant", "Greetings from the assistant");
  EXPECT_EQ(Title(untitled.ID), "Untitled");
  Save(untitled.ID, "user", "## Plan for **Monday**");
  EXPECT_EQ(Title(untitled.ID), "Plan for Monday");

  Conversation fresh = NewConv("");
  Save(fresh.ID, "user", "!!!");  // no title in it
  // This text would make a title, but it is the second user message, and only the first may set
  // one.
  Save(fresh.ID, "user", "Second question");
  EXPECT_EQ(Title(fresh.ID), "New chat");

  // "Voice chat" is not one of the placeholder titles, so it stays.
  Conversation voice = NewConv("Voice chat");
  Save(voice.ID, "user", "Turn on the lights");
  EXPECT_EQ(Title(voice.ID), "Voice chat");
}

TEST(TitleTest, TitlesFromText) {
  // The blanks near the cut are at indexes 38 and 47. The search starts at 46, so it takes 38 and
  // the title ends with "across".
  const std::string sentence =
      "Please help me plan a long trip across northern Europe next summer";  // 67 chars
  // With no blank to cut at, the first 47 characters are kept and the ellipsis follows.
  const std::string word(60, 'w');
  std::string word_title(47, 'w');
  word_title.append("…");
  // The input with "###" shows lines being passed over: two blank ones and a bare heading mark
  // vanish before "Hello there" is reached. The inputs with seven "#"s and four digits lie just
  // past the limits for a heading and an item number.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"## Plan for **Monday**", "Plan for Monday"},
      {"> - 1. item", "1. item"},
      {"!!!", ""},
      {"", ""},
      {"\r\n  \n   ### \n  Hello   there  \nsecond", "Hello there"},
      {"####### seven", "####### seven"},
      {"#tag line", "#tag line"},
      {"1) first ~~point~~ `code`", "first point code"},
      {"1234. big number", "1234. big number"},
      {"* __bold__ bullet", "bold bullet"},
      {"Grüße aus Köln", "Grüße aus Köln"},
      {sentence, "Please help me plan a long trip across…"},
      {word, word_title},
      {"Text with a dash right here — and then much more words follow after",
       "Text with a dash right here — and then much…"},
      {"Ends, with punctuation, cut; near the end: abcdefghijk lmnop",
       "Ends, with punctuation, cut; near the end…"},
  };
  for (const Case& c : cases) EXPECT_EQ(titleFromText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ardun::brain

namespace ardun::brain {
namespace {

TEST(StepTest, JSONKeepsTheOrderAndLeavesOutAnEmptyError) {
  Step s;
  s.Tool = "time.now";
  s.Args.Set("zone", "UTC");
  s.OK = true;
  s.Output = "12:00";
  // A warning leaves the report's `ok` true. The empty list of issues is written as null, not as
  // [].
  s.Report.Warn("tool returned no output");
  EXPECT_EQ(Json(s).dump(),
            R"({"tool":"time.now","args":{"zone":"UTC"},"ok":true,"output":"12:00",)"
            R"("report":{"ok":true,"issues":null,"warnings":["tool returned no output"]}})");
  // The key depends on the error text alone: `OK` is still true here, and "error" appears all the
  // same.
  s.Error = "boom";
  EXPECT_EQ(Json(s)["error"], "boom");
}

}  // namespace
}  // namespace ardun::brain

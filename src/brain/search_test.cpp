/*
 * Checks message search, snippets, file names and both export formats against exact texts. The
 * fixture pins the time zone and the clock, and Save moves the clock on by a minute per message,
 * so times in documents and file names can be written out in full. The search tests go through a
 * real database, while the snippet, slug and document tests call the helpers directly. The export
 * tests write below a temporary folder that TearDown removes.
 */
#include "brain/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brain/brain.h"
#include "brain/test_util.h"

namespace ardun::brain {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::BrainTest;

class SearchTest : public BrainTest {
 protected:
  void SetUp() override {
    // Export times are local; pin the zone so the texts are known.
    setenv("TZ", "UTC", 1);
    tzset();
    BrainTest::SetUp();
    // 2024-05-03 09:05:07 UTC
    clock_.Set(Clock::TimePoint(std::chrono::seconds(1714727107)));
  }
  void TearDown() override {
    // dir_ stays empty in tests that never call TempDir, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Conversation NewConv(std::string_view title) {
    auto c = brain_->NewConversation(ctx_, title);
    EXPECT_TRUE(c);
    return c.value_or(Conversation{});
  }
  void Save(std::string_view conv, std::string_view role, std::string_view content) {
    // Advances before saving, so the first message is stamped 09:06:07, one minute after the time
    // set in SetUp.
    clock_.Advance(60s);
    EXPECT_TRUE(brain_->saveMessageAs(ctx_, "", conv, role, content, nullptr));
  }
  std::vector<std::string> Snippets(std::string_view q, int64_t limit = 50) {
    auto hits = brain_->SearchMessages(ctx_, q, limit);
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::string> out;
    for (const auto& h : hits.value_or(std::vector<SearchHit>{})) out.push_back(h.Snippet);
    return out;
  }
  std::string TempDir() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brain-export-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Returns a subfolder that does not exist yet, so the export has to create it, while TearDown
    // removes the parent with everything in it.
    return dir_ + "/creations";
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(SearchTest, LikeWildcardsInTheQueryMatchLiterally) {
  Conversation c = NewConv("Prices");
  Save(c.ID, "user", "a discount of 50% today");
  Save(c.ID, "assistant", "about 500 people");
  Save(c.ID, "user", "axb");
  Save(c.ID, "user", "a_b");
  Save(c.ID, "user", R"(C:\path)");
  Save(c.ID, "user", "Cpath");

  // As a wildcard, "50%" would also find "about 500 people", and "a_b" on the next line would also
  // find "axb".
  EXPECT_EQ(Snippets("50%"), std::vector<std::string>{"a discount of 50% today"});
  EXPECT_EQ(Snippets("a_b"), std::vector<std::string>{"a_b"});
  EXPECT_EQ(Snippets(R"(:\p)"), std::vector<std::string>{R"(C:\path)"});
  // The query is trimmed and matched without regard to case, while the snippet keeps the case of
  // the content.
  EXPECT_EQ(Snippets("  DISCOUNT "), std::vector<std::string>{"a discount of 50% today"});
  EXPECT_TRUE(Snippets("   ").empty());

  auto hits = brain_->SearchMessages(ctx_, "500", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Conv, c.ID);
  EXPECT_EQ((*hits)[0].ConvTitle, "Prices");
  EXPECT_EQ((*hits)[0].Role, "assistant");
  EXPECT_GT((*hits)[0].TS, 0);
}

TEST_F(SearchTest, HitsAreNewestFirstWithinTheLimitAndOnlyOfKnownConversations) {
  Conversation c = NewConv("many");
  // Five more than the upper limit of 100, so the cap is what decides the count for a limit of
  // 500.
  for (int i = 0; i < 105; ++i) Save(c.ID, "user", "needle " + std::to_string(i));
  // This is the newest message, so it would lead the results below if messages without a
  // conversation row were not left out.
  Save("c_without_row", "user", "needle orphan");
  // A limit of 0 stands for the default of 20.
  EXPECT_EQ(Snippets("needle", 0).size(), 20u);
  EXPECT_EQ(Snippets("needle", 500).size(), 100u);
  EXPECT_EQ(Snippets("needle", 3),
            (std::vector<std::string>{"needle 104", "needle 103", "needle 102"}));
  EXPECT_EQ(brain_->SearchConversations(ctx_, "needle")->size(), 40u);
}

TEST_F(SearchTest, TheChatPageSearchNeedsTwoToTwoHundredCharacters) {
  Conversation c = NewConv("t");
  Save(c.ID, "user", "é and more");
  // After trimming, "é" is two bytes but one character; a check by bytes would let it through.
  auto one = brain_->SearchConversations(ctx_, " é ");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
  // 200 is the last length accepted: it gives a result without hits, while 201 gives an error.
  EXPECT_FALSE(brain_->SearchConversations(ctx_, std::string(201, 'q')));
  EXPECT_TRUE(brain_->SearchConversations(ctx_, std::string(200, 'q')));
  EXPECT_EQ(brain_->SearchConversations(ctx_, "é a")->size(), 1u);
}

TEST(SnippetTest, ShowsTheMatchWithItsSurroundings) {
  const std::string tail(100, 'z');
  struct Case {
    std::string content, query;
    int64_t radius;
    std::string want;
  } cases[] = {
      {"match at the start " + tail, "match", 5, "match at t…"},
      {"short", "or", 55, "short"},
      {"aaaa  bbbb\n\tNEEDLE cccc dddd", "needle", 3, "…bb NEEDLE cc…"},
      {"Ünïcode ÄÖÜ text here", "äöü", 2, "…e ÄÖÜ t…"},
      {"no such thing here at all", "zzz", 4, "no such…"},
      {"two  blanks", "o  b", 50, "two blanks"},
      {"   ", "x", 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snippetAround(c.content, c.query, c.radius), c.want) << c.content;
  }
}

TEST(ExportNameTest, SlugsAndFileNames) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    std::string title, slug;
  } cases[] = {
      {"Héllo, World!", "h-llo-world"},
      {"", ""},
      {"!!! ???", ""},
      {"../../etc/passwd", "etc-passwd"},
      {"Tab\tand\nnewline/slash\\back", "tab-and-newline-slash-back"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugTitle(c.title), c.slug) << c.title;

  const std::time_t t = 1714727107;  // 2024-05-03 09:05:07 UTC
  EXPECT_EQ(exportFileName("!!!", "md", t), "chat-20240503-090507.md");
  // The slug would be 41 characters; the cut to 40 leaves a dash at the end, which must go too.
  EXPECT_EQ(exportFileName(std::string(39, 'a') + " b", "json", t),
            std::string(39, 'a') + "-20240503-090507.json");
  EXPECT_EQ(exportTime(0), "unknown");
  EXPECT_EQ(exportTime(1714727107000), "3 May 2024, 09:05");
}

TEST_F(SearchTest, MarkdownAndJSONDocuments) {
  // The extra blanks in the title are collapsed in the Markdown heading but must come through
  // unchanged in the JSON.
  Conversation c{"c_1", "  My   chat ", 1714727107000, 1714727107000};
  std::vector<ChatMessage> msgs = {
      {"m1", "c_1", "user", "  Hello?  ", 1714727167000, R"({"mode":"act"})"},
      {"m2", "c_1", "assistant", "Hi there.", 0, ""},
  };
  EXPECT_EQ(ExportMarkdown(c, msgs),
            "# My chat\n\n- Started: 3 May 2024, 09:05\n- Messages: 2\n\n---\n"
            "\n## You · 3 May 2024, 09:06\n\nHello?\n"
            "\n## Ardun · unknown\n\nHi there.\n");
  EXPECT_EQ(ExportMarkdown(Conversation{"c_2", " ", 0, 0}, {}),
            "# Untitled chat\n\n- Started: unknown\n- Messages: 0\n\n---\n");

  auto json = ExportJSON(c, msgs);
  ASSERT_TRUE(json);
  // Compared as a whole string, so key order and indentation are part of what is checked.
  EXPECT_EQ(*json, R"({
  "version": 1,
  "conversation": {
    "id": "c_1",
    "title": "  My   chat ",
    "created": 1714727107000,
    "updated": 1714727107000
  },
  "messages": [
    {
      "id": "m1",
      "role": "user",
      "content": "  Hello?  ",
      "ts": 1714727167000
    },
    {
      "id": "m2",
      "role": "assistant",
      "content": "Hi there.",
      "ts": 0
    }
  ]
})");
  // Without messages the list must be an empty array, not null or left out.
  EXPECT_NE(ExportJSON(c, {})->find(R"("messages": [])"), std::string::npos);
}

TEST_F(SearchTest, ExportWritesAPrivateFileInsideTheCreationsFolder) {
  std::string dir = TempDir();
  // The title tries to climb out of the folder. Its leading dots, slashes and "É" are dropped,
  // "/..\" becomes one dash and the control character at the end disappears, which leaves
  // "vil-name".
  Conversation c = NewConv("../../Évil/..\\name\x01");
  Save(c.ID, "user", "hello");

  auto md = brain_->ExportConversation(ctx_, c.ID, "", dir);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(fs::path(*md).parent_path(), fs::path(dir));
  EXPECT_EQ(fs::path(*md).filename(), "vil-name-20240503-090607.md");
  EXPECT_NE(Read(*md).find("## You · 3 May 2024, 09:06\n\nhello\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(md->c_str(), &st), 0);
  // The file can be read and written by its owner alone, and the new folder is just as closed to
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The format is trimmed and lower-cased before it is compared.
  auto json = brain_->ExportConversation(ctx_, c.ID, " JSON ", dir);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_TRUE(json->ends_with(".json"));
  EXPECT_EQ(Json::parse(Read(*json))["messages"][0]["content"], "hello");

  auto audit = db_->RecentAudit(10);
  ASSERT_TRUE(audit);
  ASSERT_FALSE(audit->empty());
  // The latest entry comes first, so this is the JSON export and not the Markdown one before it.
  EXPECT_EQ((*audit)[0].actor, "user");
  EXPECT_EQ((*audit)[0].action, "chat");
  EXPECT_EQ((*audit)[0].detail, "export");
  EXPECT_EQ((*audit)[0].outcome, c.ID + " as json");
}

TEST_F(SearchTest, ExportRefusals) {
  std::string dir = TempDir();
  Conversation c = NewConv("t");
  auto txt = brain_->ExportConversation(ctx_, c.ID, "txt", dir);
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().message(), "format must be md or json");
  auto gone = brain_->ExportConversation(ctx_, "c_missing", "md", dir);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "that conversation no longer exists");
  // An id with a path in it is refused by validation, before any conversation is looked up.
  EXPECT_FALSE(brain_->ExportConversation(ctx_, "../x", "md", dir));
  // None of the refused exports may leave a file behind; the folder may be missing or empty.
  EXPECT_FALSE(fs::exists(dir) && !fs::is_empty(dir));
}

}  // namespace
}  // namespace ardun::brain

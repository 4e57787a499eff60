/*
 * Runs the notes store against an in-memory database and a fake clock, so no test touches a disk
 * or real time. The fixture opens the database, creates the table and then builds the store on
 * both. The tests go through its Add and Titles helpers or call the store directly, and read
 * results back through List, whose newest-first order they rely on.
 */
#include "tools/notes.h"

#include <gtest/gtest.h>

#include "store/db.h"

namespace ardun::tools {
namespace {

using namespace std::chrono_literals;

// Member order matters: notes_ is given a pointer to the database and a reference to the clock,
// and members are destroyed in reverse, so it goes first and clock_ outlives both.
class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(CreateNotesTable(*db_));
    notes_ = std::make_unique<Notes>(db_.get(), clock_);
  }
  // On failure this records the error and returns a blank Note, so the test runs on instead of
  // reading a missing value.
  Note Add(std::string_view title, std::string_view body) {
    clock_.Advance(1ms);  // distinct update times keep the order defined
    auto n = notes_->Add(ctx_, title, body);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(Note{});
  }
  std::vector<std::string> Titles(std::string_view query, int limit = 50) {
    auto list = notes_->List(ctx_, query, limit);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& n : list.value_or(std::vector<Note>{})) out.push_back(n.title);
    return out;
  }

  Context ctx_ = Context::Background();
  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Notes> notes_;
};

TEST_F(NotesTest, AddTrimsAndDerivesTheTitleFromTheBody) {
  Note n = Add("  Shopping \n", "\t milk\n\n  and   bread  ");
  EXPECT_TRUE(n.id.starts_with("n_"));
  EXPECT_EQ(n.title, "Shopping");
  EXPECT_EQ(n.body, "milk\n\n  and   bread");
  EXPECT_EQ(n.created, clock_.UnixMillis());
  EXPECT_EQ(n.updated, n.created);

  EXPECT_EQ(Add("", "  first line\n   second    line ").title, "first line second line");
  std::string letters(60, 'x');
  // 60 letters are cut to the first 48, and the ellipsis comes on top of that limit.
  EXPECT_EQ(Add(" ", letters).title, std::string(48, 'x') + "…");

  auto empty = notes_->Add(ctx_, "", "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "invalid_title");
  EXPECT_FALSE(notes_->Add(ctx_, std::string(201, 't'), ""));
  EXPECT_FALSE(notes_->Add(ctx_, "t", std::string(100'001, 'b')));
  EXPECT_FALSE(notes_->Add(ctx_, "bad \xff utf8", ""));

  auto stored = notes_->List(ctx_, "", 200);
  ASSERT_TRUE(stored);
  // Three adds succeeded; the four refused ones must have left no row. Index 2 is the oldest,
  // "Shopping".
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[2].body, n.body);
  Json want = {{"id", n.id}, {"title", "Shopping"}, {"body", n.body}, {"created", n.created},
               {"updated", n.updated}};
  EXPECT_EQ(Json((*stored)[2]), want);
}

TEST_F(NotesTest, SearchMatchesLiterallyIgnoringAsciiCase) {
  Add("rate", "growth of 50% this year");
  Add("other", "only 500 here");
  Add("snake", "name a_b");
  Add("x", "name axb");
  Add("slash", "path C:\\dir");
  Add("Mixed", "CamelCase Words");
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // The wildcard cases have decoys: an unescaped "50%" would also find "only 500 here", and "a_b"
  // would also find "axb".
  const Case cases[] = {
      {"50%", {"rate"}},
      {"a_b", {"snake"}},
      {"\\d", {"slash"}},
      {"camelcase", {"Mixed"}},
      {"  MIXED ", {"Mixed"}},
      {"%", {"rate"}},
      {"_", {"snake"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Titles(c.query), c.want) << c.query;
  EXPECT_EQ(Titles("", 2), (std::vector<std::string>{"Mixed", "slash"}));  // newest first
}

TEST_F(NotesTest, UpdateAndDelete) {
  Note a = Add("a", "one");
  Add("b", "two");
  // Moves the update of the older note past the creation time of "b", so it must rise to the top.
  clock_.Advance(1s);
  ASSERT_TRUE(notes_->Update(ctx_, a.id, " A ", " changed "));
  auto list = notes_->List(ctx_, "", 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a.id);  // most recently updated first
  EXPECT_EQ((*list)[0].title, " A ");
  EXPECT_EQ((*list)[0].body, " changed ");
  EXPECT_EQ((*list)[0].updated, clock_.UnixMillis());
  EXPECT_EQ((*list)[0].created, a.created);

  EXPECT_FALSE(notes_->Update(ctx_, a.id, "", "x"));
  EXPECT_TRUE(notes_->Update(ctx_, "n_missing", "t", "b"));

  ASSERT_TRUE(notes_->Delete(ctx_, a.id));
  auto again = notes_->Delete(ctx_, a.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "note not found");
  EXPECT_EQ(Titles(""), (std::vector<std::string>{"b"}));
}

TEST(EscapeLikeTest, EscapesTheThreeSpecialCharacters) {
  EXPECT_EQ(EscapeLike(R"(a\b%c_d)"), R"(a\\b\%c\_d)");
  EXPECT_EQ(EscapeLike("plain"), "plain");
}

}  // namespace
}  // namespace ardun::tools

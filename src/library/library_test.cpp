/*
 * Checks the document library through its public calls, with a new in-memory database and a fake
 * clock for each fixture test. Documents go in through a helper that moves the clock on, and the
 * tests then read back listings, search hits, history rows and export text. The error cases
 * compare messages as well as failure, and the size and length cases sit right at the limit and
 * one past it. Import is run on the library's own export, on documents built by hand, and against
 * a database trigger that makes one insert fail.
 */
#include "library/library.h"

#include <gtest/gtest.h>

#include <sstream>

#include "store/db.h"

namespace ardun::library {
namespace {

class LibraryTest : public ::testing::Test {
 protected:
  // The Library keeps references to the database and the clock, so the database is opened first
  // and both are fixture members that last as long as the test.
  void SetUp() override {
    db_ = std::move(*store::DB::Open(":memory:", clock_));
    lib_ = std::move(*Library::New(*db_, clock_));
  }
  // Moves the clock one second before each insert, so that documents differ in their times and
  // newest-first order is definite. The empty source and actor exercise the defaults. A failed
  // insert is recorded with ADD_FAILURE, since the ASSERT macros cannot be used in a function that
  // returns a value, and the caller then gets an empty Doc.
  Doc add(std::string_view title, std::string_view content, std::vector<std::string> tags = {}) {
    clock_.Advance(std::chrono::seconds(1));
    auto d = lib_->Add(ctx_, title, content, tags, "", "");
    if (!d) {
      ADD_FAILURE() << d.error().message();
      return {};
    }
    return *d;
  }
  // The count of a successful import, -1 (and a failure) when it fails.
  int importCount(Library& lib, const std::string& text) {
    std::istringstream in(text);
    // Starts at -1, a value no import can report, so an Import that never set it would show up in
    // the comparison.
    int added = -1;
    Status st = lib.Import(ctx_, in, &added);
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return -1;
    }
    return added;
  }
  std::vector<std::string> titles(const std::vector<Doc>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.title);
    return out;
  }

  // Members are destroyed in reverse order, so the Library goes first, then the database, and the
  // clock last. Reordering these fields would leave the Library or the database with a dangling
  // reference during teardown.
  FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Library> lib_;
};

TEST(CleanTags, TrimsLowersDropsAndCaps) {
  std::vector<std::string> in = {"  Work ", "work", "", std::string(41, 'x'), "   "};
  std::vector<std::string> want = {"work"};
  // "work" takes the first of the 20 places and t0 to t18 fill the other 19, so T19 to T24 must be
  // dropped by the cap.
  for (int i = 0; i < 25; ++i) {
    in.push_back("T" + std::to_string(i));
    if (want.size() < 20) want.push_back("t" + std::to_string(i));
  }
  EXPECT_EQ(cleanTags(in), want);
  // Forty bytes is the longest tag kept, against the 41 dropped above. The accented letters show
  // that lower-casing reaches beyond ASCII.
  EXPECT_EQ(cleanTags({std::string(40, 'y'), "\u00c9T\u00c9"}),
            (std::vector<std::string>{std::string(40, 'y'), "\u00e9t\u00e9"}));
  EXPECT_TRUE(cleanTags({}).empty());
}

// SetUp has already run New on this database, so this second call meets existing tables and must
// still succeed.
TEST_F(LibraryTest, NewIsIdempotent) { EXPECT_TRUE(Library::New(*db_, clock_)); }

TEST_F(LibraryTest, AddValidatesAndDefaults) {
  Doc d = add("  Plan  ", "body", {"A", "a"});
  EXPECT_EQ(d.title, "Plan");
  EXPECT_EQ(d.source, "manual");
  EXPECT_EQ(d.tags, std::vector<std::string>{"a"});
  EXPECT_TRUE(d.id.starts_with("doc_"));
  EXPECT_EQ(d.created, clock_.UnixMillis());

  // Spaces alone count as no title, because the length is judged after trimming. 300 characters
  // pass and 301 fail, and empty content is accepted.
  EXPECT_FALSE(lib_->Add(ctx_, "   ", "x", {}, "", ""));
  EXPECT_FALSE(lib_->Add(ctx_, std::string(301, 'a'), "x", {}, "", ""));
  EXPECT_TRUE(lib_->Add(ctx_, std::string(300, 'a'), "", {}, "", ""));

  EXPECT_TRUE(lib_->Add(ctx_, "max", std::string(kMaxContentBytes, 'a'), {}, "", ""));
  auto big = lib_->Add(ctx_, "big", std::string(kMaxContentBytes + 1, 'a'), {}, "", "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "document too large (max 4 MB)");
}

TEST_F(LibraryTest, GetDeleteAndMissingDocuments) {
  Doc d = add("t", "c");
  auto got = lib_->Get(ctx_, d.id, "user");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "c");
  EXPECT_TRUE(lib_->Delete(ctx_, d.id, "user"));
  // All three calls on a deleted id must give the same message and also be recognised by
  // IsNotFound.
  for (auto err : {lib_->Get(ctx_, d.id, "user").error(), lib_->Delete(ctx_, d.id, "user").error(),
                   lib_->Update(ctx_, d.id, "", "x", std::nullopt, "user").error()}) {
    EXPECT_EQ(err.message(), "document not found");
    EXPECT_TRUE(IsNotFound(err));
  }
  // The history outlives the document.
  auto h = lib_->HistoryOf(ctx_, d.id, 10);
  ASSERT_TRUE(h);
  std::vector<std::string> actions;
  for (const auto& a : *h) actions.push_back(a.action + "/" + a.actor);
  // Exactly three rows although up to 10 were asked for: the failed calls in the loop above left
  // no trace. The clock does not move between create, read and delete, so the order must hold
  // without its help.
  EXPECT_EQ(actions, (std::vector<std::string>{"delete/user", "read/user", "create/user"}));
}

TEST_F(LibraryTest, UpdateKeepsOrReplacesFields) {
  Doc d = add("Title", "old", {"x"});
  clock_.Advance(std::chrono::seconds(5));
  // An empty title and an absent tag list mean "keep", but empty content is a real value and
  // replaces "old".
  auto u = lib_->Update(ctx_, d.id, "", "", std::nullopt, "user");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->title, "Title");
  EXPECT_EQ(u->content, "");
  EXPECT_EQ(u->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(u->created, d.created);
  EXPECT_EQ(u->updated, clock_.UnixMillis());
  EXPECT_EQ(u->source, "manual");

  // An empty tag list, unlike an absent one, clears the tags.
  u = lib_->Update(ctx_, d.id, "   ", "new", std::vector<std::string>{}, "ardun");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->title, "   ");  // stored as given
  EXPECT_TRUE(u->tags.empty());

  // One Update leaves three rows, newest first: the re-read, the write under the caller's actor,
  // and the first read. Both reads are logged as "system".
  auto h = *lib_->HistoryOf(ctx_, d.id, 3);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].action + "/" + h[0].actor, "read/system");
  EXPECT_EQ(h[1].action + "/" + h[1].actor, "update/ardun");
  EXPECT_EQ(h[2].action + "/" + h[2].actor, "read/system");

  auto big = lib_->Update(ctx_, d.id, "", std::string(kMaxContentBytes + 1, 'a'), std::nullopt, "");
  EXPECT_FALSE(big);
}

TEST_F(LibraryTest, ListOrdersFiltersWholeTagsAndCountsCharacters) {
  add("first", std::string(200, 'a'), {"work"});
  // Ten two-byte letters in UTF-8, so the size is 10 when counted in characters and 20 when
  // counted in bytes.
  add("second", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", {"workshop"});
  Doc third = add("third", "x", {"Wo\"rk", "home"});

  auto all = *lib_->List(ctx_, "", 0, 0);
  EXPECT_EQ(titles(all), (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(all[2].snippet, std::string(160, 'a'));
  EXPECT_EQ(all[2].size, 200);
  EXPECT_TRUE(all[2].content.empty());
  EXPECT_EQ(all[1].size, 10);                               // characters in listings
  EXPECT_EQ(lib_->Get(ctx_, all[1].id, "user")->size, 20);  // bytes when read whole

  // A filter in capitals finds the lower-cased tag, and "second" stays out because "workshop"
  // merely begins with the word.
  EXPECT_EQ(titles(*lib_->List(ctx_, "WORK", 300, 0)), (std::vector<std::string>{"first"}));
  EXPECT_EQ(titles(*lib_->List(ctx_, "wo\"rk", 300, 0)), (std::vector<std::string>{"first"}));
  // Offset 1 skips "third", the newest, and limit 1 stops after "second".
  EXPECT_EQ(titles(*lib_->List(ctx_, "", 1, 1)), (std::vector<std::string>{"second"}));
  EXPECT_EQ(lib_->Count(ctx_), 3);
  EXPECT_EQ(third.tags, (std::vector<std::string>{"wo\"rk", "home"}));
}

TEST_F(LibraryTest, SearchRanksTitleFirstWithSnippets) {
  add("Gardening notes", "Roses need sun and water every week in summer.");
  add("Weekly plan", "Water the garden. Also call the plumber about the tomatoes.");
  add("Tomatoes", "A short page.");
  add("Unrelated", "Nothing to see here.");

  auto hits = lib_->Search(ctx_, "tomatoes", 50);
  ASSERT_TRUE(hits);
  EXPECT_EQ(titles(*hits), (std::vector<std::string>{"Tomatoes", "Weekly plan"}));
  EXPECT_NE((*hits)[1].snippet.find("[tomatoes]"), std::string::npos) << (*hits)[1].snippet;
  EXPECT_TRUE((*hits)[1].content.empty());

  // Diacritics fold, tags are searched too.
  add("Caf\u00e9 visit", "espresso", {"travel"});
  EXPECT_EQ(titles(*lib_->Search(ctx_, "cafe", 10)), (std::vector<std::string>{"Caf\u00e9 visit"}));
  // "travel" stands in no title or content, so this hit can come from the tags alone.
  EXPECT_EQ(titles(*lib_->Search(ctx_, "travel", 10)),
            (std::vector<std::string>{"Caf\u00e9 visit"}));

  // A query without terms lists the newest documents with their openings.
  auto listed = *lib_->Search(ctx_, "?! ...", 2);
  EXPECT_EQ(titles(listed), (std::vector<std::string>{"Caf\u00e9 visit", "Unrelated"}));
  EXPECT_EQ(listed[1].snippet, "Nothing to see here.");

  // FTS syntax in the query is only ever words.
  EXPECT_TRUE(lib_->Search(ctx_, "\"water\" OR NEAR( * ) title:x", 10));
}

TEST_F(LibraryTest, HistoryBounds) {
  Doc d = add("t", "c");
  for (int i = 0; i < 120; ++i) lib_->Log(ctx_, d.id, "read", "");
  // The create row and 120 logged reads make 121 rows. A count out of range falls back to 100 and
  // is not clamped: 5000 would otherwise return all 121.
  for (int n : {0, 5000, -1}) EXPECT_EQ(lib_->HistoryOf(ctx_, d.id, n)->size(), 100u) << n;
  EXPECT_EQ(lib_->HistoryOf(ctx_, d.id, 1000)->size(), 121u);
  EXPECT_EQ((*lib_->HistoryOf(ctx_, d.id, 1))[0].actor, "user");
}

TEST_F(LibraryTest, ExportImportRoundTrip) {
  Doc a = add("Alpha <&>", "text with \u2028 and \"quotes\"", {"one", "two"});
  Doc b = add("Empty", "");
  std::ostringstream out;
  ASSERT_EQ(*lib_->Export(ctx_, out), 2);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("{\n \"docs\": [\n  {\n   \"id\": \"" + a.id + "\",\n"));
  EXPECT_TRUE(text.ends_with("\n ],\n \"format\": \"ardun.library.v1\"\n}\n"));
  EXPECT_NE(text.find("\"title\": \"Alpha \\u003c\\u0026\\u003e\""), std::string::npos);
  EXPECT_NE(text.find("\\u2028"), std::string::npos);
  EXPECT_NE(
      text.find("   \"tags\": [\n    \"one\",\n    \"two\"\n   ],\n   \"source\": \"manual\",\n"
                "   \"size\": "),
      std::string::npos);
  // The empty document has no content key and an empty tag array.
  EXPECT_NE(text.find("\"title\": \"Empty\",\n   \"tags\": [],"), std::string::npos);
  EXPECT_EQ(text.find("snippet"), std::string::npos);

  // A second, empty database is needed because the first already holds these ids and would add
  // nothing.
  auto db2 = std::move(*store::DB::Open(":memory:", clock_));
  auto lib2 = std::move(*Library::New(*db2, clock_));
  ASSERT_EQ(importCount(*lib2, text), 2);
  auto got = *lib2->Get(ctx_, a.id, "user");
  EXPECT_EQ(got.title, a.title);
  EXPECT_EQ(got.content, a.content);
  EXPECT_EQ(got.tags, a.tags);
  EXPECT_EQ(got.created, a.created);
  // Both times survive the round trip, while the source is rewritten to "import".
  EXPECT_EQ(got.updated, a.updated);
  EXPECT_EQ(got.source, "import");
  EXPECT_EQ(lib2->HistoryOf(ctx_, b.id, 5)->front().action, "import");
  EXPECT_EQ(titles(*lib2->Search(ctx_, "alpha", 5)), (std::vector<std::string>{a.title}));

  // The same text again adds nothing, since both ids are now present, and this is still a success.
  EXPECT_EQ(importCount(*lib2, text), 0);
}

TEST_F(LibraryTest, ImportSkipsInvalidDocumentsAndRefusesOtherFiles) {
  Json file = {
      {"format", "ardun.library.v1"},
      {"docs",
       Json::array({
           {{"id", "bad/id"}, {"title", "x"}},
           {{"id", "bad id"}, {"title", "x"}},
           {{"id", "ok-1"}, {"title", "  "}, {"tags", {" Mixed ", "mixed"}}},
           {{"id", "no-title"}, {"title", ""}},
           {{"id", "big"}, {"title", "b"}, {"content", std::string(kMaxContentBytes + 1, 'a')}},
       })},
  };
  // Of the five documents only "ok-1" goes in; the others are skipped without ending the import.
  // Its blank title is kept as given, where Add would refuse it, and a missing creation time
  // becomes 0.
  ASSERT_EQ(importCount(*lib_, file.dump()), 1);
  auto ok = *lib_->Get(ctx_, "ok-1", "user");
  EXPECT_EQ(ok.title, "  ");
  EXPECT_EQ(ok.tags, std::vector<std::string>{"mixed"});
  EXPECT_EQ(ok.created, 0);

  // These inputs fail as a whole. An id of the wrong type is a JSON error that ends the import,
  // whereas a badly formed string id is just skipped. Some cases are known by message and some by
  // code, so the check searches both joined together.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"format":"ardun.library.v2","docs":[]})", "not a Ardun library export"},
      {R"([1,2])", "json_invalid"},
      {R"({"format":"ardun.library.v1","docs":[{"id":5}]})", "json_invalid"},
      {"{\"format\":", "json_invalid"},
  };
  for (const auto& [text, want] : refused) {
    std::istringstream s(text);
    int added = -1;
    auto r = lib_->Import(ctx_, s, &added);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(added, 0);
    EXPECT_NE((r.error().message() + r.error().code()).find(want), std::string::npos)
        << r.error().message();
  }

  // Nine MiB is refused as a payload, before any per-document rule, while the file above with one
  // content just over 4 MiB was read and only that document skipped.
  std::string huge = R"({"format":"ardun.library.v1","docs":[{"id":"a","title":")" +
                     std::string(9 * 1024 * 1024, 'a') + "\"}]}";
  std::istringstream s(huge);
  int added = -1;
  auto r = lib_->Import(ctx_, s, &added);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("payload too large"), std::string::npos);
}

// A failed insert ends the import, and the answer still counts what went in
// before it: those documents stay.
TEST_F(LibraryTest, ImportThatFailsMidwayCountsWhatWentIn) {
  // Refuses a single id and lets the others through, so the failure falls on the third of four
  // documents. "three" must then be missing, which shows that the import stops there.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON docs WHEN NEW.id = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
  Json file = {{"format", "ardun.library.v1"},
               {"docs", Json::array({{{"id", "one"}, {"title", "One"}},
                                     {{"id", "two"}, {"title", "Two"}},
                                     {{"id", "boom"}, {"title", "Boom"}},
                                     {{"id", "three"}, {"title", "Three"}}})}};
  std::istringstream in(file.dump());
  int added = -1;
  Status st = lib_->Import(ctx_, in, &added);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("disk is full"), std::string::npos) << st.error().message();
  EXPECT_EQ(added, 2);
  EXPECT_TRUE(lib_->Get(ctx_, "two", "user"));
  EXPECT_FALSE(lib_->Get(ctx_, "three", "user"));
}

}  // namespace
}  // namespace ardun::library

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/api.h"
#include "app/api_test_util.h"
#include "app/app_test_util.h"
#include "rpc/method_table.h"

namespace ardun::app {
namespace {

using ::testing::HasSubstr;

// Answers every dialog with the path the test chose ("" is a cancel).
struct PickDialogs final : Dialogs {
  std::string path;
  // One "title|pattern" entry for each open or save dialog. It lets a test check the wording, and
  // also that no dialog was opened at all.
  std::vector<std::string> asked;
  Result<std::string> ChooseFile(std::string_view title, std::string_view pattern) override {
    asked.push_back(std::string(title) + "|" + std::string(pattern));
    return path;
  }
  Result<std::string> ChooseFolder(std::string_view) override { return path; }
  Result<std::string> SaveFile(std::string_view title, std::string_view name) override {
    asked.push_back(std::string(title) + "|" + std::string(name));
    return path;
  }
};

class LibraryAPITest : public APIFixture {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    MakeAPI(TestOptions());
    app_->SetDialogs(&dialogs_);
  }
  void TearDown() override {
    // The app holds a bare pointer to dialogs_, a member of this class, so it must let go before
    // the fixture is torn down.
    app_->SetDialogs(nullptr);
    APIFixture::TearDown();
  }
  std::string File(std::string_view name, std::string_view bytes) {
    std::string p = root_ + "/" + std::string(name);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is used.
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // Runs a tool as a chat would, but with no approver, so these tools must work without one.
  tools::Outcome Tool(std::string_view name, Json args) {
    return app_->Tools->Execute(Context::Background(), name, tools::Args(std::move(args)),
                                {.mode = "act", .source = "chat"});
  }

  PickDialogs dialogs_;
};

TEST_F(LibraryAPITest, EveryMethodRefusesWhileLocked) {
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  // A real, readable file, so the lock is the only reason the import can fail.
  dialogs_.path = File("a.txt", "text");
  const std::pair<const char*, Json> calls[] = {
      {"LibList", {""}},
      {"LibSearch", {"x"}},
      {"LibGet", {"doc_1"}},
      {"LibSave", {"", "t", "c", nullptr}},
      {"LibDelete", {"doc_1"}},
      {"LibHistory", {"doc_1"}},
      {"LibImportFile", Json::array()},
      {"LibExport", Json::array()},
      {"LibImport", Json::array()},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(Call(name, args).error, "Ardun is locked: enter your PIN") << name;
  }
  // No dialog was opened, which shows that the lock is checked before the user is asked for a
  // path.
  EXPECT_TRUE(dialogs_.asked.empty());
  EXPECT_EQ(app_->Lib->Count(Context::Background()), 0);
}

TEST_F(LibraryAPITest, SaveAddsOrUpdatesAndLogsTheUser) {
  // The input is untidy on purpose: the title is trimmed, and "Work" and "work" are lower-cased
  // and merged into one tag.
  auto added = Call("LibSave", {"", "  Notes ", "first text", {"Work", "work"}});
  ASSERT_EQ(added.error, "");
  const std::string id = added.result["id"];
  EXPECT_EQ(added.result["title"], "Notes");
  EXPECT_EQ(added.result["source"], "manual");
  EXPECT_EQ(added.result["tags"], Json::array({"work"}));

  // Null tags keep the old ones; the content is always replaced.
  auto updated = Call("LibSave", {id, "", "second text", nullptr});
  ASSERT_EQ(updated.error, "");
  // The update passed an empty title, which keeps the old one.
  EXPECT_EQ(updated.result["title"], "Notes");
  EXPECT_EQ(updated.result["tags"], Json::array({"work"}));
  EXPECT_EQ(updated.result["content"], "second text");
  // An empty array is not the same as null: it clears the tags. This call also empties the
  // content, which matters for LibGet further down.
  EXPECT_EQ(Call("LibSave", {id, "", "", Json::array()}).result["tags"], Json::array());

  EXPECT_EQ(Call("LibSave", {"doc_missing", "t", "c", nullptr}).error, "document not found");
  // A blank title is refused for a new document, since there is no older title to fall back on.
  // Only the presence of an error is checked, not its text.
  EXPECT_EQ(Call("LibSave", {"", "   ", "c", nullptr}).error.empty(), false);

  auto listed = Call("LibList", {""}).result;
  // Still one document, so neither of the failed saves above added anything.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(Call("Dashboard").result["docs"], 1);
  EXPECT_FALSE(listed[0].contains("content"));
  EXPECT_EQ(Call("LibSearch", {"notes"}).result[0]["id"], id);
  EXPECT_FALSE(Call("LibGet", {id}).result.contains("content"));  // emptied above

  auto history = Call("LibHistory", {id}).result;
  // History runs from newest to oldest: the read just made by LibGet comes first and the creation
  // last.
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[0]["action"], "read");
  EXPECT_EQ(history[0]["actor"], "user");
  EXPECT_EQ(history.back()["action"], "create");
  EXPECT_EQ(history.back()["actor"], "user");

  EXPECT_EQ(Call("LibDelete", {id}).error, "");
  EXPECT_EQ(Call("LibDelete", {id}).error, "document not found");
  // The history outlives the document and ends with its deletion.
  EXPECT_EQ(Call("LibHistory", {id}).result[0]["action"], "delete");
}

TEST_F(LibraryAPITest, ImportFileChecksSizeAndEncoding) {
  // Sizes sit on both sides of the limit. "big.md" is one byte over; "max.md" is 4194302 letters
  // plus a two-byte character, exactly 4194304, and is accepted. The lone byte e9 in "latin1.txt"
  // is not valid UTF-8. "README" has no extension and so gets no tag.
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
    Json tags;
  } cases[] = {
      {"big.md", std::string(4 * 1024 * 1024 + 1, 'a'), "file too large (max 4 MB)", nullptr},
      {"latin1.txt", "caf\xe9", "only UTF-8 text files are supported", nullptr},
      {"max.md", std::string(4 * 1024 * 1024 - 2, 'a') + "\u00e9", "", Json::array({"md"})},
      {"README", "plain", "", Json::array()},
  };
  for (const auto& c : cases) {
    dialogs_.path = File(c.name, c.bytes);
    auto r = Call("LibImportFile");
    EXPECT_EQ(r.error, c.error) << c.name;
    // A refused file returns no document to look at.
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.result["title"], c.name);
    EXPECT_EQ(r.result["source"], "file");
    EXPECT_EQ(r.result["tags"], c.tags);
    // The size is counted in bytes, so the accented character in "max.md" counts as two.
    EXPECT_EQ(r.result["size"], static_cast<int64_t>(c.bytes.size()));
  }
  // Only the two accepted files were stored.
  EXPECT_EQ(app_->Lib->Count(Context::Background()), 2);
  EXPECT_EQ(dialogs_.asked.front(),
            "Add a text file to the Library|*.txt;*.md;*.csv;*.json;*.log;*.html;*.xml;*.yaml;"
            "*.yml;*.go;*.py;*.js;*.ts");

  dialogs_.path = root_ + "/missing.txt";
  // The message must name the path, so the user can tell which file could not be found.
  EXPECT_THAT(Call("LibImportFile").error, HasSubstr("missing.txt"));
  dialogs_.path = "";
  auto cancelled = Call("LibImportFile");
  EXPECT_EQ(cancelled.error, "");
  // An empty id with no error is how a cancel looks to the caller.
  EXPECT_EQ(cancelled.result["id"], "");
  EXPECT_EQ(app_->Lib->Count(Context::Background()), 2);
}

TEST_F(LibraryAPITest, ExportThenImportThroughFiles) {
  ASSERT_EQ(Call("LibSave", {"", "One", "alpha", {"x"}}).error, "");
  ASSERT_EQ(Call("LibSave", {"", "Two", "", nullptr}).error, "");

  dialogs_.path = "";
  // A cancelled export or import gives an empty message and leaves the Library alone.
  EXPECT_EQ(Call("LibExport").result, "");
  EXPECT_EQ(Call("LibImport").result, "");

  dialogs_.path = root_ + "/out/ardun-library.json";
  auto exported = Call("LibExport");
  EXPECT_EQ(exported.error, "");
  EXPECT_EQ(exported.result, "Exported 2 documents");
  EXPECT_EQ(dialogs_.asked.back(), "Export Library|ardun-library.json");

  // The same documents again: every id exists, nothing is added.
  auto again = Call("LibImport");
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.result, "Imported 0 documents");
  EXPECT_EQ(dialogs_.asked.back(), "Import Library|*.json");

  // Into an empty library, from the file written above.
  for (const auto& d : Call("LibList", {""}).result) {
    // Deleting by id frees the ids, so the same export file can add both documents again below.
    ASSERT_EQ(Call("LibDelete", Json::array({d["id"]})).error, "");
  }
  auto imported = Call("LibImport");
  EXPECT_EQ(imported.error, "");
  EXPECT_EQ(imported.result, "Imported 2 documents");
  // Only "One" was tagged "x", so finding it shows that tags survive the round trip. Its source
  // changes from "manual" to "import".
  auto docs = Call("LibList", {"x"}).result;
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["source"], "import");

  // Well-formed JSON with an empty document list, so only the wrong format name can cause the
  // refusal.
  dialogs_.path = File("other.json", R"({"format":"something.else","docs":[]})");
  EXPECT_EQ(Call("LibImport").error, "not a Ardun library export");

  // A save dialog pointing at a relative name fails the write, after counting.
  dialogs_.path = "relative.json";
  auto failed = Call("LibExport");
  // The count and the error come back together, because the export itself succeeded and only the
  // write failed.
  EXPECT_EQ(failed.result, "Exported 2 documents");
  EXPECT_NE(failed.error, "");
}

TEST_F(LibraryAPITest, AssistantTools) {
  // The tool takes tags as one comma-separated string. The blank piece is dropped and the repeat
  // merged, leaving "travel" and "europe", as the search output below shows.
  auto added = Tool("library.add", {{"title", "  Trip plan "},
                                    {"content", "Visit Lisbon in May"},
                                    {"tags", " Travel, ,travel,Europe"}});
  ASSERT_FALSE(added.failed()) << added.error->message();
  EXPECT_EQ(added.result.output, "Saved \"Trip plan\" to the Library");

  // With the trip plan there are now eight documents that mention Lisbon, so a result of five
  // cannot come from a lack of matches.
  for (int i = 0; i < 7; ++i) {
    ASSERT_FALSE(
        Tool("library.add", {{"title", "Lisbon " + std::to_string(i)}, {"content", "x"}}).failed());
  }
  // Zero, a negative number and nine all end up as five results, while the string "2" is read as a
  // number and honoured.
  for (Json limit : {Json(0), Json(-3), Json(9), Json("2")}) {
    auto found = Tool("library.search", {{"query", "lisbon"}, {"limit", limit}});
    ASSERT_FALSE(found.failed());
    EXPECT_EQ(found.result.data.size(), limit == Json("2") ? 2u : 5u) << limit;
  }
  auto one = Tool("library.search", {{"query", "may"}});
  ASSERT_FALSE(one.failed());
  const std::string id = one.result.data[0]["id"];
  // The matched word is put in brackets with its original capital, although the query was in lower
  // case.
  EXPECT_EQ(one.result.output,
            "- Trip plan (id " + id + ", tags: travel, europe): Visit Lisbon in [May]\n");
  // Finding nothing is a success with a message, whereas a blank query is an error.
  EXPECT_EQ(Tool("library.search", {{"query", "zebra"}}).result.output, "No documents matched.");
  EXPECT_TRUE(Tool("library.search", {{"query", "   "}}).failed());

  auto read = Tool("library.read", {{"id", id}});
  ASSERT_FALSE(read.failed());
  EXPECT_EQ(read.result.output, "# Trip plan\nVisit Lisbon in May");
  // A limit of 1 returns the newest entry, which must name the assistant as the reader and not the
  // user.
  EXPECT_EQ(app_->Lib->HistoryOf(Context::Background(), id, 1)->front().actor, "ardun");

  // The content is 19999 + 2 + 1 = 20002 bytes, with the two-byte character lying across byte
  // 20000.
  auto big =
      app_->Lib->Add(Context::Background(), "Big", std::string(19999, 'a') + "\u00e9b", {}, "", "");
  ASSERT_TRUE(big);
  auto cut = Tool("library.read", {{"id", big->id}});
  ASSERT_FALSE(cut.failed());
  // 20000 bytes would end inside the two-byte character: the cut backs off.
  EXPECT_EQ(cut.result.output, "# Big\n" + std::string(19999, 'a') + "\n…(truncated)");
  EXPECT_EQ(Tool("library.read", {{"id", "doc_none"}}).error->message(), "document not found");
}

}  // namespace
}  // namespace ardun::app

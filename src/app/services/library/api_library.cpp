// The bound methods of the Library page.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/api.h"
#include "base/utf8.h"
#include "store/files.h"

namespace ardun::app {
namespace {

constexpr int64_t kMaxLibraryFile = 4 * 1024 * 1024;
// Only narrows what the dialog shows. A file's type is not checked afterwards, just its size and
// encoding.
constexpr std::string_view kTextFilter =
    "*.txt;*.md;*.csv;*.json;*.log;*.html;*.xml;*.yaml;*.yml;*.go;*.py;*.js;*.ts";

// Reads errno, so call it straight after the step that failed.
Error fileError(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// At most `limit` + 1 bytes of the file, so a file that grows after its size
// was read still cannot be taken whole past the limit.
Result<std::string> readCapped(const std::string& path, int64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fileError("open", path);
  // Reserves the full limit plus one byte up front, then shrinks to what was read: a 10-byte file
  // ends as a 10-byte string.
  std::string bytes(static_cast<size_t>(limit) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets the stream's fail bit, which is normal for a file below the limit,
  // so only bad() counts as an error.
  if (in.bad()) return fileError("read", path);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace

Result<std::vector<library::Doc>> API::LibList(const std::string& tag) {
  TRY(app_.guard());
  return app_.Lib->List(ctx(), tag, 300, 0);
}

Result<std::vector<library::Doc>> API::LibSearch(const std::string& query) {
  TRY(app_.guard());
  return app_.Lib->Search(ctx(), query, 50);
}

Result<library::Doc> API::LibGet(const std::string& id) {
  TRY(app_.guard());
  // "user" is the actor that the document's history records for this read. The assistant's tool is
  // logged under another name.
  return app_.Lib->Get(ctx(), id, "user");
}

Result<library::Doc> API::LibSave(const std::string& id, const std::string& title,
                                  const std::string& content,
                                  const std::optional<std::vector<std::string>>& tags) {
  TRY(app_.guard());
  // An empty id means a new document. On an update, absent tags are passed on as absent, which
  // keeps the old ones; a new document gets an empty list instead.
  if (!id.empty()) return app_.Lib->Update(ctx(), id, title, content, tags, "user");
  return app_.Lib->Add(ctx(), title, content, tags.value_or(std::vector<std::string>{}), "manual",
                       "user");
}

Status API::LibDelete(const std::string& id) {
  TRY(app_.guard());
  return app_.Lib->Delete(ctx(), id, "user");
}

Result<std::vector<library::Access>> API::LibHistory(const std::string& id) {
  TRY(app_.guard());
  return app_.Lib->HistoryOf(ctx(), id, 200);
}

Result<library::Doc> API::LibImportFile() {
  TRY(app_.guard());
  std::string path = TRY(openPath("Add a text file to the Library", kTextFilter));
  // A cancelled dialog is not an error. The caller recognises it by the empty id of the document
  // returned.
  if (path.empty()) return library::Doc{};
  std::error_code ec;
  // The error_code form reports a missing file as an error where the plain form would throw.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Error("stat " + path + ": " + ec.message());
  if (size > static_cast<uintmax_t>(kMaxLibraryFile)) return Error("file too large (max 4 MB)");
  std::string content = TRY(readCapped(path, kMaxLibraryFile));
  // Catches a file that grew after the first check. readCapped then returns 4194305 bytes, one
  // over the limit, while exactly 4194304 still pass.
  if (static_cast<int64_t>(content.size()) > kMaxLibraryFile) {
    return Error("file too large (max 4 MB)");
  }
  // Comes after the size check, so a read cut off in the middle of a character is reported as too
  // large, not as bad UTF-8.
  if (!utf8::Valid(content)) return Error("only UTF-8 text files are supported");
  std::filesystem::path p(path);
  std::string ext = p.extension().string();
  // Drops the dot, so "a.md" is tagged "md". A name without an extension passes an empty tag,
  // which the Library does not keep.
  if (!ext.empty()) ext.erase(0, 1);
  return app_.Lib->Add(ctx(), p.filename().string(), content, {ext}, "file", "user");
}

rpc::WithError<std::string> API::LibExport() {
  if (auto st = app_.guard(); !st) return {"", st.error()};
  auto path = savePath("Export Library", "ardun-library.json");
  if (!path) return {"", path.error()};
  if (path->empty()) return {};
  // The export is collected in memory first, so one that fails midway never touches the chosen
  // file.
  std::ostringstream out;
  auto count = app_.Lib->Export(ctx(), out);
  if (!count) return {"", count.error()};
  // The message is set before the write, so a failed write returns the count together with the
  // error.
  rpc::WithError<std::string> r{"Exported " + std::to_string(*count) + " documents", {}};
  if (auto st = store::WriteToDisk(*path, out.str()); !st) r.error = st.error();
  return r;
}

rpc::WithError<std::string> API::LibImport() {
  if (auto st = app_.guard(); !st) return {"", st.error()};
  auto path = openPath("Import Library", "*.json");
  if (!path) return {"", path.error()};
  if (path->empty()) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {"", fileError("open", *path)};
  // Starts at zero, so the message has a valid count even if Import fails before adding anything.
  int added = 0;
  Status st = app_.Lib->Import(ctx(), in, &added);
  std::string said = "Imported " + std::to_string(added) + " documents";
  if (!st) return {said, st.error()};
  return {said, {}};
}

void RegisterLibraryAPI(rpc::Methods<API>& t) {
  t.Add("LibList", &API::LibList, kRefusedLocked)
      .Add("LibSearch", &API::LibSearch, kRefusedLocked)
      .Add("LibGet", &API::LibGet, kRefusedLocked)
      .Add("LibSave", &API::LibSave, kRefusedLocked)
      .Add("LibDelete", &API::LibDelete, kRefusedLocked)
      .Add("LibHistory", &API::LibHistory, kRefusedLocked)
      .Add("LibImportFile", &API::LibImportFile, kRefusedLocked)
      .Add("LibExport", &API::LibExport, kRefusedLocked)
      .Add("LibImport", &API::LibImport, kRefusedLocked);
}

}  // namespace ardun::app

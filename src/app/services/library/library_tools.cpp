/*
 * Lets the assistant search, read and add library documents. Each handler takes its arguments from
 * `Args`, calls the library with the caller's `Context` and turns the result into text for the
 * model; a library error is handed back unchanged. `RegisterLibraryTools` wraps each handler in a
 * `Tool` that holds a pointer to the library.
 */
#include "app/services/library/library_tools.h"

#include "base/text.h"
#include "base/utf8.h"
#include "security/redact.h"

namespace ardun::app {
namespace {

constexpr size_t kReadLimit = 20000;  // bytes of content the model sees at once

// The search snippet on one line, at most 400 code points.
std::string snippetLine(std::string_view snippet) {
  // `-1` becomes the largest `size_t`, so the limit that counts is the one below: a longer snippet
  // keeps 399 code points, and the ellipsis makes 400.
  std::string s = text::OneLine(snippet, static_cast<size_t>(-1));
  if (utf8::RuneCount(s) > 400) s = std::string(utf8::CutRunes(s, 399)) + "…";
  return s;
}

tools::Outcome search(library::Library& lib, const Context& ctx, const tools::Args& args) {
  std::string query(text::TrimSpace(args.Str("query")));
  if (auto st = security::ValidateLength("query", query, 1, 300); !st) return st.error();
  int64_t limit = args.Int("limit", 5);
  // An out-of-range limit falls back to 5 instead of the nearest bound: 0 gives 5, not 1.
  if (limit < 1 || limit > 5) limit = 5;
  auto docs = lib.Search(ctx, query, static_cast<int>(limit));
  if (!docs) return docs.error();
  if (docs->empty()) return tools::Done("No documents matched.", Json::array());
  std::string out;
  for (const auto& d : *docs) {
    // A hit reads like `- Title (id 7, tags: a, b): snippet`; without tags that part is left out.
    out += "- " + d.title + " (id " + d.id;
    if (!d.tags.empty()) out += ", tags: " + text::Join(d.tags, ", ");
    out += "): " + snippetLine(d.snippet) + "\n";
  }
  return tools::Done(std::move(out), Json(*docs));
}

tools::Outcome read(library::Library& lib, const Context& ctx, const tools::Args& args) {
  auto d = lib.Get(ctx, args.Str("id"), "ardun");
  if (!d) return d.error();
  std::string content = d->content;
  // The limit counts bytes of content; the title and the marker come on top of it.
  if (content.size() > kReadLimit) {
    content = std::string(utf8::CutBytes(content, kReadLimit)) + "\n…(truncated)";
  }
  return tools::Done("# " + d->title + "\n" + content);
}

tools::Outcome add(library::Library& lib, const Context& ctx, const tools::Args& args) {
  auto d = lib.Add(ctx, args.Str("title"), args.Str("content"), text::Split(args.Str("tags"), ","),
                   "ardun", "ardun");
  if (!d) return d.error();
  return tools::Done("Saved \"" + d->title + "\" to the Library");
}

}  // namespace

void RegisterLibraryTools(tools::Registry& tools, library::Library& lib) {
  library::Library* l = &lib;
  using Body = tools::Outcome (*)(library::Library&, const Context&, const tools::Args&);
  auto reg = [&](std::string name, std::string description,
                 std::map<std::string, std::string> params, Body body) {
    tools::Tool t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.risk = "low";
    t.params = std::move(params);
    t.category = "library";
    // The handler runs after this function has returned, so it copies both pointers instead of
    // capturing by reference as `reg` does.
    t.handler = [l, body](const Context& ctx, const tools::Args& a) { return body(*l, ctx, a); };
    // Every tool has a name and a handler, so registration cannot be refused.
    (void)tools.Register(std::move(t));
  };
  reg("library.search",
      "Search the user's document library. Cite the document titles (and ids) you relied on.",
      {{"query", "words to look for"}, {"limit", "max documents (default 5)"}}, &search);
  reg("library.read", "Read a library document by id.", {{"id", "document id"}}, &read);
  reg("library.add", "Save a document to the library.",
      {{"title", "title"}, {"content", "text"}, {"tags", "comma-separated tags"}}, &add);
}

}  // namespace ardun::app

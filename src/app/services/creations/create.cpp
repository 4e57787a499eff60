// The creation studio inside the core: the provider keys handed to the
// generation clients, the three generators that make and keep pictures,
// videos and documents, the assistant's create tools, and the App's view of
// the creations folder.
#include <chrono>
#include <string>

#include "app/app.h"
#include "app/services/creations/creations.h"
#include "base/text.h"
#include "media/docx.h"
#include "media/markdown.h"
#include "media/pdf.h"
#include "store/files.h"
#include "studio/generate.h"

namespace ardun::app {
namespace {

// The only document formats, with their media types.
struct DocFormat {
  // Views of string literals, so they stay valid after makeDocument returns.
  std::string_view name, mime;
};
// The names are in lower case because makeDocument compares them with a lowered format; the
// matching name also becomes the file extension.
constexpr DocFormat kFormats[] = {
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pdf", "application/pdf"},
    {"md", "text/markdown"},
    {"html", "text/html"},
};

// The demand for one # title matters to the code: FirstHeading takes the document's title from it
// when the user gave none.
constexpr std::string_view kWriterInstruction =
    "You write complete, well-structured documents in GitHub Markdown: one # title, ## sections, "
    "short paragraphs, bullet lists and tables only as plain lists. Output only the document, no "
    "preamble.";

// Longest document request, in bytes.
constexpr size_t kMaxDocPrompt = 20000;

// The Markdown of a model's reply: trimmed, then without a leading
// "```markdown" fence and a trailing "```" fence.
std::string DocumentMarkdown(std::string_view reply) {
  // Trimming comes first so that fences are found at the very ends. The text left between them is
  // not trimmed again: "```markdown\n# A\n```" gives "\n# A\n".
  std::string_view md = text::TrimSpace(reply);
  // 11 is the length of the fence with its language word: 3 backticks and 8 letters.
  if (md.starts_with("```markdown")) md.remove_prefix(11);
  if (md.ends_with("```")) md.remove_suffix(3);
  return std::string(md);
}

// The text after "# " of the first line that begins with "# ", trimmed.
std::string FirstHeading(std::string_view md) {
  // Looks at one line at a time. "## Part" and "#Part" do not match, since the second character
  // must be a blank. A heading with no text gives "", the same answer as no heading, so the caller
  // falls back to the request.
  while (!md.empty()) {
    size_t nl = md.find('\n');
    std::string_view line = md.substr(0, nl);
    if (line.starts_with("# ")) return std::string(text::TrimSpace(line.substr(2)));
    // The last line has no newline. Without this break, `nl + 1` would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    md.remove_prefix(nl + 1);
  }
  return "";
}

// The keys of a generation that keeps its result: downloads land in the
// creations folder itself, so keeping one is a rename.
studio::Keys DownloadKeys(App& app) {
  studio::Keys k = app.mediaKeys();
  // If the folder cannot be made, TempDir stays as mediaKeys left it and the generation still goes
  // ahead.
  if (store::MakeDirs(app.creationsDir(), 0700)) k.TempDir = app.creationsDir();
  return k;
}

}  // namespace

// ---- The creations folder over the data folder.

std::string App::creationsDir() const { return DataDir + "/creations"; }

// The `app::` prefix is needed here and below: inside the class the plain name would find the
// member, not the free function that does the work.
std::vector<Creation> App::loadCreations() const { return app::loadCreations(creationsDir()); }

Status App::saveCreations(const std::vector<Creation>& list) const {
  return app::saveCreations(creationsDir(), list);
}

Result<Creation> App::store(std::string_view kind, std::string_view title, std::string_view prompt,
                            std::string_view mime, std::string_view ext, std::string_view model,
                            CreationContent content) {
  // The event is sent by the callback handed to storeCreation, so the three generators share one
  // announcement and send none themselves.
  return storeCreation(creationsDir(), clock_, kind, title, prompt, mime, ext, model,
                       std::move(content), [this](const Creation& c) { Emit("create:done", c); });
}

Result<std::pair<std::string, Creation>> App::creationPath(std::string_view id) const {
  return app::creationPath(creationsDir(), id);
}

Status App::removeCreation(std::string_view id) { return app::removeCreation(creationsDir(), id); }

// ---- Generators.

studio::Keys App::mediaKeys() {
  // The lookups capture `this`, so the returned keys must not outlive the App. They read the
  // provider when called, not when the keys are built.
  studio::Keys k;
  k.Key = [this](std::string_view id) {
    std::shared_ptr<providers::Provider> p = Reg->Get(id);
    // An unknown, unconfigured or disabled provider and one with an empty key all give the same
    // default answer, which CreateCapabilities reads as not connected.
    if (!p || !p->Configured()) return studio::ProviderKey{};
    providers::Config c = p->Config();
    if (!c.Enabled || c.APIKey.empty()) return studio::ProviderKey{};
    return studio::ProviderKey{c.APIKey, c.BaseURL, true};
  };
  k.Models = [this](const Context& ctx,
                    std::string_view id) -> ardun::Result<std::vector<std::string>> {
    // A list already held by Repair saves a request. An empty one is not taken as an answer: the
    // provider is then asked, for at most 15 seconds.
    if (Repair) {
      std::vector<std::string> cached = Repair->provStatus(id).models;
      if (!cached.empty()) return cached;
    }
    std::shared_ptr<providers::Provider> p = Reg->Get(id);
    if (!p) return Error("unknown");
    return p->ListModels(ctx.WithTimeout(std::chrono::seconds(15)));
  };
  k.GeminiBase = opts_.media.gemini;
  k.Wait = opts_.media.wait;
  return k;
}

Result<Creation> App::makeImage(const Context& ctx, std::string_view provider,
                                std::string_view prompt, std::string_view size) {
  studio::Media m = TRY(studio::Image(ctx, DownloadKeys(*this), provider, prompt, size));
  // Set before extFor is called, because the file extension is derived from the media type.
  if (m.MediaType.empty()) m.MediaType = "image/png";
  const std::string ext = extFor(m.MediaType);
  // Only Bytes and File are moved from; MediaType and Model are separate members, so the order in
  // which the arguments are evaluated does not matter.
  return store("image", titleFrom(prompt), prompt, m.MediaType, ext, m.Model,
               CreationContent{std::move(m.Bytes), std::move(m.File)});
}

Result<Creation> App::makeVideo(const Context& ctx, std::string_view prompt,
                                std::string_view aspect) {
  studio::Media m = TRY(studio::Video(ctx, DownloadKeys(*this), prompt, aspect));
  const std::string ext = extFor(m.MediaType);
  return store("video", titleFrom(prompt), prompt, m.MediaType, ext, m.Model,
               CreationContent{std::move(m.Bytes), std::move(m.File)});
}

Result<Creation> App::makeDocument(const Context& ctx, std::string_view prompt,
                                   std::string_view format, std::string_view title) {
  // Spellings are levelled in steps: " .PDF" is trimmed to ".PDF", loses its dot and becomes
  // "pdf". The two aliases are compared after lowering, so "Word" becomes "docx".
  std::string_view f = text::TrimSpace(format);
  if (f.starts_with('.')) f.remove_prefix(1);
  std::string fmt = text::AsciiLower(f);
  if (fmt == "word") fmt = "docx";
  if (fmt == "markdown") fmt = "md";
  const DocFormat* kind = nullptr;
  for (const DocFormat& d : kFormats) {
    if (d.name == fmt) kind = &d;
  }
  // Refused before the model is asked, so a wrong format costs no completion.
  if (kind == nullptr) return Error("format must be docx, pdf, md or html");

  const std::string p(text::TrimSpace(prompt));
  // Measured after trimming, so surrounding blanks do not count: 20000 bytes pass and 20001 are
  // refused.
  if (p.empty() || p.size() > kMaxDocPrompt) {
    return Error("describe the document (up to 20,000 characters)");
  }
  const std::string reply = TRY(Brain->Complete(ctx, kWriterInstruction, p));
  const std::string md = DocumentMarkdown(reply);

  // The title is the user's own, else the first heading, else one made from the request.
  std::string t(text::TrimSpace(title));
  if (t.empty()) t = FirstHeading(md);
  if (t.empty()) t = titleFrom(p);

  std::string bytes;
  if (fmt == "pdf") {
    bytes = media::ToPDF(t, md);
  } else if (fmt == "docx") {
    // The one conversion here that can fail. Its error returns before the library is touched, so
    // neither copy is kept.
    bytes = TRY(media::ToDOCX(t, md, clock_));
  } else if (fmt == "html") {
    bytes = media::ToHTML(t, md);
  } else {
    bytes = md;
  }
  // The library keeps the Markdown whatever the format; a failure there does
  // not cost the user the document.
  if (Lib) (void)Lib->Add(ctx, t, md, {"document", "created"}, "create", "ardun");
  // The model is left empty for documents, and the empty file path means the content comes from
  // the bytes.
  return store("document", t, p, kind->mime, "." + fmt, "", CreationContent{std::move(bytes), ""});
}

// The handlers capture `this`, so the App must outlive the registered tools. They call the
// generators directly, so anything added to the page's create methods does not reach the
// assistant's tools.
void App::registerCreateTools() {
  auto describe = [](std::string what) {
    // `what` is copied into the inner function, which lives on in the tool after this method has
    // returned.
    return [what](const tools::Args& a) {
      std::string s = what;
      // The text "Write a " doubles as the mark of the document tool; changing it there means
      // changing it here. With the format "pdf" and the prompt "a plan" the summary reads "Write a
      // pdf document: a plan".
      if (what == "Write a ") s += a.Str("format") + " document: ";
      return tools::Description{s + titleFrom(a.Str("prompt")), "create"};
    };
  };
  tools::Tool image;
  image.name = "create.image";
  image.description =
      "Generate a picture from a description using the user's image model (OpenAI, Gemini or "
      "OpenRouter). Saved to Create.";
  image.risk = "medium";
  image.category = "create";
  image.params = {{"prompt", "detailed description"}, {"size", "square|portrait|landscape"}};
  image.describe = describe("Generate an image: ");
  image.handler = [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
    // The empty provider leaves the choice to the studio.
    auto c = makeImage(ctx, "", a.Str("prompt"), a.Str("size"));
    if (!c) return c.error();
    return tools::Done("Image saved as " + text::Quote(c->file) + " in Create (model " + c->model + ").");
  };

  tools::Tool video;
  video.name = "create.video";
  video.description =
      "Generate a short video clip from a description (Google Gemini Omni). Takes a minute or two. "
      "Saved to Create.";
  video.risk = "medium";
  video.category = "create";
  video.params = {{"prompt", "what happens in the video"}, {"aspect", "16:9|9:16"}};
  video.describe = describe("Generate a video: ");
  video.handler = [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
    auto c = makeVideo(ctx, a.Str("prompt"), a.Str("aspect"));
    if (!c) return c.error();
    return tools::Done("Video saved as " + text::Quote(c->file) + " in Create.");
  };

  tools::Tool doc;
  doc.name = "create.document";
  doc.description =
      "Write a document (report, letter, CV, plan…) and save it as Word, PDF, Markdown or HTML in "
      "Create and the Library.";
  doc.risk = "low";
  doc.category = "create";
  doc.params = {{"prompt", "what the document should contain"},
                {"format", "docx|pdf|md|html"},
                {"title", "optional title"}};
  doc.describe = describe("Write a ");
  doc.handler = [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
    std::string format = a.Str("format");
    // makeDocument refuses an empty format, so the tool's default has to be filled in here.
    if (text::TrimSpace(format).empty()) format = "docx";
    auto c = makeDocument(ctx, a.Str("prompt"), format, a.Str("title"));
    if (!c) return c.error();
    return tools::Done("Document " + text::Quote(c->title) + " saved as " + c->file + " in Create.");
  };

  for (tools::Tool* t : {&image, &video, &doc}) {
    // Copied before the tool is moved away, because the audit row below needs it. One failed
    // registration does not stop the others.
    const std::string name = t->name;
    if (Status st = Tools->Register(std::move(*t)); !st) {
      DB->Audit("app", "tool-register", name, "failed: " + st.error().message());
    }
  }
}

}  // namespace ardun::app

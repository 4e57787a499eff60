// The facade's creation-studio methods: capabilities, the three create calls,
// the gallery listing and preview, opening and deleting creations.
#include <algorithm>
#include <chrono>
#include <fstream>

#include "app/api.h"
#include "app/services/creations/creations.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "store/files.h"

namespace ardun::app {
namespace {

// Pictures and videos above this size are not sent to the page.
constexpr int64_t kMaxPreview = 60 << 20;
// The longest document text a preview shows, in bytes.
constexpr size_t kMaxDocPreview = 200000;

// At most `limit` bytes of the file; a read error is returned.
Result<std::string> ReadHead(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return Error("cannot read " + path);
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace

void to_json(Json& j, const CreateCaps& c) {
  j = Json{
      {"image", c.image}, {"video", c.video}, {"documents", c.documents}, {"writer", c.writer}};
  // An empty list is written as [], never null.
  if (c.image.empty()) j["image"] = Json::array();
}

CreateCaps API::CreateCapabilities() {
  CreateCaps caps;
  studio::Keys keys = app_.mediaKeys();
  for (const char* id : {"openai", "google", "openrouter"}) {
    if (keys.Key(id).ok) caps.image.emplace_back(id);
  }
  caps.video = keys.Key("google").ok;
  caps.documents = {"docx", "pdf", "md", "html"};
  // The offline learner cannot write documents (the brain refuses it for a
  // completion), so only a real model counts as a writer.
  router::Route r = app_.Router.Pick("write", false, app_.brainSettings().Router);
  caps.writer = !r.Provider.empty() && r.Provider != router::kOfflineID;
  return caps;
}

Result<Creation> API::CreateImage(const std::string& prompt, const std::string& provider,
                                  const std::string& size) {
  TRY(app_.guard());
  TRY(app_.sendRL.Check("create"));
  Context c = ctx().WithTimeout(std::chrono::seconds(180));
  app_.DB->Audit("user", "create.image", titleFrom(prompt), "start");
  return app_.makeImage(c, provider, prompt, size);
}

Result<Creation> API::CreateVideo(const std::string& prompt, const std::string& aspect) {
  TRY(app_.guard());
  TRY(app_.sendRL.Check("create"));
  Context c = ctx().WithTimeout(std::chrono::seconds(720));
  app_.DB->Audit("user", "create.video", titleFrom(prompt), "start");
  return app_.makeVideo(c, prompt, aspect);
}

Result<Creation> API::CreateDocument(const std::string& prompt, const std::string& format,
                                     const std::string& title) {
  TRY(app_.guard());
  TRY(app_.sendRL.Check("create"));
  Context c = ctx().WithTimeout(std::chrono::seconds(300));
  app_.DB->Audit("user", "create.document", titleFrom(prompt), "start");
  return app_.makeDocument(c, prompt, format, title);
}

std::vector<Creation> API::Creations() {
  if (!app_.guard()) return {};
  std::vector<Creation> list = app_.loadCreations();
  std::vector<std::pair<int64_t, size_t>> order;
  for (size_t i = 0; i < list.size(); ++i) order.emplace_back(createdNanos(list[i].created), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Creation> out;
  out.reserve(list.size());
  for (const auto& [t, i] : order) out.push_back(std::move(list[i]));
  return out;
}

Result<std::string> API::CreationPreview(const std::string& id) {
  TRY(app_.guard());
  auto [path, c] = TRY(app_.creationPath(id));
  if (c.kind == "document") {
    if (c.mime != "text/markdown" && c.mime != "text/html") return std::string();
    std::string head = TRY(ReadHead(path, kMaxDocPreview));
    return std::string(utf8::CutBytes(head, kMaxDocPreview));
  }
  if (c.size > kMaxPreview) return Error("too large to preview — use Open");
  // The recorded size is only a hint; never read more than the cap.
  std::string bytes = TRY(ReadHead(path, kMaxPreview + 1));
  if (bytes.size() > static_cast<size_t>(kMaxPreview)) {
    return Error("too large to preview — use Open");
  }
  return "data:" + c.mime + ";base64," + encoding::Base64Encode(bytes);
}

Status API::OpenCreation(const std::string& id) {
  TRY(app_.guard());
  auto found = TRY(app_.creationPath(id));
  return app_.options().open_url(found.first);
}

Status API::OpenCreationsFolder() {
  TRY(app_.guard());
  (void)store::MakeDirs(app_.creationsDir(), 0700);
  return app_.options().open_url(app_.creationsDir());
}

Status API::DeleteCreation(const std::string& id) {
  TRY(app_.guard());
  return app_.removeCreation(id);
}

void RegisterCreateAPI(rpc::Methods<API>& t) {
  t.Add("CreateCapabilities", &API::CreateCapabilities, kRefusedLocked)
      .Add("CreateImage", &API::CreateImage, kRefusedLocked)
      .Add("CreateVideo", &API::CreateVideo, kRefusedLocked)
      .Add("CreateDocument", &API::CreateDocument, kRefusedLocked)
      .Add("Creations", &API::Creations, kRefusedLocked)
      .Add("CreationPreview", &API::CreationPreview, kRefusedLocked)
      .Add("OpenCreation", &API::OpenCreation, kRefusedLocked)
      .Add("OpenCreationsFolder", &API::OpenCreationsFolder, kRefusedLocked)
      .Add("DeleteCreation", &API::DeleteCreation, kRefusedLocked);
}

}  // namespace ardun::app

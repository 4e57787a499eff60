// webview_probe: opens one window with the program's embedded pages, as the
// desktop program will, and prints "ready <realtime ns>" when the start page
// has loaded its first script. Used by bench/window_start.sh and as the
// second process in the package's tests. With --bare it shows instead one
// small still page of its own (a heading and the reporting module): the floor
// that bench/idle.sh holds the program's idle cost against.
//
//   webview_probe [--bare] [--id INSTANCE-ID] [--profile DIR] [ARG...]
//
// Exit codes: 0 after the window closed or after handing over to the running
// instance of INSTANCE-ID, 1 when the window cannot run.
#include <time.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "webview/webview.h"

namespace {

using ardun::Error;
using ardun::Result;
using namespace ardun::webview;

// The embedded pages plus one module that reports to the probe: the start
// page gets a script element for it (inline script would be refused).
class ReportingFS final : public AssetFS {
 public:
  explicit ReportingFS(std::shared_ptr<const AssetFS> base) : base_(std::move(base)) {}
  Result<Asset> Open(std::string_view name) const override {
    if (name == "__probe.js") return Asset{kScript, MimeType(name), nullptr};
    auto a = base_->Open(name);
    if (!a || name != "index.html") return a;
    auto page = std::make_shared<std::string>(a->data);
    std::string tag = "<script type=\"module\" src=\"__probe.js\"></script>";
    size_t at = page->rfind("</body>");
    page->insert(at == std::string::npos ? page->size() : at, tag);
    return Asset{*page, a->mime, page};
  }

 private:
  static constexpr std::string_view kScript = "API.Ready();\n";
  std::shared_ptr<const AssetFS> base_;
};

// One still page and nothing else.
class BareFS final : public AssetFS {
 public:
  Result<Asset> Open(std::string_view name) const override {
    if (name != "index.html") return Error("no such file: " + std::string(name));
    return Asset{kPage, MimeType(name), nullptr};
  }

 private:
  static constexpr std::string_view kPage =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Ardun AI</title>"
      "</head><body><h1>Ardun AI</h1><p>A page that does nothing.</p></body></html>";
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.title = "Ardun AI";
  o.width = 1440;
  o.height = 900;
  o.min_width = 1080;
  o.min_height = 680;
  o.background = {237, 231, 250, 255};
  o.methods = {"Ready"};
  bool bare = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--bare")
      bare = true;
    else if (a == "--id" && i + 1 < argc)
      o.instance_id = argv[++i];
    else if (a == "--profile" && i + 1 < argc)
      o.profile_dir = argv[++i];
    else
      o.args.emplace_back(a);
  }
  o.assets = bare ? std::shared_ptr<const AssetFS>(std::make_shared<ReportingFS>(
                        std::make_shared<BareFS>()))
                  : std::make_shared<ReportingFS>(DistFS());
  o.dispatch = [](const std::string& method, const std::string&, Reply reply) {
    if (method == "Ready") {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      std::printf("ready %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
      std::fflush(stdout);
    }
    reply(std::string("null"));
  };
  o.on_second_launch = [](Window& w, const SecondLaunch&) { w.Present(); };
  Window window(std::move(o));
  auto end = window.Run();
  if (!end) {
    std::fprintf(stderr, "webview_probe: %s\n", end.error().message().c_str());
    return 1;
  }
  return 0;
}

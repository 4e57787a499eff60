#include "cmd/ardununinstall/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/text.h"
#include "platform/cursor.h"
#include "platform/datadir.h"

namespace ardun::uninstall {
namespace {

namespace fs = std::filesystem;

// Removes `path` (a file, a link or a folder with everything in it; links are
// removed, never followed). A missing path is no failure.
Status removePath(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return Ok();
}

// True when `folder` may be removed as the program folder: never "/", the
// home folder or a folder that holds the home or the data folder.
bool removableProgramFolder(const std::string& folder, const std::string& data) {
  const fs::path f = fs::weakly_canonical(folder);
  if (f.empty() || f == "/" || f.string().size() < 2) return false;
  const char* home = std::getenv("HOME");
  for (const std::string& inside : {std::string(home != nullptr ? home : "/"), data}) {
    const fs::path in = fs::weakly_canonical(inside);
    auto [fi, ii] = std::mismatch(f.begin(), f.end(), in.begin(), in.end());
    if (fi == f.end()) return false;  // `folder` is `inside` or holds it
  }
  return true;
}

}  // namespace

bool IsCore(const std::string& argv0) {
  return fs::path(argv0).filename() == std::string(kCoreName);
}

int RunCore(const std::string& self, const std::vector<std::string>& args) {
  bool report = false;
  bool remove_data = false;
  for (const std::string& a : args) {
    const std::string low = text::AsciiLower(a);
    if (low == "/status") report = true;
    if (low == "/keepdata=0") remove_data = true;
  }
  auto where = paths();
  auto say = [&](std::string_view stage, int pct, std::string_view msg) {
    if (!report || !where) return;
    std::error_code ec;
    fs::create_directories(where->setup, ec);
    int fd =
        ::open(where->status.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line =
        std::string(stage) + "|" + std::to_string(pct) + "|" + std::string(msg) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  };
  auto fail = [&](int pct, const Error& e) {
    say("error", pct, e.message());
    return 1;
  };
  if (!where) return fail(0, where.error());

  const std::string app(platform::AppName());
  say("progress", 10, "Removing the autostart entry");
  if (auto p = platform::AutoStartPath()) {
    if (auto st = removePath(*p); !st) return fail(10, st.error());
  }

  say("progress", 30, "Removing the menu entry and icons");
  if (auto st = removePath(where->local + "/applications/" + app + ".desktop"); !st) {
    return fail(30, st.error());
  }
  std::error_code ec;
  const std::string hicolor = where->local + "/icons/hicolor";
  for (const auto& size : fs::directory_iterator(hicolor, ec)) {
    for (const char* ext : {".png", ".svg"}) {
      if (auto st = removePath(size.path().string() + "/apps/" + app + ext); !st) {
        return fail(30, st.error());
      }
    }
  }

  say("progress", 50, "Removing the cursor theme");
  if (auto dir = platform::CursorThemeDir()) {
    if (auto st = removePath(*dir); !st) return fail(50, st.error());
  }

  auto data = platform::DataDir();
  if (remove_data) {
    say("progress", 70, "Removing your data");
    if (!data) return fail(70, data.error());
    if (auto st = removePath(*data); !st) return fail(70, st.error());
  }

  say("progress", 90, "Removing the program files");
  const std::string folder = fs::path(self).parent_path().string();
  if (!removableProgramFolder(folder, data ? *data : "/")) {
    return fail(90, Error("the program folder " + folder + " is not one Ardun can remove"));
  }
  if (auto st = removePath(folder); !st) return fail(90, st.error());
  say("done", 100, "Ardun AI was removed");
  return 0;
}

}  // namespace ardun::uninstall

/*
 * Gives the model a look-then-act loop over the desktop. A capture is encoded as a JPEG for the
 * model while its geometry goes into the ShotTable under the calling thread; later click and
 * scroll coordinates are mapped back through that geometry to virtual-screen pixels. An action
 * that succeeds tries a new capture, and if that works its geometry replaces the stored one, so
 * the next coordinates refer to the newest picture. The RunEnded hook drops the entry when a
 * request is over.
 */
#include "app/services/screen/screen_tools.h"

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/input.h"
#include "remote/protocol.h"

namespace ardun::app {

// With a limit of 0, Put would look for an oldest entry in an empty table and erase the end
// iterator, hence the minimum of one.
ShotTable::ShotTable(size_t keep) : keep_(std::max<size_t>(keep, 1)) {}

void ShotTable::Put(const platform::Shot& s) {
  Entry e{s, 0};
  // Done before the lock is taken, so clearing the pixel buffer doesn't hold up other threads.
  e.shot.image = {};
  const auto id = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  // Numbered under the lock, so the order of seq is the order in which entries enter the table.
  e.seq = next_++;
  // Only a request that ended without forgetting (none should) can leave an
  // entry behind; dropping the oldest keeps the running requests' shots.
  if (!shots_.contains(id) && shots_.size() >= keep_) {
    // The map is ordered by thread id, not by age, so the oldest entry is found by its seq. A
    // thread that already has an entry overwrites it and evicts nothing.
    auto oldest = std::min_element(shots_.begin(), shots_.end(), [](const auto& a, const auto& b) {
      return a.second.seq < b.second.seq;
    });
    shots_.erase(oldest);
  }
  shots_[id] = std::move(e);
}

void ShotTable::Forget() {
  std::lock_guard lock(mu_);
  shots_.erase(std::this_thread::get_id());
}

// Returns a copy, which stays valid after the lock is released and another thread changes the
// table.
std::optional<platform::Shot> ShotTable::Get() const {
  std::lock_guard lock(mu_);
  auto it = shots_.find(std::this_thread::get_id());
  if (it == shots_.end()) return std::nullopt;
  return it->second.shot;
}

namespace {

constexpr int kMaxWidth = 1280;
constexpr int kQuality = 70;

std::string Size(const platform::Shot& s) {
  return std::to_string(s.Width) + "x" + std::to_string(s.Height);
}

tools::Result WithImage(std::string output, std::string image) {
  tools::Result r = tools::Done(std::move(output));
  r.images.push_back(std::move(image));
  return r;
}

}  // namespace

Result<std::pair<int, int>> MapPoint(const platform::Shot& shot, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= shot.Width || y >= shot.Height) {
    return Error("x,y must be inside the " + Size(shot) + " screenshot");
  }
  // Truncation comes before the offset is added. With Scale 3.5 and X = -1920, x = 1 gives 3 -
  // 1920 = -1917; truncating the sum -1916.5 would give -1916 instead.
  return std::pair<int, int>{
      static_cast<int>(std::trunc(static_cast<double>(x) * shot.Scale)) + shot.X,
      static_cast<int>(std::trunc(static_cast<double>(y) * shot.Scale)) + shot.Y};
}

// Blanks are removed and letters upper-cased first, so "ctrl + alt + del" is compared as
// "CTRL+ALT+DEL". LeavesSession gets the same normalized text.
bool KeyRefused(std::string_view keys) {
  std::string k;
  for (char c : keys)
    if (c != ' ' && c != '\t') k += c;
  k = text::AsciiUpper(k);
  if (k == "CTRL+ALT+DELETE" || k == "CTRL+ALT+DEL") return true;
  return remote::LeavesSession(k);
}

Result<std::pair<std::string, platform::Shot>> App::capture() {
  auto shot =
      opts_.capture_screen ? opts_.capture_screen(kMaxWidth) : platform::CaptureScaled(kMaxWidth);
  if (!shot) return shot.error();
  auto jpeg = platform::JPEGDataURL(shot->image, kQuality);
  if (!jpeg) return jpeg.error();
  // Stored only once both the capture and the encoding have succeeded. After a failure the
  // previous geometry stays, and still matches the last picture that was delivered.
  if (shots_) shots_->Put(*shot);
  shot->image = {};
  return std::pair<std::string, platform::Shot>{std::move(jpeg->data_url), std::move(*shot)};
}

void App::forgetShot() {
  if (shots_) shots_->Forget();
}

// A missing x or y becomes -1, which MapPoint refuses, so a click without coordinates fails rather
// than landing at 0,0.
Result<std::pair<int, int>> App::mapPoint(const tools::Args& args) {
  std::optional<platform::Shot> last = shots_ ? shots_->Get() : std::nullopt;
  if (!last) return Error("take a screenshot first (screen.look)");
  return MapPoint(*last, args.Int("x", -1), args.Int("y", -1));
}

// By now the action has taken place, so a failed capture is only mentioned in the text; returning
// an error would tell the model that the action itself had failed.
tools::Result App::afterAction(const Context& ctx, const std::string& message) {
  (void)ctx.WaitFor(opts_.screen_settle);
  auto shot = capture();
  if (!shot) return tools::Done(message + " (no screenshot: " + shot.error().message() + ")");
  return WithImage(message + ". New screenshot attached (" + Size(shot->second) + ").",
                   std::move(shot->first));
}

void App::registerScreenTools() {
  // The RunEnded hook holds its own reference to the table, so it doesn't depend on the App's
  // pointer. Brain and Tools must exist before this runs.
  shots_ = std::make_shared<ShotTable>();
  // Server threads are pooled: a request's screenshot must not outlive it and
  // map the clicks of the next request the same thread serves.
  Brain->RunEnded = [shots = shots_] { shots->Forget(); };
  auto make = [](std::string name, std::string risk, std::string description,
                 std::map<std::string, std::string> params, tools::Describer describe,
                 tools::Handler handler) {
    return tools::Make(std::move(name), "computer", std::move(risk), std::move(description),
                       std::move(params), std::move(handler), std::move(describe));
  };
  std::vector<tools::Tool> list;
  list.push_back(make(
      "screen.look", "medium",
      "Take a screenshot of the user's screen and look at it. Use before any computer.* action. "
      "Coordinates for computer.* tools are pixels in this screenshot.",
      {},
      [](const tools::Args&) {
        return tools::Description{"Look at your screen (take a screenshot)", "screen"};
      },
      [this](const Context&, const tools::Args&) -> tools::Outcome {
        auto shot = capture();
        if (!shot) return shot.error();
        return WithImage("Screenshot attached (" + Size(shot->second) + ").",
                         std::move(shot->first));
      }));
  list.push_back(make(
      "computer.click", "high", "Click on the screen at x,y (screenshot pixels).",
      {{"x", "int"},
       {"y", "int"},
       {"button", "left|right|middle"},
       {"double", "true for double-click"}},
      [](const tools::Args& a) {
        return tools::Description{std::string(a.Bool("double") ? "Double" : "Single") +
                                      "-click at " + std::to_string(a.Int("x", 0)) + "," +
                                      std::to_string(a.Int("y", 0)),
                                  "mouse"};
      },
      [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
        auto p = mapPoint(a);
        if (!p) return p.error();
        std::string button = a.Str("button");
        if (button.empty()) button = "left";
        // A failed click returns its error here, without waiting for the screen or taking a new
        // screenshot.
        TRY(platform::Click(p->first, p->second, button, a.Bool("double")));
        return afterAction(ctx, "Clicked " + button + " at " + std::to_string(a.Int("x", -1)) +
                                    "," + std::to_string(a.Int("y", -1)));
      }));
  list.push_back(make(
      "computer.type", "high", "Type text with the keyboard into the focused field.",
      {{"text", "text to type"}},
      [](const tools::Args& a) {
        std::string t = a.Str("text");
        // Only the description is shortened, at 80 bytes; the handler types the whole text.
        if (t.size() > 80) t = std::string(utf8::CutBytes(t, 80)) + "…";
        return tools::Description{"Type: " + t, "keyboard"};
      },
      [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
        TRY(platform::TypeText(a.Str("text")));
        return afterAction(ctx, "Typed text");
      }));
  tools::Tool key = make(
      "computer.key", "high", "Press a key or shortcut, e.g. Enter, Ctrl+C, Alt+Tab, Win, F5.",
      {{"keys", "key combination"}},
      [](const tools::Args& a) {
        return tools::Description{"Press " + a.Str("keys"), "keyboard"};
      },
      [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
        const std::string keys = a.Str("keys");
        if (KeyRefused(keys)) return Error("that shortcut can't be sent by software");
        TRY(platform::KeyCombo(keys));
        return afterAction(ctx, "Pressed " + keys);
      });
  key.risk_for = [](const tools::Args&) { return std::string("high"); };
  list.push_back(std::move(key));
  list.push_back(make(
      "computer.scroll", "high",
      "Scroll the mouse wheel at x,y. amount: notches, positive scrolls up.",
      {{"x", "int"}, {"y", "int"}, {"amount", "int"}},
      [](const tools::Args& a) {
        return tools::Description{"Scroll " + std::to_string(a.Int("amount", -3)), "mouse"};
      },
      [this](const Context& ctx, const tools::Args& a) -> tools::Outcome {
        // x and y are optional: without a point the wheel turns where the cursor is.
        if (auto p = mapPoint(a)) TRY(platform::MoveMouse(p->first, p->second));
        // Limited while still 64 bits wide, so a huge amount can't wrap in the cast to int. The
        // reply names the limited value: 100 is reported as 30.
        int64_t amount = std::clamp<int64_t>(a.Int("amount", -3), -30, 30);
        TRY(platform::Scroll(static_cast<int>(amount)));
        return afterAction(ctx, "Scrolled " + std::to_string(amount));
      }));
  // Every tool has a name and a handler, so registration cannot be refused.
  for (auto& t : list) (void)Tools->Register(std::move(t));
}

}  // namespace ardun::app

// The bound methods that hand the assistant what the user sees (a screenshot,
// a webcam frame the page took) and that drive the pointer for finger drag.
#include <chrono>
#include <thread>

#include "app/api.h"
#include "app/services/screen/hand.h"
#include "base/text.h"
#include "platform/capture.h"
#include "platform/input.h"

namespace ardun::app {
namespace {

constexpr size_t kMaxFrame = 8u << 20;

constexpr std::string_view kLookQuestion =
    "Look at my screen. Briefly tell me what you see and how you can help.";
constexpr std::string_view kCameraQuestion =
    "This is a live frame from my webcam. Identify what you see, then tell me what to do about "
    "it — short and practical.";

}  // namespace

Result<std::string> API::ScreenCapture() {
  TRY(app_.guard());
  auto shot = app_.capture();
  // A picture the page asked for belongs to no request: the next request this
  // server thread serves must take its own before it clicks.
  app_.forgetShot();
  if (!shot) return shot.error();
  app_.DB->Audit("user", "screen", "capture", "look at my screen");
  return std::move(shot->first);
}

Result<brain::ThinkResult> API::LookAtScreen(const std::string& question, const std::string& conv) {
  // The picture stays this thread's last screenshot for the request below, so
  // its clicks map through what the model was shown; the request's end (or a
  // refusal before it started) forgets it.
  struct Forget {
    App& app;
    ~Forget() { app.forgetShot(); }
  } forget{app_};
  TRY(app_.guard());
  auto shot = app_.capture();
  if (!shot) return shot.error();
  app_.DB->Audit("user", "screen", "capture", "look at my screen");
  std::string q(text::TrimSpace(question));
  if (q.empty()) q = kLookQuestion;
  brain::ThinkRequest req;
  req.Conv = conv;
  req.Text = std::move(q);
  req.Source = "chat";
  req.Images = {std::move(shot->first)};
  return Send(std::move(req));
}

Result<brain::ThinkResult> API::CameraLook(const std::string& question, const std::string& conv,
                                           const std::string& frame) {
  TRY(app_.guard());
  if (!frame.starts_with("data:image/") || frame.size() > kMaxFrame) {
    return Error("invalid camera frame");
  }
  std::string q(text::TrimSpace(question));
  if (q.empty()) q = kCameraQuestion;
  app_.DB->Audit("user", "camera", firstLine(q), "ok");
  brain::ThinkRequest req;
  req.Conv = conv;
  req.Text = std::move(q);
  req.Source = "chat";
  req.Images = {frame};
  return Send(std::move(req));
}

Status API::HandControl(const std::string& action, double a, double b) {
  // A drag must always be able to end, locked or switched off.
  if (action == "up") {
    HandRelease();
    return Ok();
  }
  TRY(app_.guard());
  if (!app_.Settings->Get().finger_drag) return Error("finger drag is turned off");
  if (action == "down") return platform::MouseButton("left", true);
  if (action == "move") {
    if (!(a >= 0 && a <= 1 && b >= 0 && b <= 1)) return Error("position out of range");
    auto vs = platform::VirtualScreen();
    if (!vs) return Error("screen unavailable");
    auto p = TRY(HandPoint(*vs, a, b));
    return platform::MoveMouse(p.first, p.second);
  }
  if (action == "click") {
    TRY(platform::MouseButton("left", true));
    std::this_thread::sleep_for(std::chrono::milliseconds(35));
    return platform::MouseButton("left", false);
  }
  if (action == "scroll") {
    int n = HandNotches(a);
    if (n == 0) return Ok();
    return platform::Scroll(n);
  }
  return Error("unknown hand action");
}

void API::HandRelease() { (void)platform::MouseButton("left", false); }

void RegisterScreenAPI(rpc::Methods<API>& t) {
  t.Add("ScreenCapture", &API::ScreenCapture, kRefusedLocked)
      .Add("LookAtScreen", &API::LookAtScreen, kRefusedLocked)
      .Add("CameraLook", &API::CameraLook, kRefusedLocked)
      .Add("HandControl", &API::HandControl, kRefusedLocked)
      .Add("HandRelease", &API::HandRelease, kAllowedLocked);
}

}  // namespace ardun::app

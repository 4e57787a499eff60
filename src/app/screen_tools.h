// The assistant's computer-use tools: a screenshot of the whole desktop, then
// clicks, typing, keys and the wheel at points of that screenshot, each action
// answered with a fresh screenshot so the model sees its effect.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/capture.h"

namespace ardun::app {

// Screenshot pixels (x, y) to virtual-screen pixels through `shot`: refused
// outside the picture ("x,y must be inside the WxH screenshot"); otherwise
// (X + trunc(x × Scale), Y + trunc(y × Scale)).
Result<std::pair<int, int>> MapPoint(const platform::Shot& shot, int64_t x, int64_t y);

// Whether software must not send the key combination: Ctrl+Alt+Delete (as
// "ctrl+alt+del" or "ctrl+alt+delete", any case and blanks, in that order) and
// the combinations that reach past the desktop session.
bool KeyRefused(std::string_view keys);

}  // namespace ardun::app

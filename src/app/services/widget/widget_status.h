// The floating widget's status as both pages see it: the payload of the event
// "widget:state" and the answer of `WidgetState`. A plain value.
#pragma once

#include <string>

#include "base/json.h"

namespace ardun::app {

// JSON members in this order: available, running, widgetVisible,
// mainVisible, speaker.
struct WidgetStatus {
  bool available = false;      // the desktop shell offers a widget
  bool running = false;        // a widget process is running
  bool widgetVisible = false;  // the widget should be on screen now
  bool mainVisible = false;    // the main window is not minimised
  std::string speaker;         // "widget" or "main": which window speaks replies
  bool operator==(const WidgetStatus&) const = default;
};
void to_json(Json& j, const WidgetStatus& s);

}  // namespace ardun::app

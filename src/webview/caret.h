// The text cursor's rest. A GTK text field stops its cursor blinking once the
// desktop's "gtk-cursor-blink-timeout" has passed without input and blinks
// again at the next key or click; WebKit follows only "gtk-cursor-blink", so
// a focused field of a page left alone would blink for as long as the window
// is open. Every blink is a rendering update that keeps the display's refresh
// monitor ticking, which made the caret of the chat's composer most of what
// an open, untouched window cost. `CaretRest` does what GTK does for its own
// fields: when the timeout has passed since the last input it turns this
// process's "gtk-cursor-blink" off (WebKit forwards the change to its web
// processes), and at the next input it gives the setting back to the desktop.
// A desktop that does not blink, or whose timeout is "never", is left alone.
//
// GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>

namespace ardun::webview {

class CaretRest {
 public:
  // `now` reads a monotonic clock in microseconds (g_get_monotonic_time
  // unless a test gives its own). The timeout is counted from construction.
  explicit CaretRest(GtkSettings* settings, std::function<int64_t()> now = nullptr);
  ~CaretRest();
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;

  // A key or button press or the window taking focus: blinking resumes.
  void Input();

  // Stops the blinking when the timeout has passed since the last input;
  // otherwise asks to be called again when it will have. The timer calls it.
  void Check();

  bool Resting() const { return resting_; }

 private:
  void Arm(int64_t delay_us);
  static gboolean OnTimer(gpointer self);

  GtkSettings* settings_;
  std::function<int64_t()> now_;
  int64_t last_input_ = 0;
  guint timer_ = 0;
  bool resting_ = false;
};

}  // namespace ardun::webview

/*
 * Turns cursor blinking off after a quiet period and hands the setting back on the next input.
 * Input only records the time and starts a timer if none is pending; the timer's Check works out
 * how much quiet time is left and either waits again or stops the blinking.
 */
#include "webview/caret.h"

#include <utility>

namespace ardun::webview {
namespace {

// The desktop's timeout in microseconds, or 0 when the cursor never rests.
int64_t RestAfterUs(GtkSettings* settings) {
  gint seconds = 0;
  g_object_get(settings, "gtk-cursor-blink-timeout", &seconds, nullptr);
  if (seconds <= 0 || seconds == G_MAXINT) return 0;
  return static_cast<int64_t>(seconds) * G_USEC_PER_SEC;
}

}  // namespace

CaretRest::CaretRest(GtkSettings* settings, std::function<int64_t()> now)
    : settings_(GTK_SETTINGS(g_object_ref(settings))),
      now_(now ? std::move(now) : [] { return g_get_monotonic_time(); }) {
  last_input_ = now_();
  if (int64_t after = RestAfterUs(settings_)) Arm(after);
}

CaretRest::~CaretRest() {
  if (timer_) g_source_remove(timer_);
  // Drops this process's override, so the desktop's value applies again.
  if (resting_) gtk_settings_reset_property(settings_, "gtk-cursor-blink");
  g_object_unref(settings_);
}

void CaretRest::Input() {
  last_input_ = now_();
  if (resting_) {
    resting_ = false;
    gtk_settings_reset_property(settings_, "gtk-cursor-blink");
  }
  if (timer_ == 0) {
    if (int64_t after = RestAfterUs(settings_)) Arm(after);
  }
}

void CaretRest::Check() {
  int64_t after = RestAfterUs(settings_);
  if (after == 0 || resting_) return;
  // With a 10 s timeout and a key at 4 s, the timer fires at about 10 s, finds 4 s left and waits
  // again. Keys therefore need not restart the timer.
  int64_t left = last_input_ + after - now_();
  if (left > 0) {
    Arm(left);
    return;
  }
  gboolean blinks = FALSE;
  g_object_get(settings_, "gtk-cursor-blink", &blinks, nullptr);
  if (!blinks) return;
  resting_ = true;
  g_object_set(settings_, "gtk-cursor-blink", FALSE, nullptr);
}

void CaretRest::Arm(int64_t delay_us) {
  if (timer_) g_source_remove(timer_);
  // Whole seconds let GLib batch the wake-up with others; a little late is
  // as good as on time for a cursor.
  guint seconds = static_cast<guint>((delay_us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
  timer_ = g_timeout_add_seconds(seconds, &CaretRest::OnTimer, this);
}

gboolean CaretRest::OnTimer(gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  // Cleared before Check, which may call Arm: Arm would otherwise remove the source that is now
  // running, and the new timer's id must survive.
  rest->timer_ = 0;
  rest->Check();
  return G_SOURCE_REMOVE;
}

}  // namespace ardun::webview

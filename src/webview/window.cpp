/*
 * Runs one GTK window with a WebKit view in it, serves the page's files over a private URI scheme
 * and carries calls between the page and the program. Run owns the GTK thread: it builds the
 * window, turns the main loop and tears everything down afterwards. Other threads reach the window
 * through Post, which queues a job, or Ask, which queues one and waits for the answer. Calls from
 * the page go the other way, onto a worker pool, and their results come back through the same
 * queue. Closing the queue at the start of teardown is what ends this traffic.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/desktop.h"
#include "webview/caret.h"
#include "webview/instance.h"
#include "webview/webview.h"

// After our own headers: Xlib defines Status (and more) as macros.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status

// Getter for the compiled-in resource bundle from which UserScript reads the page runtime. It
// stands outside the namespace because it has C linkage.
extern "C" GResource* ardun_webview_rt_get_resource(void);

namespace ardun::webview {
namespace {

constexpr std::string_view kScheme = "ardun";
constexpr std::string_view kOrigin = "ardun://app/";
// Limit for ClipboardText: the text comes from whichever program owns the selection, and that
// program may be slow to answer.
constexpr auto kClipboardPatience = std::chrono::seconds(10);

// Null gives false, so a view that has not loaded anything yet is treated as foreign.
bool IsAppURI(const char* uri) { return uri && std::string_view(uri).starts_with(kOrigin); }

// A fixed set of threads taking jobs in order; Stop lets running jobs finish.
class WorkerPool {
 public:
  // At least one thread is started even for zero or a negative count, so submitted jobs can make
  // progress. Once started, the pool must be stopped before it is destroyed, because destroying a
  // joinable std::thread terminates the program.
  void Start(int n) {
    for (int i = 0; i < std::max(1, n); ++i) threads_.emplace_back([this] { Loop(); });
  }
  void Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      // After Stop a job is dropped silently; stopping_ is not reset, so the pool cannot be
      // started again.
      if (stopping_) return;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Drops the jobs that have not begun, wakes the idle threads and joins them all. It waits for
  // running jobs, so it must not be called from a worker, and whatever a running job is blocked on
  // has to be released first.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    // The mutex is free again here; a thread waking up needs it to see stopping_ and leave its
    // loop.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping too, so a job submitted or a stop requested
        // before the wait is not missed.
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs with the mutex released, so jobs run side by side and may submit further jobs.
      job();
    }
  }

  std::mutex mu_;  // guards jobs_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Gives an empty string for null or for a value that is not a JavaScript string; numbers and
// objects are not converted. The C string is ours to free once copied.
std::string JSCString(JSCValue* v) {
  if (!v || !jsc_value_is_string(v)) return {};
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Reads one string property, with the same empty result when the object, the property or the type
// does not fit. The property getter returns a new reference, which is released here.
std::string PropertyString(JSCValue* obj, const char* name) {
  if (!obj || !jsc_value_is_object(obj)) return {};
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out = JSCString(v);
  if (v) g_object_unref(v);
  return out;
}

// A folder that already exists is no error and gets mode 0700 as well. Parent folders created on
// the way keep their default permissions.
Status MakePrivateDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("cannot create the web view profile folder " + path + ": " + ec.message());
  ::chmod(path.c_str(), 0700);
  return Ok();
}

}  // namespace

// Everything below runs on the GTK thread unless a comment says otherwise.
struct Window::Impl {
  // Set by the constructor and handed to the startup, before-close and second-launch hooks, which
  // take the window itself.
  Window* owner = nullptr;
  // Not changed after the constructor, as with methods, which is why workers and the GTK thread
  // read both without a lock.
  Options opts;
  std::set<std::string> methods;

  // Exists from just after Build until the end of Run; OnDestroy quits it.
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;  // null once destroyed
  // Owned by the window that contains it, so OnDestroy clears both pointers together. Jobs on the
  // queue must test for null before using either.
  WebKitWebView* view = nullptr;
  // The context and the content manager are references of our own, kept until the window is gone
  // and then released by Run.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  WorkerPool pool;
  // Held for as long as Run is active and released last, after the workers have finished.
  std::unique_ptr<InstanceLock> instance;

  // The one ordered queue into the GTK thread.
  std::mutex q_mu;  // guards queue, q_open and q_source
  std::deque<std::function<void()>> queue;
  // True from early in Run until CloseQueue; before and after that, Post refuses jobs.
  bool q_open = false;
  guint q_source = 0;  // pending drain, 0 when none

  // Stops the caret of a focused field blinking once the user has left it.
  std::unique_ptr<CaretRest> caret;

  // Written by OnWindowState on the GTK thread and read by IsMinimised from any thread.
  std::atomic<bool> minimised{false};
  std::mutex minimised_mu;  // guards on_minimised, held while it runs
  std::function<void()> on_minimised;
  // Stays 0 until OnRealize stores the X11 window id.
  std::atomic<unsigned long> xid{0};
  bool maximised = false;
  // Goes from false to true once and never back; it tells a first close request from a repeated
  // one.
  bool close_requested = false;
  bool ran = false;
  std::thread::id gtk_thread;  // set by Run

  // Dialogs still open, answered with an error when the window goes.
  struct PendingDialog {
    Impl* self;
    GtkFileChooserNative* dialog;
    // Shared with the Ask call that is blocked until the dialog ends.
    std::shared_ptr<std::promise<Result<std::string>>> answer;
  };
  // Owns its entries. An entry leaves the list either in OnDialogResponse or in Teardown, so each
  // promise is answered once; a second set_value would throw.
  std::vector<PendingDialog*> dialogs;

  // Any thread. False when the window is not running (the job is dropped).
  bool Post(std::function<void()> job) {
    // The open check and the push happen under one lock, so no job can slip in after CloseQueue
    // has emptied the queue.
    std::lock_guard lock(q_mu);
    if (!q_open) return false;
    queue.push_back(std::move(job));
    // One pending drain serves all jobs queued before it runs. It has default priority instead of
    // the lower one usual for idle sources, so steady redrawing does not hold jobs back.
    if (q_source == 0) q_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::Drain, this, nullptr);
    return true;
  }

  // Runs everything queued so far; jobs queued meanwhile get a new drain, so
  // nothing overtakes an earlier job.
  static gboolean Drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      // Takes the whole queue under the lock and runs it without, so a job may call Post. With A
      // and B queued and A posting C, this batch runs A and B; q_source is already 0, so C
      // schedules its own drain.
      std::lock_guard lock(self->q_mu);
      batch.swap(self->queue);
      self->q_source = 0;
    }
    for (auto& job : batch) job();
    return G_SOURCE_REMOVE;
  }

  // Refuses further jobs and discards the waiting ones. The list is declared outside the locked
  // block so that the captures of dropped jobs are destroyed after q_mu is released. The pending
  // drain is removed because it holds a pointer to this object.
  void CloseQueue() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(q_mu);
      q_open = false;
      dropped.swap(queue);
      if (q_source) g_source_remove(q_source);
      q_source = 0;
    }
  }

  // Any thread: runs `fn` on the GTK thread and waits for its answer.
  template <class T>
  Result<T> Ask(std::function<void(std::shared_ptr<std::promise<Result<T>>>)> fn,
                std::optional<std::chrono::seconds> patience = std::nullopt) {
    {
      // Tested before the thread check, so a call made before Run gets the plain answer that the
      // window is not open. Run stores gtk_thread before it opens the queue under this same lock,
      // so the comparison below reads a settled value.
      std::lock_guard lock(q_mu);
      if (!q_open) return Error("the window is not open");
    }
    // Waiting here on the GTK thread would wait for ourselves.
    if (std::this_thread::get_id() == gtk_thread) return Error("called on the window's own thread");
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also lets an answer that arrives after a timeout land in a promise nobody reads any more.
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    if (!Post([fn = std::move(fn), answer] { fn(answer); })) return Error("the window is not open");
    try {
      // Without a patience the wait has no limit, which is what file dialogs need: the user may
      // take any time to choose.
      if (patience && future.wait_for(*patience) != std::future_status::ready)
        return Error("the window did not answer in time");
      return future.get();
    } catch (const std::future_error&) {
      return Error("the window is not open");
    }
  }

  // ---- assets ----

  static void ServeScheme(WebKitURISchemeRequest* request, gpointer data) {
    // Answers each request for the app's scheme on the GTK thread: unescape the path, look the
    // asset up, wrap its bytes in a stream and add the headers. Anything that cannot be found
    // takes the 404 branch through the same steps.
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    Result<Asset> asset = Error::NotFound();
    if (IsAppURI(uri)) {
      const char* raw_path = webkit_uri_scheme_request_get_path(request);
      // Null for an escape that does not decode (or decodes to NUL): a 404.
      if (char* path = g_uri_unescape_string(raw_path ? raw_path : "", "")) {
        // For example "/my%20page.html" is unescaped to "/my page.html" and looked up as "my
        // page.html", while "/" becomes empty and opens the start page. One leading slash is
        // removed, no more.
        std::string name = path;
        g_free(path);
        if (name.starts_with("/")) name.erase(0, 1);
        if (name.empty()) name = self->opts.start_page;
        asset = self->opts.assets->Open(name);
      }
    }
    GInputStream* stream;
    gint64 size;
    if (asset) {
      // The stream reads the asset's memory directly, without a copy. This heap-held shared_ptr
      // keeps the memory's owner alive and is deleted when the last reference to the bytes goes,
      // which may be well after this function returns.
      auto* keep = new std::shared_ptr<const void>(asset->keep);
      GBytes* bytes = g_bytes_new_with_free_func(
          asset->data.data(), asset->data.size(),
          [](gpointer k) { delete static_cast<std::shared_ptr<const void>*>(k); }, keep);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      // The stream has taken its own reference to the bytes, so ours can go.
      g_bytes_unref(bytes);
      size = static_cast<gint64>(asset->data.size());
    } else {
      // Static, so the stream can point at it with no free function. The size is 10 - 1 = 9 bytes,
      // leaving out the terminating NUL.
      static constexpr char kBody[] = "not found";
      stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
      size = sizeof kBody - 1;
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(
        response, asset ? asset->mime.c_str() : "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Set here too: these headers replace the response's own, and the page
    // reads the type back through fetch.
    soup_message_headers_append(headers, "Content-Type",
                                asset ? asset->mime.c_str() : "text/plain; charset=utf-8");
    // Two policies would both apply, the stricter winning: a page that
    // declares its own gets that one as its header.
    std::string policy = self->opts.csp;
    if (asset && asset->mime.starts_with("text/html")) {
      // An empty result means the page declares no policy, and the configured one stays. Other
      // asset types and the 404 body carry the configured one too.
      if (std::string own = PagePolicy(asset->data); !own.empty()) policy = std::move(own);
    }
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- the bound object and the page runtime ----

  std::string UserScript() {
    // Wraps the runtime's function text so that it calls itself with its configuration, in the
    // form "(function)(config);". The configuration names the object the page will see and the
    // methods it offers.
    GBytes* bytes =
        g_resource_lookup_data(ardun_webview_rt_get_resource(), "/ardun/webview/runtime.js",
                               G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    gsize size = 0;
    const char* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : "";
    std::string fn(text, size);
    if (bytes) g_bytes_unref(bytes);
    Json config = {{"name", opts.bound_name}, {"methods", opts.methods}};
    return "(" + fn + ")(" + json::DumpEscaped(config) + ");";
  }

  // The page's call of a bound method: {m: name, a: JSON text of the arguments}.
  static gboolean OnCall(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
    // Checks the call on the GTK thread, runs the dispatcher on a worker so that a slow method
    // does not freeze the window, and returns the result through Post, because the JavaScript
    // objects are used on the GTK thread.
    auto* self = static_cast<Impl*>(data);
    std::string method = PropertyString(value, "m");
    std::string args = PropertyString(value, "a");
    // Only the app's own page may call; a message from anything else is refused.
    if (!self->view || !IsAppURI(webkit_web_view_get_uri(self->view))) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    if (!self->opts.dispatch || !self->methods.contains(method)) {
      webkit_script_message_reply_return_error_message(reply,
                                                       ("Unknown API method " + method).c_str());
      return TRUE;
    }
    // A call without argument text is passed on as an empty argument list, so the dispatcher still
    // gets valid JSON.
    if (args.empty()) args = "[]";
    // The answer comes after this handler has returned, so the reply and the script context each
    // need a reference of their own. The posted job below gives both back.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Shared by all copies of the answer callback. The first call flips it and any later one
    // returns at once, from whichever thread, so the reply is not answered or released twice.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply answer = [self, reply, js, answered](Result<std::string> result) {
      if (answered->exchange(true)) return;
      // When the window has gone the reply is dropped with the queue.
      self->Post([reply, js, result = std::move(result)] {
        if (result) {
          // JavaScriptCore takes UTF-8 text, so invalid bytes in the result are dealt with before
          // the value is made.
          JSCValue* v = jsc_value_new_string(js, utf8::ToValid(*result).c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    self->pool.Submit([self, method = std::move(method), args = std::move(args),
                       answer = std::move(answer)] { self->opts.dispatch(method, args, answer); });
    // Tells WebKit that the message is handled here, even though the reply follows later.
    return TRUE;
  }

  // A window operation of the page runtime. It goes through the handler with
  // a reply too: this API generation hands only that one a JSCValue.
  static gboolean OnRuntimeOp(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Answered with undefined before the operation runs, because "quit" may destroy the window and
    // its view. The page therefore learns nothing about the outcome.
    JSCValue* done = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
    self->RuntimeOp(value);
    return TRUE;
  }

  void RuntimeOp(JSCValue* value) {
    // Holds the same page check as OnCall. An operation name that matches no branch below is
    // ignored.
    if (!window || !view || !IsAppURI(webkit_web_view_get_uri(view))) return;
    std::string op = JSCString(value);
    GtkWindow* win = GTK_WINDOW(window);
    if (op == "show") {
      DoPresent();
    } else if (op == "minimise") {
      gtk_window_iconify(win);
    } else if (op == "toggleMaximise") {
      // Relies on the state last reported to OnWindowState, so a change made by the window manager
      // is respected as well.
      if (maximised)
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    } else if (op == "hide") {
      gtk_widget_hide(window);
    } else if (op == "quit") {
      RequestClose();
    } else if (op == "drag") {
      // The window has no system title bar, so the page's own one asks for the move. The window
      // manager takes over from the pointer's current position on the screen, with button 1 named
      // as the one held down.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }
  }

  // ---- window life ----

  void DoPresent() {
    // Restores and shows the window before asking for focus. The time is fetched from the X server
    // because window managers may refuse focus to a request with no current timestamp.
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    guint32 stamp = GDK_CURRENT_TIME;
    if (GdkWindow* gw = gtk_widget_get_window(window); gw && GDK_IS_X11_WINDOW(gw))
      stamp = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(window), stamp);
  }

  // A close request: the first one runs before_close on a worker and closes
  // the window afterwards; any later one closes at once.
  void RequestClose() {
    // Takes the route of the delete-event by hand: where GTK would destroy the window after a
    // false result, this does so itself.
    if (window && !HandleDelete()) gtk_widget_destroy(window);
  }

  // True when the close waits for the before-close hook.
  bool HandleDelete() {
    // With a hook set, the first request returns true and leaves the window open while the hook
    // runs. A second request finds close_requested set and returns false, so the window closes
    // even if the hook is still busy. Without a hook the first request already returns false.
    if (close_requested || !opts.before_close) {
      close_requested = true;
      return false;
    }
    close_requested = true;
    pool.Submit([this] {
      // Runs on a worker, so the hook may use the blocking calls of Window. The window may be gone
      // by the time it ends; then Post drops the job, or the null test skips it.
      opts.before_close(*owner);
      Post([this] {
        if (window) gtk_widget_destroy(window);
      });
    });
    return true;
  }

  static gboolean OnInput(GtkWidget*, GdkEvent*, gpointer data) {
    // Null once Teardown has reset it, which happens before the window is destroyed.
    if (auto& caret = static_cast<Impl*>(data)->caret) caret->Input();
    return FALSE;  // the event goes on to the page
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // TRUE keeps GTK from destroying the window now; FALSE lets its default handling go ahead.
    return static_cast<Impl*>(data)->HandleDelete();
  }

  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Cleared first, so that jobs still to run find null instead of a destroyed widget. Quitting
    // the loop then lets Run go on to Teardown.
    self->window = nullptr;
    self->view = nullptr;
    g_main_loop_quit(self->loop);
  }

  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    bool iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // State events also arrive for other changes, such as maximising, so the callback runs only
    // when the iconified bit differs from the stored one. The new value is stored first, and
    // IsMinimised gives it inside the callback.
    if (self->minimised.exchange(iconified) != iconified) {
      std::lock_guard lock(self->minimised_mu);
      if (self->on_minimised) self->on_minimised();
    }
    self->maximised = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }

  // Runs once the window has an X11 counterpart, even if it has not been shown, so NativeID also
  // works for a hidden start.
  static void OnRealize(GtkWidget* w, gpointer data) {
    if (GdkWindow* gw = gtk_widget_get_window(w); gw && GDK_IS_X11_WINDOW(gw))
      static_cast<Impl*>(data)->xid = gdk_x11_window_get_xid(gw);
  }

  // ---- web view policies ----

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    // Returning FALSE leaves a decision to WebKit, which is done for other decision types and for
    // navigation inside the app. All other navigation ends in ignore, so the view does not leave
    // the app.
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing URI becomes empty text, which matches none of the allowed forms and is stopped.
    std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (IsAppURI(uri) || target == "about:blank"))
      return FALSE;
    // Leaving the app: a link the page opens goes to the desktop's handler
    // (web and mail addresses only); everything else is just stopped.
    bool link =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A clicked https link is opened outside and ignored here. A script that sets the location to
    // the same address has another navigation type, so link is false and nothing opens. A
    // new-window request for an app page is stopped too, as its scheme is not in this list.
    bool external = target.starts_with("https://") || target.starts_with("http://") ||
                    target.starts_with("mailto:");
    if (link && external) {
      std::string url(target);
      if (self->opts.open_external)
        self->opts.open_external(url);
      else
        (void)platform::OpenWithSystem(url);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean OnPermission(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
    // Denies by default. Camera, microphone and device listing need both the app's page and the
    // allow_user_media option, and the clipboard needs just the app's page.
    auto* self = static_cast<Impl*>(data);
    bool app = IsAppURI(webkit_web_view_get_uri(view));
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ||
        WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
      allow = app && self->opts.allow_user_media;
    else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
      allow = app;
    if (allow)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer data) {
    // TRUE suppresses WebKit's menu, hence the negation of the option.
    return !static_cast<Impl*>(data)->opts.context_menu;
  }

  static void OnWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
    // Reloads the page after a crash or a memory limit, which would otherwise leave the view
    // blank. A process ended through the API was stopped on purpose and is left alone.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
  }

  // ---- automation (developer builds) ----

  // A WebDriver session has started: it drives this window's one view, with
  // the page it has already loaded.
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->opts.title.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for its view through this signal, which OnAutomationView answers.
    g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationView), self);
  }

  static WebKitWebView* OnAutomationView(WebKitAutomationSession*, gpointer data) {
    // WebKit accepts a view here only if it was created as controlled by automation; Build sets
    // that property.
    return static_cast<Impl*>(data)->view;
  }

  // ---- setup ----

  Status Build() {
    // Creates the context, the message handlers, the view and the window, in that order, and loads
    // the start page last. The one early return comes before any of these exist, so Run finds null
    // pointers when it cleans up.
    WebKitWebsiteDataManager* data;
    if (opts.profile_dir.empty()) {
      // With no profile folder, cookies, storage and cache live in memory and end with the window.
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      TRY(MakePrivateDir(opts.profile_dir));
      data = webkit_website_data_manager_new("base-data-directory", opts.profile_dir.c_str(),
                                             "base-cache-directory", opts.profile_dir.c_str(),
                                             nullptr);
    }
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
    const bool automated = opts.automation;
#else
    // Outside developer builds the automation option has no effect, whatever its value.
    const bool automated = false;
#endif
    if (automated) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), this);
    }
    // Not registered as local: a local scheme refuses its own module scripts.
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(),
                                           &Impl::ServeScheme, this, nullptr);

    content = webkit_user_content_manager_new();
    // Each handler name must match the detail after "::" in the signal connected below; with a
    // different name the page's messages would not reach the callback.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ardun",
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ardunrt",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::ardun", G_CALLBACK(OnCall),
                     this);
    g_signal_connect(content, "script-message-with-reply-received::ardunrt",
                     G_CALLBACK(OnRuntimeOp), this);
    std::string source = UserScript();
    // Injected at document start, so the runtime is there before the page's own scripts run, and
    // in the top frame only. The null lists mean no filtering by address, so the script also
    // enters a page that is not the app's.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "enable-media-stream", TRUE, "javascript-can-access-clipboard", TRUE,
                 "media-playback-requires-user-gesture", FALSE, "enable-developer-extras",
                 opts.developer_extras ? TRUE : FALSE, nullptr);
    // Software drawing: the same pages, about 50 MB less in the web process.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, "settings", settings,
                                        "is-controlled-by-automation", automated ? TRUE : FALSE,
                                        nullptr));
    g_object_unref(settings);
    // GDK wants components from 0.0 to 1.0, so 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA bg{opts.background.r / 255.0, opts.background.g / 255.0, opts.background.b / 255.0,
               opts.background.a / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(OnPermission), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessGone), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, opts.title.c_str());
    gtk_window_set_default_size(win, opts.width, opts.height);
    // A value of -1 leaves that side without a minimum: 400 and 0 become 400 and -1.
    if (opts.min_width > 0 || opts.min_height > 0)
      gtk_widget_set_size_request(window, opts.min_width > 0 ? opts.min_width : -1,
                                  opts.min_height > 0 ? opts.min_height : -1);
    gtk_window_set_resizable(win, opts.resizable);
    // With no system frame, moving, minimising and closing are left to the page, through
    // RuntimeOp.
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_keep_above(win, opts.keep_above);
    // Both before the window is first shown: the position is only asked for
    // on mapping, and the theme variant is written when the window is realised.
    if (opts.centre) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (opts.dark)
      g_object_set(gtk_widget_get_settings(window), "gtk-application-prefer-dark-theme", TRUE,
                   nullptr);
    if (opts.tool_window) {
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
    }
    if (!opts.wm_class.empty()) {
      // Still the only way to name one window's class before it is realised.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_window_set_wmclass(win, opts.wm_class.c_str(), opts.wm_class.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (opts.translucent) {
      // The visual has to be chosen before the window is realised. The screen may offer none with
      // an alpha channel, and then the default stays.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, rgba);
      // Stops GTK from painting its own background, which would cover the transparency.
      gtk_widget_set_app_paintable(window, TRUE);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), this);
    g_signal_connect(window, "realize", G_CALLBACK(OnRealize), this);
    // Keys reach the window before the page; clicks go to the view itself.
    caret = std::make_unique<CaretRest>(gtk_widget_get_settings(window));
    g_signal_connect(window, "key-press-event", G_CALLBACK(OnInput), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(OnInput), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(OnInput), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    std::string start = std::string(kOrigin) + opts.start_page;
    webkit_web_view_load_uri(view, start.c_str());
    return Ok();
  }

  // Called by Run after the loop has ended. The queue closes first, so no late job can open
  // another dialog while the open ones are being ended.
  void Teardown() {
    CloseQueue();
    for (PendingDialog* d : dialogs) {
      // Disconnected before the dialog is destroyed, so OnDialogResponse cannot run on an entry
      // that is being deleted.
      g_signal_handlers_disconnect_by_data(d->dialog, d);
      // Wakes the thread blocked in Dialog. Run joins the workers later, and one still waiting
      // here would hold that up for good.
      d->answer->set_value(Error("the window has closed"));
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->dialog));
      g_object_unref(d->dialog);
      delete d;
    }
    dialogs.clear();
    caret.reset();
    // Fires OnDestroy, which quits the loop again, so the loop must still exist at this point.
    if (window) gtk_widget_destroy(window);
  }

  static void OnDialogResponse(GtkNativeDialog*, gint response, gpointer data) {
    auto* p = static_cast<PendingDialog*>(data);
    // Stays empty when the user cancels: that is a successful result with an empty path, not an
    // error.
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(p->dialog))) {
        path = f;
        g_free(f);
      }
    }
    p->answer->set_value(path);
    // Taken off the list once answered, so Teardown does not answer or free it a second time.
    std::erase(p->self->dialogs, p);
    // Released after the signal emission that is still using the dialog.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer d) -> gboolean {
          auto* done = static_cast<PendingDialog*>(d);
          g_object_unref(done->dialog);
          delete done;
          return G_SOURCE_REMOVE;
        },
        p, nullptr);
  }

  Result<std::string> Dialog(GtkFileChooserAction action, std::string title, std::string pattern,
                             std::string suggested) {
    // Builds and shows the chooser on the GTK thread without waiting there; the calling thread
    // stays in Ask until OnDialogResponse or Teardown sets the answer. Ask refuses the GTK thread
    // itself, so callers need another one.
    return Ask<std::string>([this, action, title, pattern, suggested](auto answer) {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), window ? GTK_WINDOW(window) : nullptr, action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      if (action != GTK_FILE_CHOOSER_ACTION_OPEN)
        gtk_file_chooser_set_create_folders(chooser, TRUE);
      // Left alone, a folder chooser opens on "Recent", where neither a typed path nor the
      // Open button can pick a folder: start in the home folder instead.
      if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
        gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
      }
      if (!pattern.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, ("Supported files (" + pattern + ")").c_str());
        size_t start = 0;
        // Splits the pattern at semicolons and skips empty parts. "*.png;;*.jpg" has 12
        // characters: the parts run 0 to 5, 6 to 6 (empty) and 7 to 12, and then start is 13 and
        // the loop ends.
        while (start <= pattern.size()) {
          size_t end = pattern.find(';', start);
          if (end == std::string::npos) end = pattern.size();
          std::string one = pattern.substr(start, end - start);
          if (!one.empty()) gtk_file_filter_add_pattern(filter, one.c_str());
          start = end + 1;
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating filter
      }
      auto* pending = new PendingDialog{this, dialog, answer};
      // Listed before the dialog is shown, so Teardown can find it from the start.
      dialogs.push_back(pending);
      g_signal_connect(dialog, "response", G_CALLBACK(&Impl::OnDialogResponse), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
  }
};

std::string RuntimeHint(std::string_view error_text) {
  std::string lower(error_text);
  // Lowers ASCII letters only, independent of the locale; bytes of other characters pass
  // unchanged. "Cannot load WebKit" thus matches "webkit" and yields the hint, while text without
  // that word yields an empty string.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (lower.find("webkit") == std::string::npos) return "";
  return "Install the WebKitGTK web view runtime (Debian package " + std::string(kRuntimePackage) +
         ").";
}

Window::Window(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->opts = std::move(options);
  // Copied into a set, which drops duplicates and gives OnCall a quick lookup by name.
  impl_->methods.insert(impl_->opts.methods.begin(), impl_->opts.methods.end());
}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
Window::~Window() = default;

// Blocks the calling thread, which becomes the GTK thread, until the window closes or another
// instance takes the launch over.
Result<RunEnd> Window::Run() {
  Impl& m = *impl_;
  if (m.ran) return Error("the window has already run");
  // Set before the checks below, so a Run that fails counts as well and cannot be repeated.
  m.ran = true;
  m.gtk_thread = std::this_thread::get_id();
  if (!m.opts.assets) return Error("the window has no page assets");
  if (m.opts.width <= 0 || m.opts.height <= 0) return Error("the window size must be positive");

  {
    // Opened before the instance lock is taken, because a second launch may be reported as soon as
    // the lock is held. Its job waits in the queue until the loop runs.
    std::lock_guard lock(m.q_mu);
    m.q_open = true;
  }
  // The lock comes first: a second launch hands over even without a display.
  if (!m.opts.instance_id.empty()) {
    InstanceLock::Handler handler;
    if (m.opts.on_second_launch)
      handler = [&m](SecondLaunch launch) {
        // Passes the launch to the GTK thread, so the hook runs there and must not use the calls
        // that wait for an answer.
        m.Post([&m, launch = std::move(launch)] { m.opts.on_second_launch(*m.owner, launch); });
      };
    auto lock = InstanceLock::Acquire(m.opts.instance_id, m.opts.args, std::move(handler));
    // There are three outcomes: an error, a null lock when another instance holds it and has been
    // given the launch, or a lock that is kept for the rest of Run.
    if (!lock) {
      m.CloseQueue();
      return lock.error();
    }
    if (!*lock) {
      m.CloseQueue();
      return RunEnd::kHandedOver;
    }
    m.instance = std::move(*lock);
  }

  // Positioning, keep-above and the X calls of the platform layer need X11.
  gdk_set_allowed_backends("x11");
  const char* display = std::getenv("DISPLAY");
  Status opened = Ok();
  // An empty DISPLAY counts as unset. Testing it here gives a clearer message than a failed
  // initialisation would.
  if (!display || !*display)
    opened = Error("no X display is available (DISPLAY is not set)");
  else if (!gtk_init_check(nullptr, nullptr))
    opened = Error(std::string("cannot open the X display \"") + display + "\"");
  if (opened) opened = m.Build();
  if (!opened) {
    // Teardown is not needed on this path: the workers have not started and no loop has run. The
    // lock is released last, as in a normal end.
    m.CloseQueue();
    if (m.window) gtk_widget_destroy(m.window);
    if (m.context) g_object_unref(m.context);
    if (m.content) g_object_unref(m.content);
    m.instance.reset();
    return opened.error();
  }

  m.loop = g_main_loop_new(nullptr, FALSE);
  m.pool.Start(m.opts.workers);
  GtkWindow* win = GTK_WINDOW(m.window);
  switch (m.opts.start) {
    case StartState::kNormal:
      gtk_widget_show(m.window);
      break;
    case StartState::kMinimised:
      // Asked for before showing, so the window appears minimised at once instead of flashing open
      // first.
      gtk_window_iconify(win);
      gtk_widget_show(m.window);
      break;
    case StartState::kHidden:
      // Creates the X11 window without mapping it, so NativeID has a value although nothing is
      // visible.
      gtk_widget_realize(m.window);
      break;
  }
  // Runs on a worker, so the hook may call functions that wait for the window; they are answered
  // once the loop below is turning.
  if (m.opts.on_startup) m.pool.Submit([&m] { m.opts.on_startup(*m.owner); });

  g_main_loop_run(m.loop);

  m.Teardown();
  // Runs on the GTK thread after the queue has closed but before the workers are joined, so jobs
  // may still be running during it.
  if (m.opts.on_shutdown) m.opts.on_shutdown();
  // Joins the workers before the lock and the web objects go. The dialogs were answered in
  // Teardown, so no worker is still held by one.
  m.pool.Stop();
  m.instance.reset();
  g_object_unref(m.content);
  g_object_unref(m.context);
  m.content = nullptr;
  m.context = nullptr;
  g_main_loop_unref(m.loop);
  m.loop = nullptr;
  return RunEnd::kClosed;
}

// Any thread may call this; the queue keeps events in the order they were posted. The "&&" test
// makes the script do nothing on a page without the runtime, and no callback is given, so script
// errors are not reported back.
void Window::Emit(std::string_view name, std::string_view payload_json) {
  std::string script =
      "window.__ardunRT&&__ardunRT.emit(" + JSString(name) + "," + JSString(payload_json) + ")";
  impl_->Post([m = impl_.get(), script = std::move(script)] {
    if (m->view)
      webkit_web_view_evaluate_javascript(m->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
}

// Restores and maps the window without asking for focus, which Present does in addition.
void Window::Show() {
  impl_->Post([m = impl_.get()] {
    if (!m->window) return;
    gtk_window_deiconify(GTK_WINDOW(m->window));
    gtk_widget_show(m->window);
  });
}

void Window::Hide() {
  // The widget and the main loop live on, so the page keeps running and Show can bring it back.
  impl_->Post([m = impl_.get()] {
    if (m->window) gtk_widget_hide(m->window);
  });
}

void Window::Present() {
  impl_->Post([m = impl_.get()] { m->DoPresent(); });
}

void Window::Minimise() {
  impl_->Post([m = impl_.get()] {
    if (m->window) gtk_window_iconify(GTK_WINDOW(m->window));
  });
}

void Window::ToggleMaximise() {
  impl_->Post([m = impl_.get()] {
    if (!m->window) return;
    if (m->maximised)
      gtk_window_unmaximize(GTK_WINDOW(m->window));
    else
      gtk_window_maximize(GTK_WINDOW(m->window));
  });
}

void Window::SetKeepAbove(bool above) {
  impl_->Post([m = impl_.get(), above] {
    if (m->window) gtk_window_set_keep_above(GTK_WINDOW(m->window), above);
  });
}

void Window::Close() {
  // Takes the same path as the window manager's close, so the before-close hook applies here as
  // well.
  impl_->Post([m = impl_.get()] { m->RequestClose(); });
}

bool Window::IsMinimised() const { return impl_->minimised; }

void Window::OnMinimisedChange(std::function<void()> fn) {
  // Waits for a callback that is running, so the old one has finished when this returns. For the
  // same reason the callback must not call this function: the mutex is not recursive.
  std::lock_guard lock(impl_->minimised_mu);
  impl_->on_minimised = std::move(fn);
}

// Reads an atomic, so it needs no trip through the queue; 0 means that the window has not been
// realised.
unsigned long Window::NativeID() const { return impl_->xid; }

Result<Window::Placement> Window::GetPlacement() {
  return impl_->Ask<Placement>([m = impl_.get()](auto answer) {
    // The job may have been queued before the window was destroyed and run after it.
    if (!m->window) {
      answer->set_value(Error("the window is not open"));
      return;
    }
    Placement p;
    GtkWindow* win = GTK_WINDOW(m->window);
    gtk_window_get_position(win, &p.x, &p.y);
    gtk_window_get_size(win, &p.w, &p.h);
    GdkDisplay* display = gtk_widget_get_display(m->window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X11 need not have a primary monitor. The last one is used then, index 1 of 2 for example,
    // and with no monitor at all the screen size keeps its initial values.
    if (!monitor) {
      int n = gdk_display_get_n_monitors(display);
      if (n > 0) monitor = gdk_display_get_monitor(display, n - 1);
    }
    if (monitor) {
      GdkRectangle r;
      gdk_monitor_get_geometry(monitor, &r);
      // GDK reports the geometry in scaled units, so 1920 by 1080 at scale 2 gives 3840 by 2160
      // device pixels.
      int scale = gdk_monitor_get_scale_factor(monitor);
      p.screen_w = r.width * scale;
      p.screen_h = r.height * scale;
    }
    answer->set_value(p);
  });
}

void Window::SetPlacement(int x, int y, int w, int h) {
  impl_->Post([m = impl_.get(), x, y, w, h] {
    if (!m->window) return;
    // GTK requires a positive size, so a width or height of 0 or less becomes 1.
    gtk_window_resize(GTK_WINDOW(m->window), std::max(1, w), std::max(1, h));
    gtk_window_move(GTK_WINDOW(m->window), x, y);
  });
}

Result<std::string> Window::OpenFile(std::string_view title, std::string_view pattern) {
  return impl_->Dialog(GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), std::string(pattern), "");
}

Result<std::string> Window::OpenFolder(std::string_view title) {
  return impl_->Dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::string(title), "", "");
}

Result<std::string> Window::SaveFile(std::string_view title, std::string_view suggested_name) {
  return impl_->Dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::string(title), "",
                       std::string(suggested_name));
}

Result<std::string> Window::ClipboardText() {
  return impl_->Ask<std::string>(
      [](auto answer) {
        // A plain C callback cannot capture, so a heap copy of the shared promise travels as its
        // data and is deleted there. If the patience runs out first, the late callback still finds
        // a valid promise.
        auto* keep = new std::shared_ptr<std::promise<Result<std::string>>>(answer);
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            +[](GtkClipboard*, const gchar* text, gpointer data) {
              auto* a = static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(data);
              (*a)->set_value(std::string(text ? text : ""));
              delete a;
            },
            keep);
      },
      kClipboardPatience);
}

Status Window::SetClipboardText(std::string_view text) {
  auto done = impl_->Ask<bool>([text = std::string(text)](auto answer) {
    // The length is given in bytes, so GTK does not have to look for a terminating NUL.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    // The value itself carries nothing; setting it lets the caller return once the clipboard has
    // been handed the text.
    answer->set_value(true);
  });
  if (!done) return done.error();
  return Ok();
}

}  // namespace ardun::webview

// The desktop shell's web view: one frameless native window (GTK 3, X11 only)
// showing pages served from memory through the scheme "ardun://app/", with one
// object bound into the page whose methods reach a caller-supplied dispatcher,
// and a small page runtime (event subscription, window controls, dragging).
//
// Threads. The thread that calls Run becomes the GTK thread and owns every
// window and web-view object. Bound calls run on the window's worker pool,
// never on the GTK thread. Replies and events travel back through one ordered
// queue, so events reach the page in the order Emit was called (across
// threads: in the order the calls took the queue's lock). Every public method
// of Window may be called from any thread; the ones that answer (dialogs,
// clipboard) wait for the GTK thread, which itself never waits for a worker:
// called on the GTK thread (from on_second_launch, say) they fail at once.

// GTK and WebKit types stay inside the package's .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::webview {

// ---- Assets -----------------------------------------------------------------

// One file of the page assets. `data` stays valid while `keep` (or, for
// embedded assets, the process) lives.
struct Asset {
  std::string_view data;
  std::string mime;
  std::shared_ptr<const void> keep;
};

// A read-only folder of page assets, addressed by relative names such as
// "index.html" or "js/app.js". Open returns a kNotFound error for a missing
// file. Implementations must be safe to call from the GTK thread at any time.
class AssetFS {
 public:
  virtual ~AssetFS() = default;
  virtual Result<Asset> Open(std::string_view name) const = 0;
};

// The content type served for a file name, by its extension (lower-cased):
// "text/javascript" for .js/.mjs, "application/wasm", fonts, images, JSON,
// CSS, HTML, … and "application/octet-stream" for anything unknown.
std::string MimeType(std::string_view name);

// Assets compiled into the program as a GResource whose files sit under
// `prefix` (for example "/ardun/dist"). Names with ".." segments, a leading
// "/" or NUL are not found.
std::shared_ptr<const AssetFS> ResourceFS(std::string prefix);

// The page assets of the program (the folder frontend/src, embedded at build
// time).
std::shared_ptr<const AssetFS> DistFS();

// The policy an HTML page declares for itself in
// <meta http-equiv="Content-Security-Policy" content="...">, or "" when it
// declares none. The window sends a page's own policy as its header, so the
// header never narrows what the page allows.
std::string PagePolicy(std::string_view html);

// ---- Page bridge helpers ----------------------------------------------------

// `text` as a JavaScript string literal in double quotes: quotes, backslash,
// control characters, "<", ">", "&", U+2028 and U+2029 are escaped, invalid
// UTF-8 becomes U+FFFD. Safe inside a <script> element and in evaluated code.
std::string JSString(std::string_view text);

// The Debian package that holds the web view runtime.
inline constexpr std::string_view kRuntimePackage = "libwebkit2gtk-4.1-0";

// The line to add to a failed window start's message when its text names the
// web view runtime ("webkit" in any letter case): how to install it; else "".
std::string RuntimeHint(std::string_view error_text);

// ---- Window -----------------------------------------------------------------

struct Color {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

enum class StartState { kNormal, kMinimised, kHidden };

// Answers one bound call: a JSON text (the result, "null" for none) or an
// error whose text the page's promise rejects with. Call exactly once, from
// any thread, before the Window is destroyed (calls after Run has returned
// are dropped).
using Reply = std::function<void(Result<std::string>)>;
// Runs one bound call on a worker: method name, the arguments as the JSON text
// of an array (as the page sent it), and the reply.
using Dispatcher =
    std::function<void(const std::string& method, const std::string& args, Reply reply)>;

class Window;

// The other launch's command line (without the program path) and working folder.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

struct Options {
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool resizable = true;
  StartState start = StartState::kNormal;
  // Shown before the page paints; alpha 0 with `translucent` for a see-through window.
  Color background;
  bool translucent = false;  // RGBA visual, app-paintable window, transparent web view
  bool keep_above = false;
  bool tool_window = false;  // utility window: no taskbar or pager entry
  bool centre = false;       // first shown in the middle of its screen
  // Asks GTK for the dark variant of its theme. GTK keeps this per screen, so
  // it holds for every window of the program, and it is never switched back.
  bool dark = false;
  std::string wm_class;       // WM_CLASS (name and class); empty: the program's
  bool context_menu = false;  // the web view's own menu
  bool developer_extras = false;
  // Lets a WebDriver (WebKitWebDriver, over the inspector server it names in
  // WEBKIT_INSPECTOR_SERVER) drive this window's page for tests. Honoured in
  // developer builds only; a release build ignores it.
  bool automation = false;
  // Where localStorage, cookies and caches live, created owner-only; empty
  // keeps them in memory for this run.
  std::string profile_dir;

  std::shared_ptr<const AssetFS> assets;  // required
  std::string start_page = "index.html";
  // Content-Security-Policy sent with every asset, except an HTML page that
  // declares its own policy: that one is sent for it instead.
  std::string csp =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' data: blob:; "
      "media-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'";

  // The bound object: window[bound_name] gets one function per name in
  // `methods`, each resolving with the decoded JSON answer of `dispatch`.
  std::string bound_name = "API";
  std::vector<std::string> methods;
  Dispatcher dispatch;
  int workers = 4;

  // Camera and microphone requests of the app's own origin are granted (main
  // window); otherwise denied. Notifications and location are always denied.
  bool allow_user_media = false;

  // Called with links the page opens that leave the app (http, https, mailto);
  // empty uses the desktop's default handler. Runs on the GTK thread.
  std::function<void(const std::string& url)> open_external;

  // Single instance: with a non-empty id only one Run per id and user holds
  // the window; a later Run hands its arguments to the holder and returns
  // kHandedOver at once. `on_second_launch` runs on the GTK thread.
  std::string instance_id;
  std::vector<std::string> args;
  std::function<void(Window&, const SecondLaunch&)> on_second_launch;

  // Hooks. on_startup runs once on a worker after the window is realised.
  // before_close runs on a worker at the first close request (window close
  // button, the page's quit, Close()); the window closes when it returns. A
  // second close request closes at once. on_shutdown runs on the calling
  // thread after the window has gone and its main loop has returned, with
  // Emit already switched off.
  std::function<void(Window&)> on_startup;
  std::function<void(Window&)> before_close;
  std::function<void()> on_shutdown;
};

enum class RunEnd { kClosed, kHandedOver };

class Window {
 public:
  // Builds nothing yet; Run opens the window.
  explicit Window(Options options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Opens the window and runs GTK's main loop on the calling thread until the
  // window has closed and on_shutdown has returned. Fails when there is no X
  // display, when the options are unusable or the single-instance lock cannot
  // be set up. Call once.
  Result<RunEnd> Run();

  // Sends the event to the page: its runtime's listeners for `name` receive
  // the value of `payload_json` (a JSON text). Dropped before Run and after
  // the window has closed.
  void Emit(std::string_view name, std::string_view payload_json);

  void Show();      // maps the window (and deiconifies)
  void Hide();      // unmaps it
  void Present();   // shows, deiconifies and raises it
  void Minimise();  // iconifies it
  void ToggleMaximise();
  void SetKeepAbove(bool above);
  // A close request, as from the window's close button.
  void Close();
  // True while iconified (as last reported by the window manager).
  bool IsMinimised() const;
  // Called on the GTK thread each time the window is iconified or restored
  // (null: nothing). Safe from any thread; once it returns, the function it
  // replaced is no longer running nor called.
  void OnMinimisedChange(std::function<void()> fn);
  // The X window id, 0 before the window is realised.
  unsigned long NativeID() const;

  // Where the window is, as GTK knows it (screen pixels), and the size of
  // the screen it is on: the primary monitor's, else the last one's; zero
  // when there is none. Fails when the window is not open.
  struct Placement {
    int x = 0, y = 0, w = 0, h = 0;
    int screen_w = 0, screen_h = 0;
  };
  Result<Placement> GetPlacement();
  // Moves and sizes the window through GTK (the window manager may refuse).
  void SetPlacement(int x, int y, int w, int h);

  // File dialogs, modal to the window. A cancel is an empty path and no error.
  // `pattern` holds wildcards separated by ";" ("*.txt;*.md"); non-empty
  // gives the one filter "Supported files (PATTERN)".
  Result<std::string> OpenFile(std::string_view title, std::string_view pattern);
  Result<std::string> OpenFolder(std::string_view title);
  // Asks before replacing an existing file.
  Result<std::string> SaveFile(std::string_view title, std::string_view suggested_name);

  // The clipboard's text ("" when it holds none).
  Result<std::string> ClipboardText();
  Status SetClipboardText(std::string_view text);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ardun::webview

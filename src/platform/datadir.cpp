/*
 * Works out per-user paths from the environment and maintains the autostart entry built on them.
 * Getenv, Home and XdgDir resolve the base folders; DataDir and AutoStartPath append the build's
 * name to the result, and errors from a missing home folder pass up unchanged. SetAutoStart
 * combines the path with the Exec line from AutoStartExec and writes only when the file differs.
 * Nothing is cached, so a changed environment takes effect at the next call.
 */
#include "platform/datadir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "store/files.h"

namespace ardun::platform {
namespace {

// Unset and empty variables both come back as an empty string, so callers need one test for the
// two.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes HOME only when it is absolute, then asks the password database for the real user id. The
// entry's strings live in buf, so the folder is copied into a std::string before returning. A zero
// return with found still null means there is no such user.
Result<std::string> Home() {
  std::string home = Getenv("HOME");
  if (!home.empty() && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return Error("cannot find your home folder to keep Ardun's data (set HOME or ARDUN_DATA_DIR)");
}

Result<std::string> XdgDir(const char* var, const char* fallback) {
  // The base-directory rules ignore relative values.
  std::string v = Getenv(var);
  if (!v.empty() && v[0] == '/') return v;
  auto home = Home();
  if (!home) return home.error();
  return *home + "/" + fallback;
}

}  // namespace

std::string_view AppName() {
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
  return "ArdunAI-Dev";
#else
  return "ArdunAI";
#endif
}

Result<std::string> ConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> DataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

Result<std::string> DataDir() {
  std::string env = Getenv("ARDUN_DATA_DIR");
  // An explicit folder wins even when it is relative, unlike the XDG variables.
  if (!env.empty()) return env;
  auto config = ConfigHome();
  if (!config) return config.error();
  return *config + "/" + std::string(AppName());
}

Result<std::string> CreateDataDir() {
  auto dir = DataDir();
  if (!dir) return dir;
  if (auto made = store::MakeDirs(*dir, 0700); !made)
    return made.error().Wrap("create the data folder: %w");
  return dir;
}

Result<std::string> AutoStartPath() {
  auto config = ConfigHome();
  if (!config) return config.error();
  return *config + "/autostart/" + std::string(AppName()) + ".desktop";
}

Result<std::string> AutoStartExec(std::string_view exe) {
  std::string out = "\"";
  for (char c : exe) {
    // Where char is signed, UTF-8 bytes are negative and would fall under the 0x20 limit; the cast
    // keeps such paths acceptable.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return Error("the program's path cannot be written into an autostart entry");
    switch (c) {
      // Inside a quoted Exec argument these four are escaped with a backslash;
      // the value is then a desktop-entry string, where a backslash is doubled.
      case '"':
      case '`':
      case '$':
        // Two backslashes go into the file: reading the desktop-entry string leaves one, and the
        // Exec quoting then uses it up, so $ is written as \\$ and arrives as $.
        out += "\\\\";
        out += c;
        break;
      case '\\':
        // One backslash needs four in the file: four are read as two, and two are unquoted to one.
        out += "\\\\\\\\";
        break;
      case '%':  // a field code marker in Exec
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += "\" --autostart";
  return out;
}

Status SetAutoStart(bool on) {
  auto path = AutoStartPath();
  if (!path) return path.error();
  if (!on) {
    // ENOENT is accepted so that switching off twice succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return Error("remove the autostart entry: " + std::string(std::strerror(errno)));
    return Ok();
  }
  char exe[4096];
  // readlink adds no terminating NUL, so the path is taken by the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0)
    return Error("cannot find the program's own path: " + std::string(std::strerror(errno)));
  auto exec = AutoStartExec(std::string_view(exe, static_cast<size_t>(n)));
  if (!exec) return exec.error();
  std::string wanted = "[Desktop Entry]\nType=Application\nName=Ardun AI\nExec=" + *exec +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // An entry that cannot be opened, such as one not yet there, falls through to the write below.
  std::ifstream in(*path, std::ios::binary);
  if (in) {
    std::ostringstream current;
    current << in.rdbuf();
    if (current.str() == wanted) return Ok();
  }
  return store::WriteToDisk(*path, wanted);
}

// Only tests that the entry opens; its contents are not compared, so an edited entry still counts
// as enabled.
bool AutoStartEnabled() {
  auto path = AutoStartPath();
  if (!path) return false;
  std::ifstream in(*path, std::ios::binary);
  return static_cast<bool>(in);
}

}  // namespace ardun::platform

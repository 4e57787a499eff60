/*
 * Reports memory and disk state, locks the screen and checks scan requests using what Linux
 * offers. `MemoryStats` only reads /proc/meminfo and leaves the judging to `ParseMeminfo`, which
 * works on any text; `Permissions` takes its storage figures from `DiskFree`. The antivirus and
 * driver queries end in fixed failures, and nothing is kept between calls.
 */
#include "platform/status.h"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "platform/process.h"

namespace ardun::platform {
namespace {

// The value of "Key:   123 kB" in bytes, or nullopt.
std::optional<uint64_t> MeminfoBytes(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key directly, so a longer name that starts with the key does not
    // match. The size test comes first because it makes the index valid.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    std::string_view rest = text::TrimSpace(line.substr(key.size() + 1));
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    // `p` is the first character after the digits: "16384 kB" leaves "kB" and yields 16384 * 1024
    // = 16777216 bytes.
    std::string_view unit = text::TrimSpace(std::string_view(p, rest.data() + rest.size() - p));
    if (unit == "kB") {
      // Rejects values whose product would wrap around in 64 bits.
      if (v > UINT64_MAX / 1024) return std::nullopt;
      v *= 1024;
    } else if (!unit.empty()) {
      return std::nullopt;
    }
    return v;
  }
  return std::nullopt;
}

}  // namespace

void to_json(Json& j, const MemoryStatus& m) {
  j = Json{{"total", m.total}, {"available", m.available}, {"used", m.used}, {"load", m.load}};
}

Result<MemoryStatus> ParseMeminfo(std::string_view text) {
  auto total = MeminfoBytes(text, "MemTotal");
  auto available = MeminfoBytes(text, "MemAvailable");
  if (!total || !available) return Error("Linux did not report the memory state");
  // These checks keep the division by `total` and the unsigned subtraction below valid.
  if (*total == 0 || *total < *available)
    return Error("Linux reported a memory state that does not add up");
  MemoryStatus m;
  m.total = *total;
  m.available = *available;
  m.used = *total - *available;
  // The 128-bit product cannot overflow for any 64-bit `used`. The result rounds down: 11999 used
  // of 16000 is 74.99 and gives 74.
  m.load = static_cast<uint32_t>((static_cast<unsigned __int128>(m.used) * 100) / m.total);
  return m;
}

Result<MemoryStatus> MemoryStats() {
  std::ifstream in("/proc/meminfo");
  if (!in) return Error("Linux did not report the memory state");
  std::ostringstream s;
  s << in.rdbuf();
  return ParseMeminfo(s.str());
}

Status TrimMemory() {
  // malloc_trim's answer only says whether anything could be released; having
  // nothing to give back is not a failure.
  ::malloc_trim(0);
  return Ok();
}

DiskSpace DiskFree(std::string_view path) {
  // A NUL would cut the path short in `c_str()` and measure a different place.
  if (path.empty() || path.find('\0') != std::string_view::npos) return {};
  struct statvfs st;
  if (::statvfs(std::string(path).c_str(), &st) != 0) return {};
  // f_bavail leaves out blocks reserved for privileged users. Both counts are in units of f_frsize
  // and are widened before multiplying.
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<uint64_t>(st.f_blocks) * st.f_frsize, true};
}

Json Permissions(std::string_view folder) {
  Json j = Json::object();
  j["screen"] = "allowed";
  j["input"] = "allowed";
  for (const char* k : {"camera", "microphone", "location", "notifications"}) j[k] = "unknown";
  if (DiskSpace d = DiskFree(folder); d.ok)
    j["storage"] = Json{{"freeGB", d.free >> 30}, {"totalGB", d.total >> 30}};
  return j;
}

Status LockScreen() {
  Command cmd;
  cmd.argv = {"loginctl", "lock-session"};
  HideWindow(cmd);
  auto child = Child::Start(cmd);
  if (!child) return child.error().Wrap("cannot lock the screen: %w");
  // Without this, the destructor would kill loginctl on return, perhaps before it had locked
  // anything.
  child->Detach();
  return Ok();
}

Result<std::string> CheckScanRequest(std::string_view scope, std::string_view folder) {
  if (scope == "quick") return std::string();
  if (scope != "custom") return Error("scan scope must be quick or custom");
  // Works on the text alone, without resolving links: "/a/./b/../c/" becomes "/a/c/" and then
  // "/a/c". The size test keeps the root "/" intact.
  std::string clean = std::filesystem::path(std::string(folder)).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // The emptiness and leading slash tests use the folder as given, while length and characters are
  // tested on the cleaned form that is returned.
  if (folder.empty() || folder[0] != '/' || clean.size() > 500 ||
      clean.find_first_of(std::string_view("\r\n\0\"", 4)) != std::string::npos)
    return Error("that folder path cannot be scanned");
  struct stat st;
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(clean.c_str(), &st) != 0) return Error("that folder is not reachable");
  if (!S_ISDIR(st.st_mode)) return Error("choose a folder to scan, not a single file");
  return clean;
}

Result<Json> LinuxSystemQueries::DefenderStatus() {
  return Error(std::string(kDefenderUnavailable));
}

Status LinuxSystemQueries::StartDefenderScan(std::string_view scope, std::string_view folder) {
  auto checked = CheckScanRequest(scope, folder);
  if (!checked) return checked.error();
  return Error(std::string(kDefenderUnavailable));
}

Status LinuxSystemQueries::StopDefenderScan() { return Error(std::string(kDefenderUnavailable)); }

Result<Json> LinuxSystemQueries::ExternalAV() {
  return Error(std::string(kSecurityCenterUnavailable));
}

Result<Json> LinuxSystemQueries::DriverIssues() { return Error(std::string(kDevicesUnavailable)); }

}  // namespace ardun::platform

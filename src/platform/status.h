// Questions about the state of the PC for the Guard and Tune pages, the online
// account's device record and the remote "lock" command.
//
// Memory, disk and screen locking use Linux's own facilities (/proc/meminfo,
// malloc_trim, statvfs, loginctl). Antivirus and device-driver questions go
// through `SystemQueries`; Linux has no counterpart of those services, so its
// implementation answers that they are unavailable, and tests use
// `FakeSystemQueries`. Every function is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::platform {

// Physical memory in bytes; used = total - available; load in percent (0-100).
struct MemoryStatus {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  uint32_t load = 0;
};
// JSON {"total","available","used","load"}.
void to_json(nlohmann::ordered_json& j, const MemoryStatus& m);

// Reads /proc/meminfo. Fails with "Linux did not report the memory state" when
// it cannot be read, and "Linux reported a memory state that does not add up"
// for a zero total or more available than total.
Result<MemoryStatus> MemoryStats();
// Parses the text of /proc/meminfo (MemTotal and MemAvailable), with the same failures.
Result<MemoryStatus> ParseMeminfo(std::string_view text);

// Returns freed heap pages of this process to the system (malloc_trim).
Status TrimMemory();

// Free bytes for this user and total bytes of the file system holding `path`;
// `ok` is false (both 0) for a path holding NUL or one that cannot be measured.
struct DiskSpace {
  uint64_t free = 0;
  uint64_t total = 0;
  bool ok = false;
};
DiskSpace DiskFree(std::string_view path);

// {"screen","input","camera","microphone","location","notifications"[,"storage"]}.
// Linux keeps no per-user consent for camera, microphone, location or
// notifications, so those read "unknown"; "storage" ({"freeGB","totalGB"}, whole
// GiB rounded down) is present only when `folder`'s disk could be measured.
// Never fails.
nlohmann::ordered_json Permissions(std::string_view folder);

// Locks the screen ("loginctl lock-session") without waiting for it. Fails only
// when that cannot be started.
Status LockScreen();

// The checks of a scan request, before any antivirus is asked: scope "quick",
// or "custom" with an absolute, reachable folder of at most 500 bytes and no
// CR, LF, NUL or double quote. Returns the lexically cleaned folder ("" for quick).
Result<std::string> CheckScanRequest(std::string_view scope, std::string_view folder);

// The antivirus and device questions. Records are the pages' JSON:
// status {"realTimeProtectionEnabled","antivirusEnabled","signatureUpdated",
// "lastQuickScan","quickScanInProgress","fullScanInProgress",
// "disableRealtimeMonitoring"}; products [{"name","productState","pathSigned"}];
// devices [{"name","deviceId","errorCode","category"}] (at most 200).
class SystemQueries {
 public:
  virtual ~SystemQueries() = default;
  virtual Result<nlohmann::ordered_json> DefenderStatus() = 0;
  // Checks the request with CheckScanRequest first.
  virtual Status StartDefenderScan(std::string_view scope, std::string_view folder) = 0;
  virtual Status StopDefenderScan() = 0;
  virtual Result<nlohmann::ordered_json> ExternalAV() = 0;
  virtual Result<nlohmann::ordered_json> DriverIssues() = 0;
};

// Linux: none of these services exists, so every answer is its "unavailable"
// failure (a scan request is still checked first, so a bad one gets its own text).
class LinuxSystemQueries final : public SystemQueries {
 public:
  Result<nlohmann::ordered_json> DefenderStatus() override;
  Status StartDefenderScan(std::string_view scope, std::string_view folder) override;
  Status StopDefenderScan() override;
  Result<nlohmann::ordered_json> ExternalAV() override;
  Result<nlohmann::ordered_json> DriverIssues() override;
};

// Texts of the unavailable answers.
inline constexpr std::string_view kDefenderUnavailable =
    "Defender antivirus is not available on this Linux PC.";
inline constexpr std::string_view kSecurityCenterUnavailable =
    "There is no security center on this Linux PC, so other antivirus products cannot be listed.";
inline constexpr std::string_view kDevicesUnavailable =
    "Linux does not report devices with driver problems on this PC.";

}  // namespace ardun::platform

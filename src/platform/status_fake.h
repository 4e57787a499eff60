// A scriptable SystemQueries for tests of the pages and services that use it.
// Not thread-safe: set it up before use.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace ardun::platform {

class FakeSystemQueries final : public SystemQueries {
 public:
  // Each answer is either the record or the failure text set here.
  Result<nlohmann::ordered_json> status = nlohmann::ordered_json::object();
  Result<nlohmann::ordered_json> products = nlohmann::ordered_json::array();
  Result<nlohmann::ordered_json> devices = nlohmann::ordered_json::array();
  Status scan_result = Ok();
  // Every accepted scan request as "scope:folder", and "stop" for each stop.
  std::vector<std::string> calls;

  Result<nlohmann::ordered_json> DefenderStatus() override { return status; }
  Status StartDefenderScan(std::string_view scope, std::string_view folder) override {
    auto checked = CheckScanRequest(scope, folder);
    if (!checked) return checked.error();
    calls.push_back(std::string(scope) + ":" + *checked);
    return scan_result;
  }
  Status StopDefenderScan() override {
    calls.push_back("stop");
    return scan_result;
  }
  Result<nlohmann::ordered_json> ExternalAV() override { return products; }
  Result<nlohmann::ordered_json> DriverIssues() override { return devices; }
};

}  // namespace ardun::platform

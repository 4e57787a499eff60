// The application core's connector service: the connector manager over the
// core's database, tool registry and vault, seen through the `Connectors`
// seam. Its changes reach the pages as the event "connectors" with the whole
// list, and refresh the capability catalogue.
#pragma once

#include <memory>

#include "app/services.h"

namespace ardun::app {

class App;

// REQUIRES: the app's DB, Tools and Vault exist and outlive the result.
std::unique_ptr<Connectors> NewConnectors(App& app);

}  // namespace ardun::app

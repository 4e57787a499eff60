// The application core's messaging hub: the `Hub` over the core's database and
// vault, seen through the `Messaging` seam. Each logged message reaches the
// pages as "hub:message"; each incoming text of an approved contact with
// auto-reply on is answered through `App::replyToContact`, as a request from
// an outside sender. Also the assistant's tool "messaging.send".
#pragma once

#include <memory>

#include "app/services.h"
#include "base/error.h"

namespace ardun::hub {
class Hub;
}

namespace ardun::app {

class App;

// Builds the hub ("messaging hub: %w" when its table cannot be made) and
// registers "messaging.send". REQUIRES: the app's DB, Vault, Tools and Brain
// exist and outlive the result.
Result<std::unique_ptr<Messaging>> NewMessaging(App& app);

// The hub behind `a.Hub`, or null when there is none.
hub::Hub* HubOf(App& a);

}  // namespace ardun::app

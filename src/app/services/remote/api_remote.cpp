// The bound methods of remote access: the answer to a consent request and the
// Stop button of the sharing banner.
#include "app/api.h"
#include "app/services/remote/remote.h"

namespace ardun::app {

Status API::RemoteRespond(const std::string& id, bool allow) {
  // A consent answer must come from whoever can unlock this PC.
  TRY(app_.guard());
  return app_.Remote->Respond(id, allow);
}

// Stopping a running session must always work, locked or not.
Result<bool> API::RemoteStop() {
  return app_.Remote->stopRemote();
}

void RegisterRemoteAPI(rpc::Methods<API>& t) {
  t.Add("RemoteRespond", &API::RemoteRespond, kRefusedLocked).Add("RemoteStop", &API::RemoteStop, kAllowedLocked);
}

}  // namespace ardun::app

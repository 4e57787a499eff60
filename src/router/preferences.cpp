/*
 * Converts the routing choices to and from their JSON object.
 */
#include "router/preferences.h"

namespace ardun::router {

void to_json(Json& j, const Preferences& p) {
  j = Json::object();
  j["strategy"] = p.strategy;
  j["provider"] = p.provider;
  j["model"] = p.model;
  j["allowCloud"] = p.allow_cloud;
}

void from_json(const Json& j, Preferences& p) {
  // Checked before the first field is read, so a non-object throws with `p` untouched.
  if (!j.is_object()) throw Json::type_error::create(302, "router must be an object", &j);
  json::GetTo(j, "strategy", p.strategy);
  json::GetTo(j, "provider", p.provider);
  json::GetTo(j, "model", p.model);
  json::GetTo(j, "allowCloud", p.allow_cloud);
}

}  // namespace ardun::router

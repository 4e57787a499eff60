/*
 * Turns approval requests and standing grants into JSON objects and back. Each type's key names
 * are written out twice, once in its writer and once in its reader, so a field that is added or
 * renamed must change in both to survive a round trip.
 */
#include "tools/approval.h"

namespace ardun::tools {

void to_json(Json& j, const ApprovalRequest& r) {
  j = Json{{"id", r.id},         {"tool", r.tool},     {"risk", r.risk},
           {"summary", r.summary}, {"target", r.target}, {"folder", r.folder},
           {"source", r.source},   {"ts", r.ts}};
}

void from_json(const Json& j, ApprovalRequest& r) {
  json::GetTo(j, "id", r.id);
  json::GetTo(j, "tool", r.tool);
  json::GetTo(j, "risk", r.risk);
  json::GetTo(j, "summary", r.summary);
  json::GetTo(j, "target", r.target);
  json::GetTo(j, "folder", r.folder);
  json::GetTo(j, "source", r.source);
  json::GetTo(j, "ts", r.ts);
}

void to_json(Json& j, const Grant& g) {
  j = Json{{"tool", g.tool}, {"scope", g.scope}, {"added", g.added}};
}

void from_json(const Json& j, Grant& g) {
  json::GetTo(j, "tool", g.tool);
  json::GetTo(j, "scope", g.scope);
  json::GetTo(j, "added", g.added);
}

}  // namespace ardun::tools

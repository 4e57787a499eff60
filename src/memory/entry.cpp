/*
 * Converts memory records to and from JSON and checks kind names against the fixed list; both
 * converters must use the same keys, or a field written by one is not read back by the other.
 */
#include "memory/entry.h"

#include <algorithm>

namespace ardun::memory {

bool IsKind(std::string_view kind) {
  return std::find(AllKinds.begin(), AllKinds.end(), kind) != AllKinds.end();
}

void to_json(Json& j, const Entry& e) {
  // Starting from a new object drops whatever `j` held before.
  j = Json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["content"] = e.content;
  j["importance"] = e.importance;
  j["tags"] = e.tags;
  j["source"] = e.source;
  j["created"] = e.created;
  j["accessed"] = e.accessed;
  j["hits"] = e.hits;
  j["hash"] = e.hash;
}

void from_json(const Json& j, Entry& e) {
  json::GetTo(j, "id", e.id);
  json::GetTo(j, "kind", e.kind);
  json::GetTo(j, "content", e.content);
  json::GetTo(j, "importance", e.importance);
  json::GetTo(j, "tags", e.tags);
  json::GetTo(j, "source", e.source);
  json::GetTo(j, "created", e.created);
  json::GetTo(j, "accessed", e.accessed);
  json::GetTo(j, "hits", e.hits);
  json::GetTo(j, "hash", e.hash);
}

}  // namespace ardun::memory

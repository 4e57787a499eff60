// Statistics, the concept graph, knowledge listing and forgetting.
#include "base/json.h"
#include "brisel/engine.h"
#include "store/db.h"

namespace ardun::brisel {
namespace {

constexpr int kDefaultGraphNodes = 80;
// A request outside 1 to 300 gets the default of 80 nodes, not the nearest limit.
constexpr int kMaxGraphNodes = 300;
constexpr int kDefaultListLimit = 100;
constexpr int kMaxListLimit = 500;

// The learning level: grows by one for every factor of 3 in the knowledge
// mass (items plus a tenth of the concepts) from 10 on.
int Level(int64_t concepts, int64_t knowledge) {
  // Integer division: fewer than 10 concepts add nothing. With 50 concepts and 85 items the mass
  // is 90, which goes to 30, 10 and 3, giving level 4.
  int64_t m = concepts / 10 + knowledge;
  int level = 1;
  while (m >= 10) {
    m /= 3;
    ++level;
  }
  return level;
}

// Expects the columns in the order id, kind, subject, content, weight, created, updated. The final
// 0 is the score, as a listing has no query to rank against.
Knowledge ReadKnowledge(const store::Row& r) {
  return Knowledge{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Real(4), r.Int(5), r.Int(6), 0};
}

}  // namespace

// Only the first two counts are required; if one of them fails, its error is returned and the rest
// stays unset.
Status Engine::Stats(const Context& ctx, brisel::Stats* out) const {
  *out = {};
  out->interactions = TRY(db_->QueryRow(ctx, "SELECT COUNT(*) FROM brisel_interactions")).Int(0);
  out->knowledge = TRY(db_->QueryRow(ctx, "SELECT COUNT(*) FROM brisel_knowledge")).Int(0);

  // The remaining counters are decoration: a failure leaves them at 0.
  if (auto r = db_->QueryRow(ctx, "SELECT COUNT(*) FROM brisel_concepts"))
    out->concepts = r->Int(0);
  if (auto r = db_->QueryRow(ctx, "SELECT COUNT(*) FROM brisel_edges")) out->edges = r->Int(0);
  int64_t cursor = 0;
  Json stored;
  // A missing or non-integer cursor counts as 0, so every interaction with a positive rid is
  // pending.
  if (db_->GetJSON("brisel.cursor", stored) && stored.is_number_integer()) {
    cursor = stored.get<int64_t>();
  }
  if (auto r =
          db_->QueryRow(ctx, "SELECT COUNT(*) FROM brisel_interactions WHERE rid>?", {cursor})) {
    out->pending = r->Int(0);
  }
  if (auto rows = db_->Query(ctx, "SELECT kind, COUNT(*) FROM brisel_knowledge GROUP BY kind")) {
    for (const auto& r : *rows) out->byKind[r.Text(0)] = r.Int(1);
  }

  // With 40 interactions and 10 pending this gives 0.75. None at all counts as complete, which
  // also avoids dividing by zero.
  out->progress = out->interactions <= 0 ? 1.0
                                         : static_cast<double>(out->interactions - out->pending) /
                                               static_cast<double>(out->interactions);
  out->level = Level(out->concepts, out->knowledge);
  out->lastLearn = last_learn_;
  out->loopRunning = Running();
  return Ok();
}

// Picks the most frequent concepts as nodes, then the heaviest edges among them. Both lists are
// cleared first, so earlier contents don't survive, even on an error.
Status Engine::Graph(const Context& ctx, int n, std::vector<GraphNode>* nodes,
                     std::vector<GraphEdge>* edges) const {
  nodes->clear();
  edges->clear();
  if (n < 1 || n > kMaxGraphNodes) n = kDefaultGraphNodes;
  auto rows = TRY(db_->Query(
      ctx, "SELECT term,freq FROM brisel_concepts ORDER BY freq DESC, last DESC LIMIT ?", {n}));
  if (rows.empty()) return Ok();

  std::string placeholders;
  store::Args terms;
  for (const auto& r : rows) {
    nodes->push_back(GraphNode{r.Text(0), r.Int(1)});
    placeholders += placeholders.empty() ? "?" : ",?";
    terms.emplace_back(r.Text(0));
  }
  store::Args args = terms;
  // The terms are bound twice, once for a and once for b, so both ends of each edge are among the
  // nodes. For 80 nodes that makes 160 terms plus the limit of 320 edges.
  args.insert(args.end(), terms.begin(), terms.end());
  args.emplace_back(4 * n);
  auto edge_rows =
      TRY(db_->Query(ctx,
                     "SELECT a,b,weight FROM brisel_edges WHERE a IN (" + placeholders +
                         ") AND b IN (" + placeholders + ") ORDER BY weight DESC LIMIT ?",
                     args));
  for (const auto& r : edge_rows) edges->push_back(GraphEdge{r.Text(0), r.Text(1), r.Real(2)});
  return Ok();
}

Result<std::vector<Knowledge>> Engine::ListKnowledge(const Context& ctx, std::string_view kind,
                                                     int limit, int offset) const {
  std::string sql =
      "SELECT id,kind,COALESCE(subject,''),content,weight,created,updated FROM brisel_knowledge";
  store::Args args;
  if (!kind.empty()) {
    sql += " WHERE kind=?";
    args.emplace_back(kind);
  }
  sql += " ORDER BY updated DESC LIMIT ? OFFSET ?";
  // A limit of 0 or 501 becomes 100. The arguments must be added in the order of the marks: kind
  // if given, limit, offset.
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = TRY(db_->Query(ctx, sql, args));
  std::vector<Knowledge> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ReadKnowledge(r));
  return out;
}

Status Engine::Forget(const Context& ctx, std::string_view id) {
  // The full-text row goes with the item, in one transaction (see New).
  return db_->Transaction(ctx, [&](store::Tx& tx) -> Status {
    // Subject and content are read before the row is deleted, because the FTS5 'delete' command
    // needs the indexed values to find the terms it has to remove.
    auto rows = TRY(
        tx.Query("SELECT rid,COALESCE(subject,''),content FROM brisel_knowledge WHERE id=?", {id}));
    TRY(tx.Exec("DELETE FROM brisel_knowledge WHERE id=?", {id}));
    // An unknown id yields no rows, so nothing is removed from the index and the call still
    // succeeds.
    for (const auto& r : rows) {
      TRY(
          tx.Exec("INSERT INTO brisel_knowledge_fts(brisel_knowledge_fts,rowid,subject,content) "
                  "VALUES('delete',?,?,?)",
                  {r.Int(0), r.Text(1), r.Text(2)}));
    }
    return Ok();
  });
}

}  // namespace ardun::brisel

// Recall, the prompt context and offline answers.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "brisel/engine.h"
#include "embed/embed.h"
#include "providers/gguf.h"
#include "store/db.h"

namespace ardun::brisel {
namespace {

constexpr size_t kQueryTerms = 12;
// Both ranking paths stop here before vectors are compared, so an item ranked below 300 by text
// alone is never returned, however similar its vector is.
constexpr int kCandidates = 300;
constexpr int kDefaultRecall = 6;
constexpr int kContextItems = 12;
constexpr int kDefaultBudget = 400;
constexpr double kContextMinScore = 0.2;
constexpr double kAnswerQAScore = 0.62;
constexpr double kAnswerRelatedScore = 0.3;
constexpr size_t kAnswerRelatedLines = 4;
constexpr std::string_view kProviderID = "brisel";
constexpr std::string_view kModel = "brisel-v1";
// Items read per statement while the recall postings are filled.
constexpr int kRecallPage = 20000;
// Kinds get tags up to this one; more kinds than that leave kind-filtered
// recalls to SQL.
constexpr uint8_t kRecallNoTag = 255;

}  // namespace

// Brings the in-memory postings up to date with the table, reading just the rows added since the
// last call unless a refill is due. The method is const but changes the index, the kind tags and
// the off flag, so the caller must hold recall_mu_. A tokenizer that can't be made is not an
// error: the flag is set and recalls go to SQL.
Status Engine::syncRecallIndex(const Context& ctx, bool rebuild) const {
  if (!recall_index_) {
    auto tok = memory::FTSTokenizer::New();
    if (!tok) {
      recall_index_off_ = true;
      return Ok();
    }
    recall_index_ = std::make_unique<memory::FullTextIndex>(std::move(*tok));
    rebuild = true;
  }
  // The index and the kind tags must be cleared together: stored items carry tag numbers that have
  // a meaning only through recall_kinds_.
  if (rebuild || recall_index_->NeedsRebuild()) {
    recall_index_->Clear();
    recall_kinds_.clear();
  }
  // Paging goes by rowid, not by offset, so each statement continues right after the last row
  // read. Rows already held are not read again, which is why deletions have to be noticed in
  // recallTop.
  for (int64_t after = recall_index_->LastRowid();;) {
    auto rows = TRY(db_->Query(ctx,
                               "SELECT rid,kind,COALESCE(subject,''),content FROM brisel_knowledge "
                               "WHERE rid>? ORDER BY rid LIMIT ?",
                               {after, kRecallPage}));
    for (const auto& r : rows) {
      const std::string kind = r.Text(1), subject = r.Text(2), content = r.Text(3);
      auto tag = recall_kinds_.find(kind);
      // A new kind takes the current map size as its tag, so the first three kinds get 0, 1 and 2.
      // Numbering ends at 254, which keeps 255 free as the mark for an untagged kind.
      if (tag == recall_kinds_.end() && recall_kinds_.size() < kRecallNoTag) {
        tag = recall_kinds_.emplace(kind, static_cast<uint8_t>(recall_kinds_.size())).first;
      }
      TRY(recall_index_->Add(r.Int(0), {subject, content},
                             tag == recall_kinds_.end() ? kRecallNoTag : tag->second, 0));
    }
    // A short page is the last one. With exactly 20000 rows left, one more query returns nothing
    // and ends the loop here, so rows.back() is not called on an empty result.
    if (rows.size() < static_cast<size_t>(kRecallPage)) break;
    after = rows.back().Int(0);
  }
  return Ok();
}

// Ranks the matches in memory, with recall_mu_ held by the caller. No value means the postings
// can't answer and SQL must; an empty list is a real answer with no matches; an error comes from
// the database.
Result<std::optional<std::vector<memory::FullTextIndex::Hit>>> Engine::recallTop(
    const Context& ctx, const std::string& match, const std::vector<std::string>& kinds,
    int limit) const {
  using Hits = std::optional<std::vector<memory::FullTextIndex::Hit>>;
  if (recall_index_off_) return Hits{};
  // A learner may add an item between the catch-up and the totals: catch up
  // twice before filling the postings again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TRY(syncRecallIndex(ctx, attempt == 2));
    if (recall_index_off_) return Hits{};
    auto terms = recall_index_->QueryTerms(match);
    if (!terms) return Hits{};
    memory::FullTextIndex::Filter filter;
    // Weight must not exclude an item at this stage, since it counts later, in the score Recall
    // computes.
    filter.min_weight = -std::numeric_limits<double>::infinity();
    if (!kinds.empty()) {
      // At 255 kinds the map is full and further kinds would share kRecallNoTag, so tags can no
      // longer tell the kinds apart.
      if (recall_kinds_.size() >= kRecallNoTag) return Hits{};
      for (const std::string& k : kinds) {
        auto it = recall_kinds_.find(k);
        if (it != recall_kinds_.end()) filter.tags.push_back(it->second);
      }
      // After the catch-up, a kind without a tag has no items. The search must end here, because
      // an empty tag list is also what an unfiltered recall passes and would rank every kind.
      if (filter.tags.empty()) return Hits{std::vector<memory::FullTextIndex::Hit>{}};
    }
    // FTS5 keeps its row count and token totals per column in this record. The 2 stands for
    // subject and content, the same two columns given to Add.
    auto rec = TRY(db_->Query(ctx, "SELECT block FROM brisel_knowledge_fts_data WHERE id=1"));
    auto totals = TRY(memory::ParseFTSAverages(rec.empty() ? "" : rec[0].Text(0), 2));
    auto hits = recall_index_->Top(*terms, static_cast<size_t>(limit), filter, totals);
    if (hits) return hits;
    // Items were deleted since: fill the postings again.
  }
  return Hits{};
}

// Works in two stages: text ranking picks the candidates, then vector similarity and weight put
// them in their final order. Text without usable terms gives an empty list before the database is
// touched.
Result<std::vector<Knowledge>> Engine::Recall(const Context& ctx, std::string_view text, int n,
                                              const std::vector<std::string>& kinds) const {
  std::vector<Knowledge> out;
  const std::string match = embed::FTSQuery(text, kQueryTerms);
  if (match.empty()) return out;
  const std::vector<float> query = embed::Vector(text);
  auto score = [&](Knowledge& k, std::string_view vec) {
    const double similarity = embed::Cosine(query, embed::Dequantize(vec));
    // A similarity of 0.6 with weight 4 gives 0.45 + 0.1 = 0.55. Weights above 10 add no more than
    // 10 does.
    k.score = 0.75 * similarity + 0.25 * std::min(k.weight / 10, 1.0);
  };
  auto finish = [&] {
    // The sort is stable, so items with equal scores keep their text ranking. That makes the order
    // of out before this call matter on both paths.
    std::stable_sort(out.begin(), out.end(),
                     [](const Knowledge& a, const Knowledge& b) { return a.score > b.score; });
    // A count out of range becomes the default and is not clamped: 500 gives 6 items, not 100.
    if (n < 1 || n > 100) n = kDefaultRecall;
    if (out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  };

  std::optional<std::vector<memory::FullTextIndex::Hit>> hits;
  {
    // The lock covers the postings only. Rows are read after it is released, so an item may be
    // gone by then; its slot in ranked stays empty and is dropped below.
    std::lock_guard lock(recall_mu_);
    hits = TRY(recallTop(ctx, match, kinds, kCandidates));
  }
  if (hits) {
    // The ranked items read whole, kept in the ranking's order.
    Json ids = Json::array();
    // Maps each rowid to its rank, because the IN query promises no order. With hits 40 and 7, row
    // 7 goes to slot 1 even when it is read first.
    std::unordered_map<int64_t, size_t> at;
    for (size_t i = 0; i < hits->size(); ++i) {
      ids.push_back((*hits)[i].rowid);
      at.emplace((*hits)[i].rowid, i);
    }
    std::vector<std::optional<Knowledge>> ranked(hits->size());
    if (!hits->empty()) {
      // The ids travel as one JSON array, so the statement has a single parameter however many
      // hits there are.
      auto rows = TRY(db_->Query(
          ctx,
          "SELECT id,kind,COALESCE(subject,''),content,weight,created,updated,vec,rid FROM "
          "brisel_knowledge WHERE rid IN (SELECT value FROM json_each(?))",
          {ids.dump()}));
      for (const auto& r : rows) {
        auto it = at.find(r.Int(8));
        if (it == at.end()) continue;
        Knowledge k{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Real(4), r.Int(5), r.Int(6), 0};
        score(k, r.Text(7));
        ranked[it->second] = std::move(k);
      }
    }
    out.reserve(ranked.size());
    for (auto& k : ranked) {
      if (k) out.push_back(std::move(*k));
    }
    finish();
    return out;
  }

  // Without postings: the candidates are ranked inside the full-text table
  // and only the best 300 rows are read whole: sorting every match with its content and vector
  // costs nearly three times as much when common terms match thousands of rows.
  std::string sql =
      "SELECT k.id,k.kind,COALESCE(k.subject,''),k.content,k.weight,k.created,k.updated,k.vec,"
      "f.bm FROM (SELECT brisel_knowledge_fts.rowid AS rid,bm25(brisel_knowledge_fts) AS bm "
      "FROM brisel_knowledge_fts";
  store::Args args{match};
  if (kinds.empty()) {
    sql += " WHERE brisel_knowledge_fts MATCH ?";
  } else {
    // The kind filter has to sit inside the inner query: applied after LIMIT, it would thin out
    // the 300 candidates instead of choosing 300 of the wanted kinds. The arguments follow the
    // order of the marks: match, kinds, limit.
    sql +=
        " JOIN brisel_knowledge k ON k.rid=brisel_knowledge_fts.rowid WHERE "
        "brisel_knowledge_fts MATCH ? AND k.kind IN (";
    for (size_t i = 0; i < kinds.size(); ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(kinds[i]);
    }
    sql += ")";
  }
  // bm25 gives better matches lower values, so ascending order puts the best first. The outer
  // ORDER BY is needed because a join need not keep the order of its subquery.
  sql += " ORDER BY bm LIMIT ?) f JOIN brisel_knowledge k ON k.rid=f.rid ORDER BY f.bm";
  args.emplace_back(kCandidates);
  auto rows = TRY(db_->Query(ctx, sql, args));
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Knowledge k{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Real(4), r.Int(5), r.Int(6), 0};
    score(k, r.Text(7));
    out.push_back(std::move(k));
  }
  finish();
  return out;
}

// Turns the best items into prompt lines, best score first, until the budget is used up. The first
// line that doesn't fit ends the text, even if a shorter one follows.
Result<std::string> Engine::BuildContext(const Context& ctx, std::string_view text,
                                         int budget) const {
  auto items = TRY(Recall(ctx, text, kContextItems));
  const int64_t limit = budget > 0 ? budget : kDefaultBudget;
  int64_t total = 0;
  std::string out;
  for (const auto& k : items) {
    if (k.score < kContextMinScore) continue;
    std::string line = "- (" + k.kind + ") ";
    if (k.kind == "qa") {
      line += "Q: " + text::OneLine(k.subject, 120) + " A: " + text::OneLine(k.content, 280);
    } else {
      line += text::OneLine(k.content, 300);
    }
    line += "\n";
    // Cost is the line's bytes, newline included, divided by four and rounded up: 10 bytes cost 3.
    const int64_t cost = static_cast<int64_t>(line.size() + 3) / 4;
    if (total + cost > limit) break;
    total += cost;
    out += line;
  }
  return out;
}

// Chooses among three replies: the content of a strong question and answer pair, a list of related
// items, or kDontKnowReply. If recall fails, the error is returned and the result holds only the
// provider and model.
Status Engine::Answer(const Context& ctx, const providers::ChatRequest& req,
                      const providers::DeltaFunc& on_delta, providers::ChatResult* result) const {
  *result = {};
  result->Provider = kProviderID;
  result->Model = kModel;
  std::string question;
  // Searches from the end for the latest user message. Without one the question stays empty,
  // recall finds nothing and the reply is kDontKnowReply.
  for (auto it = req.Messages.rbegin(); it != req.Messages.rend(); ++it) {
    if (it->Role == "user") {
      question = it->Content;
      break;
    }
  }
  auto items = TRY(Recall(ctx, question, kDefaultRecall));

  // Points into items, which must stay unchanged while it is used. The best pair is looked for in
  // the whole list, so it can answer even when another kind of item ranks above it.
  const Knowledge* best_qa = nullptr;
  for (const auto& k : items) {
    if (k.kind == "qa" && (!best_qa || k.score > best_qa->score)) best_qa = &k;
  }
  std::string reply;
  if (best_qa && best_qa->score > kAnswerQAScore) {
    reply = best_qa->content;
  } else if (!items.empty() && items.front().score > kAnswerRelatedScore) {
    reply = "Here's what I've learned that relates to that:\n";
    size_t lines = 0;
    for (const auto& k : items) {
      if (lines == kAnswerRelatedLines) break;
      if (k.score < kAnswerRelatedScore) continue;
      if (k.kind == "qa") {
        reply += "- " + text::OneLine(k.subject, 100) + " \xE2\x86\x92 " +
                 text::OneLine(k.content, 240) + "\n";
      } else {
        reply += "- " + text::OneLine(k.content, 240) + "\n";
      }
      ++lines;
    }
  } else {
    reply = kDontKnowReply;
  }

  if (on_delta) {
    size_t start = 0;
    while (start < reply.size() && !ctx.Done()) {
      size_t space = reply.find(' ', start);
      size_t end = space == std::string::npos ? reply.size() : space + 1;
      on_delta(std::string_view(reply).substr(start, end - start));
      start = end;
    }
  }
  // The pieces are views into reply, so it may be moved away only after the last one is sent.
  result->Text = std::move(reply);
  result->FinishReason = "stop";
  return Ok();
}

// The provider keeps the bare engine pointer without owning it, so the engine must outlive the
// provider.
std::shared_ptr<providers::Provider> NewProvider(const Engine* engine, providers::Config cfg) {
  return std::make_shared<providers::FuncProvider>(
      std::move(cfg),
      [engine](const Context& ctx, const providers::ChatRequest& req,
               const providers::DeltaFunc& on_delta, providers::ChatResult* result) {
        return engine->Answer(ctx, req, on_delta, result);
      });
}

}  // namespace ardun::brisel

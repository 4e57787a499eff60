#include "memory/fulltext.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <queue>

namespace ardun::memory {
namespace {

// FTS5 cuts longer tokens to this many bytes, in documents and queries alike.
constexpr size_t kFTSMaxToken = 32768;
// bm25()'s constants in FTS5.
constexpr double kFTSK1 = 1.2;
constexpr double kFTSB = 0.75;
// A term's bound is computed with other roundings than a row's score; this
// margin keeps a bound from falling below a score it must cover.
constexpr double kFTSBoundMargin = 1e-9;

struct FTSTokenSink {
  std::vector<std::string>* out;
};

int FTSTokenCallback(void* ctx, int /*flags*/, const char* token, int n, int /*start*/,
                     int /*end*/) {
  auto* sink = static_cast<FTSTokenSink*>(ctx);
  sink->out->emplace_back(token, std::min(static_cast<size_t>(n), kFTSMaxToken));
  return SQLITE_OK;
}

// FTS5's IDF of a term held by `hits` of `rows` rows.
double FTSIdf(int64_t rows, int64_t hits) {
  double idf = std::log((static_cast<double>(rows - hits) + 0.5) /
                        (static_cast<double>(hits) + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// One term's part of the score, written as FTS5 writes it.
double FTSPart(double idf, double freq, double len, double avgdl) {
  return idf * ((freq * (kFTSK1 + 1.0)) / (freq + kFTSK1 * (1 - kFTSB + kFTSB * len / avgdl)));
}

}  // namespace

struct FTSTokenizer::Impl {
  sqlite3* conn = nullptr;
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  ~Impl() {
    if (tok) api.xDelete(tok);
    if (conn) sqlite3_close(conn);
  }
};

Result<std::unique_ptr<FTSTokenizer>> FTSTokenizer::New() {
  std::unique_ptr<FTSTokenizer> t(new FTSTokenizer);
  t->impl_ = std::make_unique<Impl>();
  Impl& im = *t->impl_;
  if (sqlite3_open_v2(":memory:", &im.conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    return Error("full-text tokenizer: cannot open SQLite");
  }
  fts5_api* fts = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(im.conn, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return Error("full-text tokenizer: SQLite has no FTS5");
  }
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!fts) return Error("full-text tokenizer: SQLite has no FTS5");
  void* user = nullptr;
  if (fts->xFindTokenizer(fts, "unicode61", &user, &im.api) != SQLITE_OK) {
    return Error("full-text tokenizer: unicode61 is missing");
  }
  const char* args[] = {"remove_diacritics", "2"};
  if (im.api.xCreate(user, args, 2, &im.tok) != SQLITE_OK) {
    im.tok = nullptr;
    return Error("full-text tokenizer: unicode61 refused its options");
  }
  return t;
}

FTSTokenizer::~FTSTokenizer() = default;

Status FTSTokenizer::Tokens(std::string_view text, std::vector<std::string>& out) {
  FTSTokenSink sink{&out};
  const int rc = impl_->api.xTokenize(impl_->tok, &sink, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                      static_cast<int>(text.size()), FTSTokenCallback);
  if (rc != SQLITE_OK) return Error("full-text tokenizer failed");
  return Ok();
}

int64_t FullTextIndex::Slot(int64_t rowid) const {
  auto it = std::lower_bound(rowids_.begin(), rowids_.end(), rowid);
  if (it == rowids_.end() || *it != rowid) return -1;
  return it - rowids_.begin();
}

Status FullTextIndex::Post(uint32_t slot, const std::vector<std::string_view>& columns) {
  scratch_.clear();
  for (std::string_view c : columns) TRY(tokenizer_->Tokens(c, scratch_));
  const auto len = static_cast<uint32_t>(scratch_.size());
  lens_[slot] = len;
  tokens_ += len;
  std::sort(scratch_.begin(), scratch_.end());
  for (size_t i = 0; i < scratch_.size();) {
    size_t j = i;
    while (j < scratch_.size() && scratch_[j] == scratch_[i]) ++j;
    if (j - i > UINT16_MAX) broken_ = true;
    const auto tf = static_cast<uint16_t>(std::min<size_t>(j - i, UINT16_MAX));
    Postings& p = terms_[scratch_[i]];
    if (p.docs.empty() || p.docs.back() < slot) {
      p.docs.push_back(slot);
      p.tfs.push_back(tf);
    } else {
      auto pos = std::lower_bound(p.docs.begin(), p.docs.end(), slot);
      p.tfs.insert(p.tfs.begin() + (pos - p.docs.begin()), tf);
      p.docs.insert(pos, slot);
    }
    p.max_tf = std::max(p.max_tf, tf);
    p.min_len = std::min(p.min_len, len);
    i = j;
  }
  return Ok();
}

Status FullTextIndex::Unpost(uint32_t slot, const std::vector<std::string_view>& old_columns) {
  scratch_.clear();
  for (std::string_view c : old_columns) TRY(tokenizer_->Tokens(c, scratch_));
  if (scratch_.size() != lens_[slot]) broken_ = true;  // not the text it was given
  tokens_ -= lens_[slot];
  lens_[slot] = 0;
  std::sort(scratch_.begin(), scratch_.end());
  scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
  for (const std::string& t : scratch_) {
    auto it = terms_.find(t);
    if (it == terms_.end()) {
      broken_ = true;
      continue;
    }
    Postings& p = it->second;
    auto pos = std::lower_bound(p.docs.begin(), p.docs.end(), slot);
    if (pos == p.docs.end() || *pos != slot) {
      broken_ = true;
      continue;
    }
    p.tfs.erase(p.tfs.begin() + (pos - p.docs.begin()));
    p.docs.erase(pos);
    if (p.docs.empty()) terms_.erase(it);
  }
  return Ok();
}

Status FullTextIndex::Add(int64_t rowid, const std::vector<std::string_view>& columns,
                          uint8_t tag, double weight) {
  if (broken_) return Ok();
  if (!rowids_.empty() && rowid <= rowids_.back()) {
    broken_ = true;
    return Ok();
  }
  const auto slot = static_cast<uint32_t>(rowids_.size());
  rowids_.push_back(rowid);
  lens_.push_back(0);
  tags_.push_back(tag);
  weights_.push_back(weight);
  alive_.push_back(1);
  ++live_;
  return Post(slot, columns);
}

void FullTextIndex::SetMeta(int64_t rowid, uint8_t tag, double weight) {
  const int64_t slot = Slot(rowid);
  if (slot < 0 || !alive_[static_cast<size_t>(slot)]) return;
  tags_[static_cast<size_t>(slot)] = tag;
  weights_[static_cast<size_t>(slot)] = weight;
}

Status FullTextIndex::Replace(int64_t rowid, const std::vector<std::string_view>& old_columns,
                              const std::vector<std::string_view>& columns, uint8_t tag,
                              double weight) {
  const int64_t found = Slot(rowid);
  if (broken_ || found < 0 || !alive_[static_cast<size_t>(found)]) return Ok();
  const auto slot = static_cast<uint32_t>(found);
  tags_[slot] = tag;
  weights_[slot] = weight;
  TRY(Unpost(slot, old_columns));
  return Post(slot, columns);
}

Status FullTextIndex::Remove(int64_t rowid, const std::vector<std::string_view>& old_columns) {
  const int64_t found = Slot(rowid);
  if (broken_ || found < 0 || !alive_[static_cast<size_t>(found)]) return Ok();
  const auto slot = static_cast<uint32_t>(found);
  TRY(Unpost(slot, old_columns));
  alive_[slot] = 0;
  --live_;
  // Slots of removed rows are only reclaimed by a rebuild; ask for one when
  // they outnumber the live rows.
  if (rowids_.size() > 4096 && static_cast<int64_t>(rowids_.size()) > 2 * live_) broken_ = true;
  return Ok();
}

void FullTextIndex::Clear() {
  terms_.clear();
  rowids_.clear();
  lens_.clear();
  tags_.clear();
  weights_.clear();
  alive_.clear();
  live_ = 0;
  tokens_ = 0;
  broken_ = false;
}

std::optional<std::vector<std::string>> FullTextIndex::QueryTerms(std::string_view q) {
  std::vector<std::string> terms;
  size_t i = 0;
  while (i < q.size()) {
    if (!terms.empty()) {
      if (q.substr(i, 4) != " OR ") return std::nullopt;
      i += 4;
    }
    if (i >= q.size() || q[i] != '"') return std::nullopt;
    const size_t end = q.find('"', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // A doubled quote inside a phrase is an escaped quote: not a form made here.
    if (end + 1 < q.size() && q[end + 1] == '"') return std::nullopt;
    scratch_.clear();
    if (!tokenizer_->Tokens(q.substr(i + 1, end - i - 1), scratch_)) return std::nullopt;
    if (scratch_.size() != 1) return std::nullopt;
    terms.push_back(std::move(scratch_[0]));
    i = end + 1;
  }
  return terms;
}

std::optional<std::vector<FullTextIndex::Hit>> FullTextIndex::Top(
    const std::vector<std::string>& phrases, size_t limit, const Filter& filter,
    const Totals& totals) const {
  if (broken_ || totals.rows != live_ || totals.tokens != tokens_) return std::nullopt;
  std::vector<Hit> out;
  if (limit == 0 || phrases.empty() || live_ == 0) return out;
  const double avgdl = static_cast<double>(totals.tokens) / static_cast<double>(totals.rows);

  // The distinct terms present, each with its IDF and an upper bound of its
  // part of any row's score; every phrase points at its term.
  struct Term {
    const Postings* p;
    double idf;
    double bound;
  };
  std::vector<Term> terms;
  std::vector<int> phrase_term(phrases.size(), -1);
  for (size_t i = 0; i < phrases.size(); ++i) {
    auto it = terms_.find(phrases[i]);
    if (it == terms_.end()) continue;
    for (size_t t = 0; t < terms.size(); ++t) {
      if (terms[t].p == &it->second) phrase_term[i] = static_cast<int>(t);
    }
    if (phrase_term[i] >= 0) continue;
    const Postings& p = it->second;
    const double idf = FTSIdf(totals.rows, static_cast<int64_t>(p.docs.size()));
    phrase_term[i] = static_cast<int>(terms.size());
    terms.push_back({&p, idf, 0});
  }
  if (terms.empty()) return out;
  // A phrase repeated in the query counts once per repetition.
  std::vector<int> repeats(terms.size(), 0);
  for (int t : phrase_term) {
    if (t >= 0) ++repeats[static_cast<size_t>(t)];
  }
  for (size_t t = 0; t < terms.size(); ++t) {
    const Postings& p = *terms[t].p;
    terms[t].bound = static_cast<double>(repeats[t]) *
                     FTSPart(terms[t].idf, p.max_tf, p.min_len, avgdl) * (1 + kFTSBoundMargin);
  }
  // Terms by rising bound: a prefix whose bounds add up to no more than the
  // worst kept score cannot bring a row into the best on its own
  // ("non-essential"); rows are visited from the other lists and the prefix's
  // postings are only looked up.
  std::vector<size_t> order(terms.size());
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return terms[a].bound < terms[b].bound; });
  std::vector<double> prefix(order.size() + 1, 0);
  for (size_t k = 0; k < order.size(); ++k) prefix[k + 1] = prefix[k] + terms[order[k]].bound;

  std::vector<size_t> cursor(terms.size(), 0);
  std::vector<uint32_t> tf(terms.size(), 0);
  const bool any_tag = filter.tags.empty();
  bool wanted_tag[256] = {};
  for (uint8_t t : filter.tags) wanted_tag[t] = true;

  // The worst kept row on top: the lowest score, among equal scores the latest
  // rowid (every row visited later has a later rowid, so it needs a strictly
  // higher score to enter).
  auto better = [](const Hit& a, const Hit& b) {
    if (a.bm25 != b.bm25) return a.bm25 < b.bm25;  // bm25 is negated: lower is better
    return a.rowid < b.rowid;
  };
  std::priority_queue<Hit, std::vector<Hit>, decltype(better)> best(better);
  double threshold = 0;  // the worst kept score (positive) once `limit` rows are kept
  size_t first_essential = 0;

  while (true) {
    // The next row of the essential lists.
    uint32_t doc = UINT32_MAX;
    for (size_t k = first_essential; k < order.size(); ++k) {
      const size_t t = order[k];
      const Postings& p = *terms[t].p;
      if (cursor[t] < p.docs.size()) doc = std::min(doc, p.docs[cursor[t]]);
    }
    if (doc == UINT32_MAX) break;
    double bound = prefix[first_essential];
    for (size_t k = first_essential; k < order.size(); ++k) {
      const size_t t = order[k];
      const Postings& p = *terms[t].p;
      tf[t] = 0;
      if (cursor[t] < p.docs.size() && p.docs[cursor[t]] == doc) {
        tf[t] = p.tfs[cursor[t]];
        ++cursor[t];
        bound += terms[t].bound;
      }
    }
    if (!alive_[doc] || !(any_tag || wanted_tag[tags_[doc]]) ||
        !(weights_[doc] >= filter.min_weight)) {
      continue;
    }
    const bool full = best.size() >= limit;
    if (full && bound <= threshold) continue;
    // The non-essential lists, largest bound first, while the row can still
    // enter.
    const double len = lens_[doc];
    for (size_t k = first_essential; k-- > 0;) {
      const size_t t = order[k];
      const Postings& p = *terms[t].p;
      auto from = p.docs.begin() + static_cast<std::ptrdiff_t>(cursor[t]);
      auto pos = std::lower_bound(from, p.docs.end(), doc);
      cursor[t] = static_cast<size_t>(pos - p.docs.begin());
      tf[t] = 0;
      if (pos != p.docs.end() && *pos == doc) tf[t] = p.tfs[cursor[t]];
    }
    // The exact score, phrase by phrase in the query's order as bm25() adds it.
    double score = 0;
    for (size_t i = 0; i < phrases.size(); ++i) {
      const int t = phrase_term[i];
      if (t < 0 || tf[static_cast<size_t>(t)] == 0) continue;
      score += FTSPart(terms[static_cast<size_t>(t)].idf, tf[static_cast<size_t>(t)], len, avgdl);
    }
    if (full) {
      if (!(score > threshold)) continue;
      best.pop();
    }
    best.push({rowids_[doc], -1.0 * score});
    if (best.size() >= limit) {
      threshold = -best.top().bm25;
      while (first_essential < order.size() && prefix[first_essential + 1] <= threshold) {
        ++first_essential;
      }
    }
  }
  out.resize(best.size());
  for (size_t i = out.size(); i-- > 0;) {
    out[i] = best.top();
    best.pop();
  }
  return out;
}

Result<FullTextIndex::Totals> ParseFTSAverages(std::string_view record, int columns) {
  FullTextIndex::Totals t;
  if (record.empty()) return t;
  size_t at = 0;
  auto varint = [&](int64_t* v) {
    uint64_t x = 0;
    for (int i = 0; i < 9; ++i) {
      if (at >= record.size()) return false;
      const auto b = static_cast<uint8_t>(record[at++]);
      if (i == 8) {
        x = (x << 8) | b;
        break;
      }
      x = (x << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    *v = static_cast<int64_t>(x);
    return true;
  };
  if (!varint(&t.rows)) return Error("full-text averages record is cut short");
  for (int c = 0; c < columns; ++c) {
    int64_t n = 0;
    if (!varint(&n)) return Error("full-text averages record is cut short");
    t.tokens += n;
  }
  return t;
}

}  // namespace ardun::memory

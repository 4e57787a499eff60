// An in-memory mirror of an FTS5 table's postings that answers "the best P rows
// for these terms by bm25" at a cost that does not grow with the number of
// matching rows, with the very ranking SQLite's bm25() gives: the same tokens
// (FTS5's own unicode61 tokenizer, remove_diacritics 2), the same formula
// evaluated in the same order, and ties in rowid order.
//
// The owner keeps it in step with the table: Set after a row's text was written
// and Remove after it was deleted, both once the transaction committed. Every
// search first compares the index's row and token counts with the table's own
// totals and reports a mismatch, so the owner can rebuild instead of ranking
// from stale postings. Not thread-safe: the owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace ardun::memory {

// FTS5's unicode61 tokenizer with remove_diacritics 2, run through SQLite's own
// fts5 API on a private in-memory connection. Not thread-safe.
class FTSTokenizer {
 public:
  static Result<std::unique_ptr<FTSTokenizer>> New();
  ~FTSTokenizer();
  FTSTokenizer(const FTSTokenizer&) = delete;
  FTSTokenizer& operator=(const FTSTokenizer&) = delete;

  // Appends the tokens of `text` as FTS5 stores them (cut at FTS5's longest
  // token) to `out`.
  Status Tokens(std::string_view text, std::vector<std::string>& out);

 private:
  FTSTokenizer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FullTextIndex {
 public:
  // One ranked row: its rowid and bm25() as SQLite reports it (negative, lower
  // is better).
  struct Hit {
    int64_t rowid = 0;
    double bm25 = 0;
  };
  // Rows to leave out of a search: `tags` (when not empty) lists the wanted
  // tags; rows below `min_weight` are skipped.
  struct Filter {
    std::vector<uint8_t> tags;
    double min_weight = 0;
  };
  // The table's own totals: its row count and the number of tokens in all its
  // columns (FTS5's averages record).
  struct Totals {
    int64_t rows = 0;
    int64_t tokens = 0;
  };

  explicit FullTextIndex(std::unique_ptr<FTSTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  // Adds a new row with its columns, tag and weight. Rows must arrive in rising
  // rowid order; a row at or below the highest one present marks the index as
  // needing a rebuild.
  Status Add(int64_t rowid, const std::vector<std::string_view>& columns, uint8_t tag,
             double weight);
  // Changes only the tag and weight of a present row.
  void SetMeta(int64_t rowid, uint8_t tag, double weight);
  // Replaces the columns of a present row (which held `old_columns`), its tag
  // and weight; an absent row is no error.
  Status Replace(int64_t rowid, const std::vector<std::string_view>& old_columns,
                 const std::vector<std::string_view>& columns, uint8_t tag, double weight);
  // Forgets the row, whose columns held `old_columns`; an absent row is no error.
  Status Remove(int64_t rowid, const std::vector<std::string_view>& old_columns);
  void Clear();

  // True when the index cannot mirror the table any more (rows out of order,
  // an absurdly repeated term): the owner should Clear and fill it again.
  bool NeedsRebuild() const { return broken_; }
  int64_t Rows() const { return live_; }
  // The highest rowid ever added since the last Clear (0 when none).
  int64_t LastRowid() const { return rowids_.empty() ? 0 : rowids_.back(); }
  int64_t Tokens() const { return tokens_; }

  // The terms of an FTS5 query made of quoted phrases joined by OR, one token
  // each after FTS5's tokenizer. nullopt when a phrase is not a single token
  // (a phrase search this index does not answer) or the query has another form.
  std::optional<std::vector<std::string>> QueryTerms(std::string_view fts_query);

  // The best `limit` rows holding any of `terms`, ranked as
  // "ORDER BY bm25(table) LIMIT limit" would rank them, ties in rowid order.
  // nullopt when `totals` differ from what the index holds (stale).
  std::optional<std::vector<Hit>> Top(const std::vector<std::string>& terms, size_t limit,
                                      const Filter& filter, const Totals& totals) const;

 private:
  struct Postings {
    std::vector<uint32_t> docs;  // slots, rising
    std::vector<uint16_t> tfs;
    uint16_t max_tf = 0;
    uint32_t min_len = UINT32_MAX;
  };
  // The slot of `rowid`, or -1.
  int64_t Slot(int64_t rowid) const;
  // Posts the slot under the terms of `columns` and sets its length.
  Status Post(uint32_t slot, const std::vector<std::string_view>& columns);
  // Takes the slot out of the postings of the terms of `old_columns`.
  Status Unpost(uint32_t slot, const std::vector<std::string_view>& old_columns);

  std::unique_ptr<FTSTokenizer> tokenizer_;
  std::unordered_map<std::string, Postings> terms_;
  // Per slot, in rising rowid order; a removed row keeps its slot, dead.
  std::vector<int64_t> rowids_;
  std::vector<uint32_t> lens_;
  std::vector<uint8_t> tags_;
  std::vector<double> weights_;
  std::vector<uint8_t> alive_;
  int64_t live_ = 0;
  int64_t tokens_ = 0;
  bool broken_ = false;
  std::vector<std::string> scratch_;
};

// Reads FTS5's averages record (the `<table>_data` row 1 of a table with
// `columns` columns) into totals; zero totals when the record is absent.
Result<FullTextIndex::Totals> ParseFTSAverages(std::string_view record, int columns);

}  // namespace ardun::memory

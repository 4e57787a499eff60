// Export and import of everything the engine holds, as JSON Lines.
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "base/json.h"
#include "base/text.h"
#include "brisel/engine.h"
#include "security/safe_json.h"
#include "store/db.h"

namespace ardun::brisel {
namespace {

constexpr size_t kWriteBuffer = 4096;
constexpr int64_t kExportPage = 1000;  // rows per query, so memory stays bounded
constexpr size_t kMaxLine = 8 << 20;
constexpr size_t kReadChunk = 1 << 16;

// One line of the file: {"t":"i","i":{…}} or {"t":"k","k":{…}}.
struct ExportLine {
  std::string t;
  std::optional<Interaction> i;
  std::optional<Knowledge> k;
};

void from_json(const Json& j, ExportLine& v) {
  if (!j.is_object()) throw std::invalid_argument("an export line must be a JSON object");
  json::GetTo(j, "t", v.t);
  json::GetTo(j, "i", v.i);
  json::GetTo(j, "k", v.k);
}

// Collects lines and hands them to the stream in blocks of at least 4 KiB.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  Status Write(const Json& line) {
    buf_ += json::Dump(line);
    buf_ += '\n';
    if (buf_.size() >= kWriteBuffer) return Flush();
    return Ok();
  }
  Status Flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
    out_.flush();
    if (!out_) return Error("export: write failed");
    return Ok();
  }

 private:
  std::ostream& out_;
  std::string buf_;
};

// Splits a stream into lines at line feeds, dropping a carriage return before
// one. A line longer than 8 MiB is an error.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // Sets `*line` to the next line and returns true, false at the end of the
  // input, or a read failure.
  Result<bool> Next(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      if (end - start_ > kMaxLine) return Error("import: a line is longer than 8 MiB");
      if (nl != std::string::npos) return Take(nl, nl + 1, line);
      scan_ = buf_.size();
      if (eof_) {
        if (start_ == buf_.size()) return false;
        return Take(buf_.size(), buf_.size(), line);
      }
      if (start_ > 0) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      const size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      in_.read(buf_.data() + old, static_cast<std::streamsize>(kReadChunk));
      buf_.resize(old + static_cast<size_t>(in_.gcount()));
      if (in_.bad()) return Error("import: read failed");
      if (in_.eof() || in_.fail()) eof_ = true;
    }
  }

 private:
  bool Take(size_t end, size_t next, std::string* line) {
    line->assign(buf_, start_, end - start_);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    start_ = scan_ = next;
    return true;
  }

  std::istream& in_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the line being read
  size_t scan_ = 0;   // bytes before this hold no line feed
  bool eof_ = false;
};

}  // namespace

Status Engine::Export(const Context& ctx, std::ostream& out, int64_t* lines) const {
  *lines = 0;
  LineWriter w(out);
  for (int64_t after = 0;;) {
    auto rows = TRY(db_->Query(ctx,
                               "SELECT rid,id,ts,prompt,response,COALESCE(source,'') FROM "
                               "brisel_interactions WHERE rid>? ORDER BY rid LIMIT ?",
                               {after, kExportPage}));
    for (const auto& r : rows) {
      Interaction it{r.Text(1), r.Int(2), r.Text(3), r.Text(4), r.Text(5)};
      TRY(w.Write(Json{{"t", "i"}, {"i", it}}));
      ++*lines;
      after = r.Int(0);
    }
    if (static_cast<int64_t>(rows.size()) < kExportPage) break;
  }
  for (int64_t after = 0;;) {
    auto rows = TRY(db_->Query(ctx,
                               "SELECT rid,id,kind,COALESCE(subject,''),content,weight,created,"
                               "updated FROM brisel_knowledge WHERE rid>? ORDER BY rid LIMIT ?",
                               {after, kExportPage}));
    for (const auto& r : rows) {
      Knowledge k{r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Real(5), r.Int(6), r.Int(7), 0};
      TRY(w.Write(Json{{"t", "k"}, {"k", k}}));
      ++*lines;
      after = r.Int(0);
    }
    if (static_cast<int64_t>(rows.size()) < kExportPage) break;
  }
  return w.Flush();
}

Status Engine::Import(const Context& ctx, std::istream& in, int64_t* lines) {
  *lines = 0;
  LineReader reader(in);
  for (;;) {
    std::string text;
    if (!TRY(reader.Next(&text))) return Ok();
    if (text::TrimSpace(text).empty()) continue;
    ExportLine line;
    if (auto s = security::SafeJSONParse(text, line); !s) {
      return s.error().Wrap("line " + std::to_string(*lines + 1) + ": %w");
    }
    if (line.t.size() != 1) continue;
    if (line.t == "i" && line.i) {
      // An imported exchange is stored as ingestion would have stored it.
      Interaction it = std::move(*line.i);
      it.prompt = cleanPrompt(it.prompt);
      it.response = cleanResponse(it.response);
      auto exists = db_->QueryRow(ctx, "SELECT 1 FROM brisel_interactions WHERE id=?", {it.id});
      const bool is_new = !exists && IsNotFound(exists.error());
      if (is_new && !(it.prompt.empty() && it.response.empty())) {
        TRY(insertInteraction(ctx, it));
        (void)updateGraph(ctx, it.prompt + " " + it.response);
      }
      ++*lines;
    } else if (line.t == "k" && line.k) {
      const Knowledge& k = *line.k;
      TRY(Learn(ctx, k.kind, cleanPrompt(k.subject), cleanResponse(k.content), k.weight));
      ++*lines;
    }
  }
}

}  // namespace ardun::brisel

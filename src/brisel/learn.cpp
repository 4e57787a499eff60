// Learning: knowledge items, the consolidation pass and its periodic loop.
#include <ctime>
#include <exception>

#include "base/json.h"
#include "base/text.h"
#include "brisel/engine.h"
#include "embed/embed.h"
#include "security/redact.h"
#include "store/db.h"

namespace ardun::brisel {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultBatch = 500;
constexpr size_t kMinSummaryExcerpts = 10;
constexpr auto kSummaryTimeout = 90s;
constexpr auto kLoopPassTimeout = 5min;
constexpr auto kDefaultPeriod = 120s;
constexpr auto kStopWait = 5s;
constexpr size_t kMinAnswerBytes = 20;
constexpr std::string_view kWarningSign = "\xE2\x9A\xA0";  // U+26A0, marks a failed reply

std::string LocalDate(const Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

Result<bool> Engine::Learn(const Context& ctx, std::string_view kind, std::string_view subject,
                           std::string_view content, double weight) {
  std::string cleaned(text::TrimSpace(security::RedactSecrets(content)));
  if (cleaned.empty()) return false;
  if (weight <= 0) weight = 1;
  const std::string key = hash(std::string(kind) + "|" + cleaned);
  auto reinforce = [&]() -> Result<bool> {
    auto r =
        TRY(db_->Exec(ctx, "UPDATE brisel_knowledge SET weight=weight+?, updated=? WHERE hash=?",
                      {weight / 2, clock_.UnixMillis(), key}));
    return r.rows_affected > 0;
  };
  if (TRY(reinforce())) return false;
  const int64_t now = clock_.UnixMillis();
  std::string vec = embed::Quantize(embed::Vector(std::string(subject) + " " + cleaned));
  // The full-text row is written beside the item (see New for why not by trigger).
  Status inserted = db_->Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto r =
        TRY(tx.Exec("INSERT INTO brisel_knowledge(id,kind,subject,content,weight,created,"
                    "updated,hash,vec) VALUES(?,?,?,?,?,?,?,?,?)",
                    {store::NewID("ak", clock_), kind, subject, cleaned, weight, now, now, key,
                     store::Value::Blob{vec}}));
    TRY(tx.Exec("INSERT INTO brisel_knowledge_fts(rowid,subject,content) VALUES(?,?,?)",
                {r.last_insert_id, subject, cleaned}));
    return Ok();
  });
  if (inserted) return true;
  // Another learner may have stored the same key since the update above.
  auto again = reinforce();
  if (again && *again) return false;
  return inserted.error();
}

Status Engine::Consolidate(const Context& ctx, int batch, ConsolidateResult* result) {
  *result = {};
  std::unique_lock<std::timed_mutex> pass(pass_mu_);
  if (batch <= 0) batch = kDefaultBatch;

  int64_t cursor = 0;
  Json stored;
  if (auto s = db_->GetJSON("brisel.cursor", stored); s) {
    if (stored.is_number_integer()) cursor = stored.get<int64_t>();
  } else if (!IsNotFound(s.error())) {
    // Starting from 0 would learn every logged exchange a second time.
    return s.error();
  }
  auto rows = TRY(db_->Query(
      ctx, "SELECT rid,prompt,response FROM brisel_interactions WHERE rid>? ORDER BY rid LIMIT ?",
      {cursor, batch}));

  auto count = [&](bool learned) { ++(learned ? result->learned : result->merged); };
  std::vector<std::string> excerpts;
  for (const auto& row : rows) {
    const std::string prompt = row.Text(1);
    const std::string response = row.Text(2);
    ++result->processed;
    for (const auto& k : Extract(prompt)) {
      count(TRY(Learn(ctx, k.kind, k.subject, k.content, k.weight)));
    }
    if (looksLikeQuestion(prompt) && response.size() > kMinAnswerBytes &&
        !response.starts_with(kWarningSign)) {
      count(TRY(Learn(ctx, "qa", text::OneLine(prompt, 200), text::OneLine(response, 1500), 1)));
    }
    excerpts.push_back("User: " + text::OneLine(prompt, 400) +
                       "\nAssistant: " + text::OneLine(response, 400));
    cursor = row.Int(0);
  }

  Summarizer summarize;
  {
    std::lock_guard<std::mutex> l(hooks_mu_);
    summarize = summarizer_;
  }
  if (summarize && excerpts.size() >= kMinSummaryExcerpts) {
    // A failed or empty summary costs only the summary.
    auto summary = summarize(ctx.WithTimeout(kSummaryTimeout), excerpts);
    if (summary && !text::TrimSpace(*summary).empty()) {
      auto learned =
          Learn(ctx, "summary", "conversation summary " + LocalDate(clock_), *summary, 2);
      if (learned && *learned) ++result->learned;
    }
  }

  if (!rows.empty()) TRY(db_->PutJSON("brisel.cursor", cursor));
  const int64_t now = clock_.UnixMillis();
  last_learn_ = now;
  (void)db_->PutJSON("brisel.lastLearn", now);
  return Ok();
}

void Engine::Start(std::chrono::milliseconds period) {
  if (period <= std::chrono::milliseconds::zero()) period = kDefaultPeriod;
  std::lock_guard<std::mutex> l(mu_);
  if (running_) return;
  // A thread from an earlier Start that Stop left behind is kept until the end.
  if (thread_.joinable()) retired_.push_back(std::move(thread_));
  stop_ = Context::Background().WithCancel();
  running_ = true;
  std::promise<void> done;
  thread_done_ = done.get_future().share();
  thread_ = std::thread([this, period, stop = *stop_, done = std::move(done)]() mutable {
    auto next = Context::Clock::now() + period;
    while (stop.WaitUntil(next)) {
      loopPass(stop);
      next += period;
      // A pass longer than the period does not queue up passes to catch up.
      if (auto now = Context::Clock::now(); next < now) next = now;
    }
    done.set_value();
  });
}

void Engine::loopPass(const Context& stop) {
  Context pass = stop.WithTimeout(kLoopPassTimeout);
  // The loop must survive anything a pass or a hook throws; the next tick
  // starts again from the saved cursor.
  try {
    ConsolidateResult r;
    if (!Consolidate(pass, kDefaultBatch, &r) || r.processed <= 0) return;
    OnLearnFunc on_learn;
    {
      std::lock_guard<std::mutex> l(hooks_mu_);
      on_learn = on_learn_;
    }
    if (!on_learn) return;
    brisel::Stats st;
    if (!Stats(pass, &st)) return;
    on_learn(st);
  } catch (const std::exception&) {
  } catch (...) {
  }
}

void Engine::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  std::optional<Context> stop;
  std::thread thread;
  std::shared_future<void> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_) {
      running_ = false;
      stop = std::move(stop_);
      stop_.reset();
      thread = std::move(thread_);
      done = thread_done_;
    }
  }
  // Outside the lock: the pass's database calls and summarizer call see the
  // cancellation and end early.
  if (stop) stop->Cancel();
  if (pass_mu_.try_lock_until(deadline)) pass_mu_.unlock();
  if (!thread.joinable()) return;
  if (done.wait_until(deadline) == std::future_status::ready) {
    thread.join();
    return;
  }
  // A hook that ignores cancellation keeps its pass running past the wait; the
  // destructor joins that thread.
  std::lock_guard<std::mutex> l(mu_);
  retired_.push_back(std::move(thread));
}

bool Engine::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

}  // namespace ardun::brisel

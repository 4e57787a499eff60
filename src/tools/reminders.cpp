#include "tools/reminders.h"

#include "base/text.h"
#include "security/redact.h"
#include "store/db.h"

namespace ardun::tools {
namespace {

int64_t ToMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void to_json(Json& j, const Reminder& r) {
  j = Json{{"id", r.id}, {"text", r.text}, {"at", r.at}, {"fired", r.fired}};
}

Status CreateRemindersTable(store::DB& db) {
  return db.ExecAll({"CREATE TABLE IF NOT EXISTS reminders (id TEXT PRIMARY KEY, text TEXT NOT "
                     "NULL, at INTEGER NOT NULL, fired INTEGER NOT NULL DEFAULT 0)",
                     "CREATE INDEX IF NOT EXISTS reminders_at ON reminders(fired, at)"});
}

Reminders::Reminders(store::DB* db, NotifyFunc notify, const Clock& clock,
                     std::chrono::milliseconds period)
    : db_(db), notify_(std::move(notify)), clock_(clock), period_(period) {}

Reminders::~Reminders() { Stop(); }

void Reminders::SetOnFire(FireFunc fn) {
  std::lock_guard<std::mutex> l(mu_);
  on_fire_ = std::move(fn);
}

ardun::Result<Reminder> Reminders::Add(const Context& ctx, std::string_view text,
                                       std::chrono::system_clock::time_point at) {
  Reminder r;
  r.text = std::string(text::TrimSpace(text));
  TRY(security::ValidateLength("text", r.text, 1, 500));
  r.id = store::NewID("r", clock_);
  r.at = ToMillis(at);
  TRY(db_->Exec(ctx, "INSERT INTO reminders VALUES(?,?,?,0)", {r.id, r.text, r.at}));
  return r;
}

ardun::Result<std::vector<Reminder>> Reminders::List(const Context& ctx, bool all) {
  std::string sql = "SELECT id,text,at,fired FROM reminders";
  if (!all) sql += " WHERE fired=0";
  sql += " ORDER BY at LIMIT 500";
  auto rows = TRY(db_->Query(ctx, sql));
  std::vector<Reminder> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.Text(0), row.Text(1), row.Int(2), row.Int(3) == 1});
  return out;
}

Status Reminders::Cancel(const Context& ctx, std::string_view id) {
  auto res = TRY(db_->Exec(ctx, "DELETE FROM reminders WHERE id=?", {id}));
  if (res.rows_affected == 0) return Error::NotFound("no such reminder");
  return Ok();
}

ardun::Result<std::vector<Reminder>> Reminders::Due(const Context& ctx,
                                                    std::chrono::system_clock::time_point now) {
  auto rows = TRY(db_->Query(ctx, "SELECT id,text,at FROM reminders WHERE fired=0 AND at<=?",
                             {ToMillis(now)}));
  std::vector<Reminder> due;
  due.reserve(rows.size());
  for (const auto& row : rows) due.push_back({row.Text(0), row.Text(1), row.Int(2), false});

  FireFunc on_fire;
  {
    std::lock_guard<std::mutex> l(mu_);
    on_fire = on_fire_;
  }
  for (const auto& r : due) {
    // Marked before the hooks run, so a failing hook never makes it fire twice.
    if (auto s = db_->Exec(ctx, "UPDATE reminders SET fired=1 WHERE id=?", {r.id}); !s)
      return s.error();
    // A throwing hook must not cost the other reminders of this pass their notice.
    try {
      if (notify_) notify_("Reminder", r.text);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the reminder is already marked fired
    }
    try {
      if (on_fire) on_fire(r);
    } catch (...) {  // NOLINT(bugprone-empty-catch): as above
    }
  }
  return due;
}

void Reminders::Start() {
  loop_.Start(period_, [this](const Context&) {
    // The pass's own context would end the pass early on Stop; a pass is short,
    // so it runs to the end with a context that has no deadline.
    try {
      (void)Due(Context::Background(), clock_.Now());
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failed pass is retried on the next tick
    }
  });
}

void Reminders::Stop() { loop_.Stop(); }

bool Reminders::Alive() const { return loop_.Running(); }

}  // namespace ardun::tools

// The facade's tool, grant, audit, notes and reminders methods.
#include <chrono>
#include <string>
#include <vector>

#include "app/api.h"
#include "security/redact.h"
#include "tools/when.h"

namespace ardun::app {

// Serves the pages' calls on tools, grants, the audit log, notes and reminders by handing them to
// the services the App owns. Each method begins with a lock check, and TRY returns its refusal
// before a service is reached. Listing tools and grants goes through refuseLocked; the others use
// app_.guard(), which also records user activity and so puts off the idle lock.
Result<std::vector<tools::Tool>> API::ToolsList() {
  TRY(refuseLocked());
  return app_.Tools->List();
}

Result<tools::Result> API::ToolRun(const std::string& name, Json args) {
  // A "screen.look" tried here must not map the clicks of the next request
  // this pooled server thread serves.
  struct Forget {
    App& app;
    ~Forget() { app.forgetShot(); }
  } forget{app_};
  TRY(app_.guard());
  TRY(app_.sendRL.Check("tool"));
  // Null means "no arguments" and becomes an empty object below; an array, string or number is
  // refused as argument 1, with the name counted as 0.
  if (!args.is_null() && !args.is_object()) return Error(rpc::detail::ArgInvalid(1));
  if (args.is_null()) args = Json::object();
  const settings::Settings s = app_.Settings->Get();
  // With the App as approver, a tool that needs consent can hold this call until the user answers
  // or the approval times out.
  tools::ExecOptions opts{.mode = s.mode, .source = "ui", .approver = &app_};
  tools::Outcome out = app_.Tools->Execute(ctx(), name, tools::Args(std::move(args)), opts);
  if (out.error) return *out.error;
  return out.result;
}

Result<std::vector<tools::Grant>> API::Grants() {
  TRY(refuseLocked());
  return app_.Tools->Grants();
}

Status API::RevokeGrant(const std::string& tool, const std::string& scope) {
  TRY(app_.guard());
  return app_.Tools->RevokeGrant(tool, scope);
}

Result<std::vector<store::AuditEntry>> API::AuditLog(int limit) {
  TRY(app_.guard());
  // An out-of-range limit falls back to 200 instead of the nearest bound: 1000 stays 1000, but
  // 1001 and 0 both give 200.
  if (limit < 1 || limit > 1000) limit = 200;
  return app_.DB->RecentAudit(limit);
}

Result<std::vector<tools::Note>> API::NotesList(const std::string& query) {
  TRY(app_.guard());
  return app_.Notes->List(ctx(), query, 200);
}

Result<tools::Note> API::NotesAdd(const std::string& title, const std::string& body) {
  TRY(app_.guard());
  return app_.Notes->Add(ctx(), title, body);
}

Status API::NotesUpdate(const std::string& id, const std::string& title, const std::string& body) {
  TRY(app_.guard());
  return app_.Notes->Update(ctx(), id, title, body);
}

Status API::NotesDelete(const std::string& id) {
  TRY(app_.guard());
  return app_.Notes->Delete(ctx(), id);
}

Result<std::vector<tools::Reminder>> API::RemindersList(bool all) {
  TRY(app_.guard());
  return app_.Rem->List(ctx(), all);
}

Result<tools::Reminder> API::RemindersAdd(const std::string& text, const std::string& when) {
  TRY(app_.guard());
  TRY(security::ValidateLength("text", text, 1, 500));
  auto at = TRY(tools::ParseWhen(when, std::chrono::system_clock::now()));
  return app_.Rem->Add(ctx(), text, at);
}

Status API::RemindersCancel(const std::string& id) {
  TRY(app_.guard());
  return app_.Rem->Cancel(ctx(), id);
}

}  // namespace ardun::app

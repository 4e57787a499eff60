// The facade's chat, conversation, coding and file methods.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/api.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/beneath.h"
#include "security/paths.h"
#include "security/redact.h"

namespace ardun::app {

// Builds the system text that AgenticCoding puts in SystemExtra. The folder appears twice, once as
// the project folder and once as the cwd for shell.exec, so both always name the same path.
// AgenticCoding passes the path SafePath returned, not the spelling it was given.
std::string CodingInstruction(std::string_view folder) {
  std::string p(folder);
  return "AGENTIC CODING MODE. Project folder: " + p +
         "\nWork like a senior engineer: 1) inspect with fs.list/fs.read, 2) state a short plan, "
         "3) make focused edits with fs.write, 4) run builds/tests with shell.exec using cwd=" +
         p +
         ", 5) verify and summarise the changes with file paths. Never touch files outside the "
         "project folder.";
}

// Shared last step of Send and AgenticCoding. It neither calls guard nor redacts, so a caller must
// do the first before and the second after.
Result<brain::ThinkResult> API::think(const brain::ThinkRequest& req) {
  brain::ThinkResult result;
  TRY(app_.Brain->Think(ctx(), req, &result));
  return result;
}

// Takes the request by value so that its strings can be moved on. The checks run from guard to
// rate limit to content, so a refused message never reaches offerMessage or think.
Result<brain::ThinkResult> API::Send(brain::ThinkRequest req) {
  TRY(app_.guard());
  TRY(app_.sendRL.Check("send"));
  if (!req.Conv.empty()) TRY(security::ValidateID(req.Conv));
  if (req.Attachment.size() > kMaxAttachment) {
    return Error("attachment too large (max ~400 KB of text)");
  }
  if (!req.Attachment.empty() && !utf8::Valid(req.Attachment)) {
    return Error("attachments must be text files");
  }
  if (req.Images.size() > kMaxImages) return Error("at most 4 images can be sent at once");
  for (const auto& img : req.Images) {
    if (img.size() > kMaxImageBytes) return Error("image too large (max 10 MB)");
  }
  // Only what the page may choose travels on: the source, the ephemeral flag,
  // extra system text and the outside mark are the back end's to set.
  brain::ThinkRequest in;
  // From here on req's strings are spent; later steps must read in instead.
  in.Conv = std::move(req.Conv);
  in.Text = std::move(req.Text);
  in.Mode = std::move(req.Mode);
  in.Attachment = std::move(req.Attachment);
  in.Images = std::move(req.Images);
  in.Source = "chat";
  in.Ephemeral = false;
  app_.offerMessage(in.Text);
  auto r = think(in);
  if (!r) {
    // One redacted text serves both the event and the returned error. It is moved only after Emit
    // has used it.
    std::string text = security::RedactSecrets(r.error().message());
    app_.Emit("brain:error", text);
    return Error(std::move(text));
  }
  return r;
}

int64_t API::Stop() { return app_.Brain->Interrupt(); }

Result<std::vector<brain::Conversation>> API::Conversations() {
  TRY(app_.guard());
  return app_.Brain->Conversations(ctx(), 200);
}

Result<std::vector<brain::ChatMessage>> API::Messages(const std::string& conv) {
  TRY(app_.guard());
  TRY(security::ValidateID(conv));
  return app_.Brain->Messages(ctx(), conv, 500);
}

// TruncateFrom's count decides the outcome: zero means nothing was removed, which is an error and
// leaves no audit row. With conv "c1" and three messages removed, the row reads "c1: 3 removed".
Status API::RevertMessage(const std::string& conv, const std::string& msg) {
  TRY(app_.guard());
  TRY(security::ValidateID(conv));
  TRY(security::ValidateID(msg));
  int64_t n = TRY(app_.Brain->TruncateFrom(ctx(), conv, msg));
  if (n <= 0) return Error("that message is no longer in this chat");
  app_.DB->Audit("user", "chat", "revert", conv + ": " + std::to_string(n) + " removed");
  return Ok();
}

Result<brain::Conversation> API::NewConversation(const std::string& title) {
  TRY(app_.guard());
  // The minimum of 0 lets a new chat start without a title, while RenameConversation asks for at
  // least one character.
  TRY(security::ValidateLength("title", title, 0, 120));
  return app_.Brain->NewConversation(ctx(), title);
}

Status API::RenameConversation(const std::string& conv, const std::string& title) {
  TRY(app_.guard());
  TRY(security::ValidateID(conv));
  // Trimmed before the length check, so a title of three spaces becomes empty and is refused.
  const std::string t(text::TrimSpace(title));
  TRY(security::ValidateLength("title", t, 1, 120));
  // Title and id are bound to the placeholders, so a quote in a title stays plain text and cannot
  // change the statement.
  TRY(app_.DB->Exec("UPDATE conversations SET title=? WHERE id=?", {t, conv}));
  return Ok();
}

Status API::DeleteConversation(const std::string& conv) {
  TRY(app_.guard());
  TRY(security::ValidateID(conv));
  return app_.Brain->DeleteConversation(ctx(), conv);
}

Result<std::vector<brain::SearchHit>> API::SearchConversations(const std::string& query) {
  TRY(app_.guard());
  return app_.Brain->SearchConversations(ctx(), query);
}

Result<std::string> API::ExportConversation(const std::string& conv, const std::string& format) {
  TRY(app_.guard());
  TRY(security::ValidateID(conv));
  return app_.Brain->ExportConversation(ctx(), conv, format, app_.DataDir + "/creations");
}

Status API::ResolveApproval(const std::string& id, const std::string& decision) {
  return app_.ResolveApproval(id, decision);
}

Result<std::vector<tools::ApprovalRequest>> API::PendingApprovals() {
  TRY(refuseLocked());
  return app_.PendingApprovals();
}

Result<brain::ThinkResult> API::AgenticCoding(const std::string& folder, const std::string& task,
                                              const std::string& mode) {
  TRY(app_.guard());
  // Checked against the allowed folders as they stand now. Every later step uses the resolved
  // *path, never folder.
  auto path = security::SafePath(folder, app_.Settings->Get().allowed_roots);
  if (!path) return path.error().Wrap("project folder must be inside an allowed folder: %w");
  std::error_code ec;
  // The error_code overload does not throw: a missing path, a plain file or a failed lookup gives
  // false and ends in the same message.
  if (!std::filesystem::is_directory(*path, ec)) return Error("project folder not found");
  brain::ThinkRequest req;
  req.Text = task;
  req.Mode = mode.empty() ? "act" : mode;
  req.Source = "coding";
  req.SystemExtra = CodingInstruction(*path);
  // The error may quote what a provider sent back; it is redacted like Send's.
  auto r = think(req);
  // Unlike Send, this emits no brain:error event; the caller learns of the failure only from the
  // return value.
  if (!r) return Error(security::RedactSecrets(r.error().message()));
  return r;
}

Result<std::vector<tools::DirEntry>> API::ListFolder(const std::string& path, bool recursive) {
  TRY(app_.guard());
  std::string resolved = TRY(security::SafePath(path, app_.Settings->Get().allowed_roots));
  return tools::ListDir(resolved, recursive, 2000);
}

Result<std::string> API::ReadTextFile(const std::string& path) {
  TRY(app_.guard());
  // Copied once so that SafePath and Anchor judge the path by the same list, even if the settings
  // change between the two calls.
  const auto roots = app_.Settings->Get().allowed_roots;
  std::string resolved = TRY(security::SafePath(path, roots));
  // Opened from the allowed folder without following links, then read through
  // the descriptor: a link or a bigger file swapped in after the check cannot
  // be read.
  security::Anchored a = TRY(security::Anchor(resolved, roots));
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // later.
  security::UniqueFd fd =
      security::OpenBeneath(a.root.get(), a.rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd.get() < 0) return security::PathFailure("open", resolved, errno);
  struct stat st {};
  // Asks the descriptor, not the path, so the answer is about the very file that was opened.
  // Folders, pipes and devices are turned away before the first read.
  if (fstat(fd.get(), &st) != 0) return security::PathFailure("stat", resolved, errno);
  if (!S_ISREG(st.st_mode)) return Error("only text files can be read");
  // At most one byte past the limit is read: enough to know the file is too
  // large, whatever its size was when it was checked.
  std::string data;
  data.resize(kMaxTextFile + 1);
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on until the end of the file or a
  // full buffer. A file five bytes over the limit stops at kMaxTextFile + 1 and is refused below.
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      // A signal broke in before data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return security::PathFailure("read", resolved, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxTextFile) return Error("file too large (max 400 KB)");
  // Cuts off the zero bytes that the first resize put in. Left in place, they would make the NUL
  // search below refuse every file shorter than the buffer.
  data.resize(got);
  // NUL is valid UTF-8, so it needs a test of its own.
  if (!utf8::Valid(data) || data.find('\0') != std::string::npos) {
    return Error("only text files can be read");
  }
  return data;
}

}  // namespace ardun::app

// The approval broker: tool runs wait here for the user's decision.
#include "app/app.h"

namespace ardun::app {

// Keeps the first decision and drops later ones. The lock is released before notify_all, so the
// woken waiter can take mu at once.
void App::DecisionSlot::Offer(std::string d) {
  {
    std::lock_guard lock(mu);
    if (decision) return;  // the first answer stands
    decision = std::move(d);
  }
  cv.notify_all();
}

Result<tools::ApprovalDecision> App::RequestApproval(const Context& ctx,
                                                     const tools::ApprovalRequest& req) {
  auto slot = std::make_shared<DecisionSlot>();
  {
    // The shutdown test, the limit test and both insertions share one lock, so concurrent requests
    // cannot slip past the limit together. A refusal returns before any event is emitted.
    std::lock_guard lock(mu_);
    // After Shutdown nobody is left to answer: waiting would only hold the run.
    if (shut_) return Error("the app is shutting down");
    if (pending_.size() >= kMaxPendingApprovals) return Error("too many pending approvals");
    approvals_[req.id] = slot;
    pending_[req.id] = Waiting{req, slot};
  }
  // Emit locks mu_ itself, so it is called only after the block above has released it.
  Emit("approval:request", req);
  Emit("brain:mood", "worried");

  // Cancellation wakes the wait; a context deadline is waited for directly.
  const uint64_t wake = ctx.OnCancel([slot] {
    { std::lock_guard lock(slot->mu); }
    slot->cv.notify_all();
  });
  auto until = Context::Clock::now() + opts_.approval_timeout;
  // The earlier limit wins: with a 60 s timeout and a deadline 10 s away, the wait ends after 10
  // s.
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  Result<tools::ApprovalDecision> out = Error("approval timed out");
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait_until(lock, until, [&] { return slot->decision || ctx.Done(); });
    // A decision wins over a cancellation that arrives with it. If neither is there, the timeout
    // error set above stands.
    if (slot->decision) {
      out = *slot->decision;
    } else if (ctx.Done()) {
      out = ctx.Err().error();
    }
  }
  ctx.RemoveOnCancel(wake);

  {
    std::lock_guard lock(mu_);
    // A later request with the same id replaces the entries, so they are erased only if they still
    // hold this call's slot.
    if (auto it = approvals_.find(req.id); it != approvals_.end() && it->second == slot) {
      approvals_.erase(it);
    }
    if (auto it = pending_.find(req.id); it != pending_.end() && it->second.slot == slot) {
      pending_.erase(it);
    }
  }
  Emit("approval:closed", req.id);
  return out;
}

Status App::ResolveApproval(std::string_view id, std::string_view decision) {
  // The guard refuses answers while the app is locked, and otherwise counts the answer as user
  // activity for the idle lock.
  TRY(guard());
  if (decision != "once" && decision != "always" && decision != "deny") {
    return Error("decision must be once, always or deny");
  }
  std::shared_ptr<DecisionSlot> slot;
  {
    std::lock_guard lock(mu_);
    // The copied shared_ptr keeps the slot valid after mu_ is released, even if the waiting run
    // removes its entries meanwhile.
    if (auto it = approvals_.find(id); it != approvals_.end()) slot = it->second;
  }
  if (!slot) return Error("that approval is no longer pending");
  slot->Offer(std::string(decision));
  DB->Audit("user", "approval", id, decision);
  return Ok();
}

std::vector<tools::ApprovalRequest> App::PendingApprovals() const {
  std::lock_guard lock(mu_);
  std::vector<tools::ApprovalRequest> out;
  out.reserve(pending_.size());
  for (const auto& [id, w] : pending_) out.push_back(w.req);
  return out;
}

}  // namespace ardun::app

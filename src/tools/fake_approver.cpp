/*
 * Each setter puts one mode in effect, and RequestApproval records the request, then acts on that
 * mode, all under one mutex.
 */
#include "tools/fake_approver.h"

namespace ardun::tools {

void FakeApprover::Answer(ApprovalDecision answer) {
  std::lock_guard<std::mutex> l(mu_);
  answer_ = std::move(answer);
  error_.reset();
  wait_.reset();
}

void FakeApprover::Fail(Error e) {
  std::lock_guard<std::mutex> l(mu_);
  error_ = std::move(e);
  wait_.reset();
}

void FakeApprover::Wait(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> l(mu_);
  wait_ = limit;
  error_.reset();
}

std::vector<ApprovalRequest> FakeApprover::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

ardun::Result<ApprovalDecision> FakeApprover::RequestApproval(const Context& ctx,
                                                              const ApprovalRequest& req) {
  std::optional<std::chrono::milliseconds> wait;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
    // An error outranks a wait, and answer_ is used only when both are empty.
    if (error_) return *error_;
    if (!wait_) return answer_;
    // Copied so the wait runs unlocked; otherwise the setters and Requests would block until it
    // ended.
    wait = wait_;
  }
  if (!ctx.WaitFor(*wait)) return ctx.Err().error();
  return Error("approval timed out");
}

}  // namespace ardun::tools

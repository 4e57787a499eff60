// A scriptable Approver for tests: answers "once", "always" or "deny", fails
// with a given error, or waits (until the caller's context ends or a time
// limit passes, like the real broker). Records every request it sees.
// Safe to use from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/approval.h"

namespace ardun::tools {

class FakeApprover final : public Approver {
 public:
  explicit FakeApprover(ApprovalDecision answer = std::string(kApproveOnce))
      : answer_(std::move(answer)) {}

  // Answers every later request with `answer`.
  void Answer(ApprovalDecision answer);
  // Fails every later request with `e`.
  void Fail(Error e);
  // Makes every later request wait until the caller's context ends (answering
  // with its error) or `limit` passes (answering "approval timed out").
  void Wait(std::chrono::milliseconds limit = std::chrono::hours(1));

  // The requests seen so far, oldest first.
  std::vector<ApprovalRequest> Requests() const;

  ardun::Result<ApprovalDecision> RequestApproval(const Context& ctx,
                                                  const ApprovalRequest& req) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  ApprovalDecision answer_;
  std::optional<Error> error_;
  std::optional<std::chrono::milliseconds> wait_;
  std::vector<ApprovalRequest> requests_;
};

}  // namespace ardun::tools

/*
 * Drives the approval broker through a real App, with requests blocking on their own threads while
 * the test thread answers, cancels or shuts down. The fixture's helper returns only once a request
 * is listed as pending, so an answer sent afterwards has something to find. Results come back
 * through futures, and getting one also means the broker has removed its entries and emitted the
 * closing event. The cases cover the three decisions, refused and repeated answers, timeout,
 * cancellation, the limit on pending requests and shutdown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "app/app_test_util.h"

namespace ardun::app {
namespace {

using ::testing::ElementsAre;

tools::ApprovalRequest Req(std::string id) {
  tools::ApprovalRequest r;
  r.id = std::move(id);
  r.tool = "fs.write";
  r.risk = "medium";
  r.summary = "write notes.txt";
  r.source = "chat";
  r.ts = 1;
  return r;
}

using Answer = Result<tools::ApprovalDecision>;

class ApprovalTest : public AppTest {
 protected:
  // Starts a request on its own thread and waits until it is pending.
  std::future<Answer> Ask(App& a, std::string id, Context ctx = Context::Background()) {
    // The id and context are copied into the task, while the App is held by reference and must
    // outlive it. A future from std::async waits for its thread when destroyed, so a test that
    // leaves early still blocks until the request ends.
    auto f =
        std::async(std::launch::async, [&a, id, ctx] { return a.RequestApproval(ctx, Req(id)); });
    // The new thread registers at its own pace. Without this poll, ResolveApproval could run first
    // and fail with "no longer pending".
    EXPECT_TRUE(Eventually([&] {
      for (const auto& r : a.PendingApprovals()) {
        if (r.id == id) return true;
      }
      return false;
    }));
    return f;
  }
};

TEST_F(ApprovalTest, TheUsersDecisionReachesTheWaitingRun) {
  for (std::string d : {"once", "always", "deny"}) {
    SCOPED_TRACE(d);
    App& a = Make();
    // Drops what starting the App emitted, so the exact event list below holds only this request's
    // events.
    events_.Clear();
    auto f = Ask(a, "ap_" + d);
    ASSERT_TRUE(a.ResolveApproval("ap_" + d, d).has_value());
    // RequestApproval emits "approval:closed" before it returns, so after get() the pending list
    // and the events can be checked without polling.
    Answer got = f.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, d);
    EXPECT_TRUE(a.PendingApprovals().empty());
    EXPECT_THAT(events_.Names(), ElementsAre("approval:request", "brain:mood", "approval:closed"));
    EXPECT_EQ(events_.All()[0].second["summary"], "write notes.txt");
    EXPECT_EQ(events_.All()[1].second, "worried");
    EXPECT_EQ(events_.All()[2].second, "ap_" + d);
    auto rows = Audit(*a.DB);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].actor + " " + rows[0].action + " " + rows[0].detail + " " + rows[0].outcome,
              "user approval ap_" + d + " " + d);
    // The App goes before its directory, and the next pass starts from an empty one, so no audit
    // rows carry over from the previous decision.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }
}

TEST_F(ApprovalTest, RefusedAnswersLeaveTheRequestWaiting) {
  App& a = Make();
  // Lock() returns false without a saved PIN, so one is needed for the locked step below.
  ASSERT_TRUE(a.Settings->SetPIN("1234").has_value());
  auto f = Ask(a, "ap_1");
  EXPECT_EQ(a.ResolveApproval("ap_1", "yes").error().message(),
            "decision must be once, always or deny");
  EXPECT_EQ(a.ResolveApproval("ap_2", "once").error().message(),
            "that approval is no longer pending");
  ASSERT_TRUE(a.Lock());
  // The guard runs before the lookup, so a valid answer to a pending id is refused too, and the
  // request keeps waiting.
  EXPECT_EQ(a.ResolveApproval("ap_1", "once").error().message(), ErrLocked().message());
  EXPECT_EQ(a.PendingApprovals().size(), 1u);
  ASSERT_TRUE(a.Unlock("1234").has_value());
  ASSERT_TRUE(a.ResolveApproval("ap_1", "always").has_value());
  EXPECT_EQ(*f.get(), "always");
  // The run has returned by now and its entries are erased, so the same id is unknown.
  EXPECT_EQ(a.ResolveApproval("ap_1", "deny").error().message(),
            "that approval is no longer pending");
}

TEST_F(ApprovalTest, ASecondAnswerRacingTheFirstChangesNothing) {
  App& a = Make();
  // The run holds the slot until both answers are in: its context is blocked
  // by nothing, so answer twice before it can wake and clean up.
  auto f = Ask(a, "ap_1");
  Status first = a.ResolveApproval("ap_1", "deny");
  Status second = a.ResolveApproval("ap_1", "once");
  EXPECT_TRUE(first.has_value());
  // Whichever way the second call ends, Offer has kept "deny" as the slot's only decision.
  EXPECT_EQ(*f.get(), "deny");
  // The second either found the slot (no error, audited) or came after it closed.
  if (!second) {
    EXPECT_EQ(second.error().message(), "that approval is no longer pending");
  }
}

TEST_F(ApprovalTest, TimeOutAndCancellationDeny) {
  Options o = TestOptions();
  o.approval_timeout = std::chrono::milliseconds(50);
  App& a = Make(std::move(o));
  // Runs on the test thread, since nobody needs to answer: the call blocks for about 50 ms and
  // returns the preset timeout error.
  Answer timed = a.RequestApproval(Context::Background(), Req("ap_t"));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().message(), "approval timed out");

  app_.reset();
  std::filesystem::remove_all(dir_);
  App& b = Make();
  Context ctx = Context::Background().WithCancel();
  auto f = Ask(b, "ap_c", ctx);
  // Cancelling the test's copy of the context reaches the copy held by the waiting thread, whose
  // wait then ends with the context's own error instead of the timeout.
  ctx.Cancel();
  Answer cancelled = f.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(IsCanceled(cancelled.error()));
  EXPECT_TRUE(b.PendingApprovals().empty());
  EXPECT_EQ(events_.Names().back(), "approval:closed");
}

TEST_F(ApprovalTest, TheFiftyFirstRequestIsDeniedAtOnceWithoutAnEvent) {
  App& a = Make();
  Context ctx = Context::Background().WithCancel();
  std::vector<std::future<Answer>> waiting;
  // Fills the broker to its limit. The shared cancellable context has no deadline, so the requests
  // stay pending until they are answered or time out.
  for (int i = 0; i < 50; ++i) {
    waiting.push_back(std::async(std::launch::async, [&a, ctx, i] {
      return a.RequestApproval(ctx, Req("ap_" + std::to_string(i)));
    }));
  }
  ASSERT_TRUE(Eventually([&] { return a.PendingApprovals().size() == 50; }));
  // Each request announces itself just after it registers: wait for all 100.
  ASSERT_TRUE(Eventually([&] { return events_.All().size() == 100; }));
  events_.Clear();
  // Safe to call on the test thread because the refusal comes before any wait.
  Answer extra = a.RequestApproval(ctx, Req("ap_extra"));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message(), "too many pending approvals");
  EXPECT_TRUE(events_.Names().empty());
  EXPECT_EQ(a.PendingApprovals().size(), 50u);
  // Shutdown answers the waiting requests with "deny", so the runs receive a decision and not an
  // error.
  a.Shutdown();
  for (auto& f : waiting) {
    Answer got = f.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "deny");
  }
  EXPECT_TRUE(a.PendingApprovals().empty());
  // There is room again, so this refusal comes from the shutdown check and not from the limit.
  Answer late = a.RequestApproval(ctx, Req("ap_late"));
  EXPECT_FALSE(late.has_value());
}

}  // namespace
}  // namespace ardun::app

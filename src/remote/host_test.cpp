/*
 * Runs a real host against a fake device over a loopback WebRTC connection and checks both ends:
 * what the device receives, and what the host asks of a recording input object. The fixture makes
 * the offer, gets the answer, hands it to the device and waits for "hello"; a test then sends
 * messages and reads replies. Host threads call into the input object and the end callback while
 * the test thread reads their records, so mutexes guard both. A ping sent after a message serves
 * as the barrier that shows the message was handled. The last test checks offers alone, without a
 * device.
 */
#include "remote/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/text.h"
#include "remote/protocol.h"
#include "remote/test_util.h"

ARDUN_GSTREAMER_LSAN_SUPPRESSIONS

namespace ardun::remote {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAreArray;
using testing::FakeDevice;

// Records every input call; the capture returns a picture that changes with
// each call (so that no frame is skipped as unchanged), or an error.
class FakeInput final : public Input {
 public:
  Status Button(std::string_view b, bool down) override {
    return rec("button " + std::string(b) + (down ? " down" : " up"));
  }
  Result<Frame> Capture(int max_width, int quality) override {
    std::lock_guard l(mu_);
    // Recorded before the failure check, so LastCapture also reports attempts that failed, while
    // jpegs_ holds only the successful ones.
    captures_.emplace_back(max_width, quality);
    if (!fail_.empty()) return Error(fail_);
    Frame f;
    f.width = 640;
    f.height = 400;
    f.jpeg.resize(size_);
    for (size_t i = 0; i < f.jpeg.size(); ++i) {
      // The capture count shifts every byte: at i = 0 the first capture holds 1 and the second 2.
      // Two neighbouring pictures of the same size thus hash differently, and the host does not
      // drop the second as unchanged.
      f.jpeg[i] = static_cast<char>((i * 31 + captures_.size()) & 0xff);
    }
    jpegs_.push_back(f.jpeg);
    return f;
  }
  Status Click(double x, double y, std::string_view b, bool dbl) override {
    return rec("click " + P(x, y) + " " + std::string(b) + (dbl ? " double" : ""));
  }
  Status Key(std::string_view combo) override { return rec("key " + std::string(combo)); }
  Status Move(double x, double y) override { return rec("move " + P(x, y)); }
  Status Scroll(int n) override { return rec("scroll " + std::to_string(n)); }
  Status Type(std::string_view t) override { return rec("type " + std::string(t)); }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  std::pair<int, int> LastCapture() {
    std::lock_guard l(mu_);
    // Reads 0,0 until the stream thread has made its first attempt.
    return captures_.empty() ? std::pair{0, 0} : captures_.back();
  }
  // The JPEG of the n-th successful capture, from 1.
  std::string JPEG(size_t n) {
    std::lock_guard l(mu_);
    // An n out of range gives an empty string, which cannot equal a reassembled frame, so the
    // comparison fails instead of reading past the end.
    return n >= 1 && n <= jpegs_.size() ? jpegs_[n - 1] : "";
  }
  void SetSize(size_t n) {
    std::lock_guard l(mu_);
    size_ = n;
  }
  void Fail(std::string text) {
    // An empty text turns failing off again; the next Capture then returns a picture.
    std::lock_guard l(mu_);
    fail_ = std::move(text);
  }

 private:
  static std::string P(double x, double y) {
    char buf[64];
    // Two decimals make the records comparable as text: a clamped 7 is recorded as "1.00".
    std::snprintf(buf, sizeof buf, "%.2f,%.2f", x, y);
    return buf;
  }
  Status rec(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
    return Ok();
  }
  // Guards every field below: the host captures on its stream thread and sends input from its
  // worker, while the test reads and changes settings on its own thread.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<int, int>> captures_;
  std::vector<std::string> jpegs_;
  std::string fail_;
  size_t size_ = 40000;
};

// One host and the device that offered, connected on loopback.
class HostTest : public ::testing::Test {
 protected:
  Options Opts() {
    Options o;
    o.LoopbackOnly = true;
    // Runs on whichever thread called Close first, hence the lock. The callback holds the
    // fixture's address, so the fixture must outlive the session.
    o.OnEnd = [this](const std::string& r) {
      std::lock_guard l(mu_);
      ends_.push_back(r);
    };
    o.Chat = [](const std::string& s) { return "you said " + s; };
    return o;
  }
  // Offers, answers and waits for "hello".
  void Connect(Options o, const std::vector<std::string>& labels = {"ardun"}) {
    // A failed ASSERT leaves only this helper, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop there too.
    ASSERT_TRUE(dev.Start(labels));
    auto a = Answer(dev.Offer(), input, std::move(o));
    ASSERT_TRUE(a) << a.error().message();
    host = a->host;
    auto j = json::Parse(a->answer);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["type"], "answer");
    std::string sdp = (*j)["sdp"].get<std::string>();
    EXPECT_THAT(sdp, ::testing::HasSubstr("a=candidate"));
    // Host candidates on the loopback address only: nothing leaves the machine.
    for (const auto& line : text::Split(sdp, "\r\n")) {
      if (line.starts_with("a=candidate")) {
        EXPECT_THAT(line, ::testing::HasSubstr(" 127.0.0.1 "));
      }
    }
    ASSERT_TRUE(dev.Accept(a->answer));
    // The stream thread sends "hello" before its first frame, once the channel is open, so its
    // arrival also proves that the connection works.
    hello = dev.WaitFor("hello");
    ASSERT_TRUE(hello.has_value()) << "no hello from the host";
  }
  // Sends `m`, then a ping, and waits for the pong: the host has handled `m`.
  void Handled(const Json& m) {
    ASSERT_TRUE(dev.Send(m));
    // The host's worker takes messages one by one in arrival order, so the pong cannot leave
    // before `m` is done. This does not hold for a chat, whose answer comes from a thread of its
    // own.
    ASSERT_TRUE(dev.Send({{"t", "ping"}}));
    ASSERT_TRUE(dev.WaitFor("pong").has_value());
  }
  // The end reasons given to OnEnd, once there is one (the done signal
  // closes just before OnEnd runs).
  std::vector<std::string> Ends() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard l(mu_);
        // Gives up after 20 seconds with an empty list, so a missing OnEnd shows up as a failed
        // comparison rather than a hang.
        if (!ends_.empty() || std::chrono::steady_clock::now() > until) return ends_;
      }
      // Sleeps with the lock released, as OnEnd needs it to add the reason.
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  FakeDevice dev;
  std::shared_ptr<Host> host;
  std::optional<Json> hello;
  std::mutex mu_;
  std::vector<std::string> ends_;
};

// The host keeps the first channel labelled "ardun" and closes one with another label, whichever
// of them arrives first.
TEST_F(HostTest, HelloThenFramesReassembleToTheCapturedJPEG) {
  // A second channel, with another label, is closed at once.
  ASSERT_NO_FATAL_FAILURE(Connect(Opts(), {"ardun", "other"}));
  EXPECT_EQ((*hello)["viewOnly"], false);
  EXPECT_TRUE(dev.WaitClosed("other"));

  // Ids count from 1. The stream checks for a full send queue before it captures, not after, so no
  // picture is taken and then skipped for that reason.
  for (int want_id = 1; want_id <= 2; ++want_id) {
    std::optional<FakeDevice::Msg> m;
    Json frame;
    // Text messages between frames (none expected) would be skipped here.
    do {
      // Binary messages are passed over before any parsing, because chunk bytes are not JSON.
      m = dev.Next();
      ASSERT_TRUE(m.has_value());
    } while (m->binary || json::Parse(m->data)->value("t", "") != "frame");
    frame = *json::Parse(m->data);
    EXPECT_EQ(frame["id"], want_id);
    EXPECT_EQ(frame["w"], 640);
    EXPECT_EQ(frame["h"], 400);
    ASSERT_EQ(frame["size"], 40000);
    std::string joined;
    // The chunks must follow their "frame" message directly and in order; 40000 bytes take three
    // of them.
    for (int i = 0; i < 3; ++i) {
      auto b = dev.Next();
      ASSERT_TRUE(b.has_value() && b->binary);
      auto c = ParseChunk(b->data);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(c->id, static_cast<uint32_t>(want_id));
      EXPECT_EQ(c->index, i);
      EXPECT_EQ(c->count, 3);
      joined += c->data;
    }
    // Every capture differs, so frame n is the n-th capture.
    EXPECT_TRUE(joined == input->JPEG(want_id)) << "frame " << want_id << " differs";
  }
  EXPECT_GE(host->Frames(), 2u);
  // More captures may have run by now, but with no "quality" message sent they all used the
  // defaults.
  EXPECT_EQ(input->LastCapture(), (std::pair{1280, 55})) << "default width limit and quality";
  host->Close("stopped on the PC");
}

TEST_F(HostTest, InputMessagesAreClampedCheckedAndCounted) {
  ASSERT_NO_FATAL_FAILURE(Connect(Opts()));
  // Small pictures keep the frame traffic light while many messages go back and forth.
  input->SetSize(100);
  struct Case {
    Json msg;
    std::vector<std::string> calls;
  };
  // Each case gives one message and the exact calls it must cause, in order. Points are clamped,
  // so x = 7 becomes 1.00, while a "dy" of 21 is past the limit of 20 and dropped. Button names
  // are case-sensitive: "Middle" falls back to left. Text is limited to 2000 bytes, so 2001 are
  // dropped whole, not cut.
  const std::vector<Case> cases = {
      {{{"t", "move"}, {"x", 0.5}, {"y", 0.25}}, {"move 0.50,0.25"}},
      {{{"t", "move"}, {"x", 7}, {"y", -1}}, {"move 1.00,0.00"}},
      {{{"t", "click"}, {"x", -3}, {"y", 0.5}}, {"click 0.00,0.50 left"}},
      {{{"t", "click"}, {"x", 0.1}, {"y", 0.1}, {"b", "right"}, {"double", true}},
       {"click 0.10,0.10 right double"}},
      {{{"t", "click"}, {"x", 0.1}, {"y", 0.1}, {"b", "Middle"}}, {"click 0.10,0.10 left"}},
      {{{"t", "button"}, {"x", 0.2}, {"y", 0.3}, {"b", "middle"}, {"down", true}},
       {"move 0.20,0.30", "button middle down"}},
      // A key of the wrong type drops the message; a missing one reads as 0.
      {{{"t", "button"}, {"x", "a"}, {"y", 0.3}}, {}},
      {{{"t", "button"}, {"y", 0.3}}, {"move 0.00,0.30", "button left up"}},
      {{{"t", "button"}, {"x", 0.2}, {"y", 0.3}, {"b", 2}, {"down", true}}, {}},
      {{{"t", "move"}, {"x", 0.5}, {"y", nullptr}}, {}},
      {{{"t", "move"}, {"x", Json::array({0.5})}, {"y", 0.5}}, {}},
      {{{"t", "click"}, {"x", 0.1}, {"y", "0.1"}}, {}},
      {{{"t", "click"}, {"x", 0.1}, {"y", 0.1}, {"b", true}}, {}},
      {{{"t", "scroll"}, {"dy", "3"}}, {}},
      {{{"t", "text"}, {"s", 5}}, {}},
      {{{"t", "scroll"}, {"dy", -20}}, {"scroll -20"}},
      {{{"t", "scroll"}, {"dy", 21}}, {}},
      {{{"t", "scroll"}, {"dy", 1.5}}, {}},
      {{{"t", "text"}, {"s", "héllo\n"}}, {"type héllo\n"}},
      {{{"t", "text"}, {"s", std::string(2001, 'a')}}, {}},
      {{{"t", "text"}, {"s", std::string(2000, 'a')}}, {"type " + std::string(2000, 'a')}},
      {{{"t", "key"}, {"s", "ctrl+c"}}, {"key ctrl+c"}},
      {{{"t", "key"}, {"s", "Ctrl + ALT + Del"}}, {}},
      {{{"t", "key"}, {"s", "win+L"}}, {}},
      {{{"t", "key"}, {"s", "ctrl+alt+backspace"}}, {}},
      {{{"t", "key"}, {"s", "ctrl+alt+f2"}}, {}},
      {{{"t", "key"}, {"s", "alt+printscreen"}}, {}},
      {{{"t", "key"}, {"s", "alt+ctrl+delete"}}, {}},
      {{{"t", "key"}, {"s", "l+win"}}, {}},
      {{{"t", "key"}, {"s", "ctrl+;"}}, {}},
      {{{"t", "wave"}}, {}},
  };
  uint64_t inputs = host->Inputs();
  for (const auto& c : cases) {
    // Cleared for each case, so that an unwanted call is blamed on the message that caused it.
    input->ClearCalls();
    ASSERT_NO_FATAL_FAILURE(Handled(c.msg));
    EXPECT_THAT(input->Calls(), ElementsAreArray(c.calls)) << json::Dump(c.msg);
    // Every input-type message counts, whether or not it reached the PC.
    EXPECT_EQ(host->Inputs(), ++inputs) << json::Dump(c.msg);
  }
  // Messages that are not JSON objects, or too long, are ignored unread.
  input->ClearCalls();
  ASSERT_TRUE(dev.Send("not an object"));
  ASSERT_NO_FATAL_FAILURE(Handled({{"t", "text"}, {"s", std::string(8200, 'a')}}));
  EXPECT_TRUE(input->Calls().empty());
  // The long text exceeds 8192 bytes and is dropped before it is queued. Had only the 2000-byte
  // text limit stopped it, the count would have risen by one.
  EXPECT_EQ(host->Inputs(), inputs);
}

TEST_F(HostTest, QualityTakesOnlyValuesInRange) {
  ASSERT_NO_FATAL_FAILURE(Connect(Opts()));
  input->SetSize(100);
  struct Case {
    Json msg;
    std::pair<int, int> capture;  // width limit and quality of the next captures
  };
  // The cases build on each other, as a value out of range leaves the earlier one in force, key by
  // key. The first message has a width of 4000 (limit 2560) and quality 50, so the width stays
  // 1280 and only the quality changes. In the second, quality 19 is below 20, so 50 remains beside
  // the new width 480. A string or a fraction counts as absent. Reordering the cases changes the
  // expected pairs.
  const Case cases[] = {
      {{{"t", "quality"}, {"w", 4000}, {"q", 50}, {"fps", 0}}, {1280, 50}},
      {{{"t", "quality"}, {"w", 480}, {"q", 19}, {"fps", 15}}, {480, 50}},
      {{{"t", "quality"}, {"w", 2560}, {"q", 90}}, {2560, 90}},
      {{{"t", "quality"}, {"w", 479}, {"q", 91}, {"fps", 16}}, {2560, 90}},
      {{{"t", "quality"}, {"w", "800"}, {"q", 20.5}}, {2560, 90}},
      {{{"t", "quality"}, {"w", 481}, {"q", 20}, {"fps", 1}}, {481, 20}},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Handled(c.msg));
    // Wait for a capture after the change (the stream reads the settings
    // once per frame period).
    ASSERT_TRUE(dev.WaitFor("frame").has_value());
    // One frame is not enough: the stream reads its settings before waiting out the frame period,
    // so the first frame after the pong may still use the old ones. The second reads them afresh.
    ASSERT_TRUE(dev.WaitFor("frame").has_value());
    EXPECT_EQ(input->LastCapture(), c.capture) << json::Dump(c.msg);
  }
  // "quality" is handled before the point where input messages are counted.
  EXPECT_EQ(host->Inputs(), 0u) << "quality is not input";
}

TEST_F(HostTest, ViewOnlyIgnoresInputButChatsPingsAndSaysBye) {
  Options o = Opts();
  o.ViewOnly = true;
  ASSERT_NO_FATAL_FAILURE(Connect(std::move(o)));
  EXPECT_EQ((*hello)["viewOnly"], true);
  for (const Json& m :
       {Json{{"t", "move"}, {"x", 0.5}, {"y", 0.5}}, Json{{"t", "click"}, {"x", 0.5}, {"y", 0.5}},
        Json{{"t", "key"}, {"s", "ctrl+c"}}, Json{{"t", "text"}, {"s", "x"}}}) {
    ASSERT_NO_FATAL_FAILURE(Handled(m));
  }
  EXPECT_TRUE(input->Calls().empty());
  // In view-only mode the host returns before counting, unlike a malformed input message, which is
  // counted and then dropped.
  EXPECT_EQ(host->Inputs(), 0u);

  // "chat", "ping" and "bye" are handled ahead of the view-only check, so they still work here.
  ASSERT_TRUE(dev.Send({{"t", "chat"}, {"s", "hi"}}));
  auto reply = dev.WaitFor("reply");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["text"], "you said hi");

  ASSERT_TRUE(dev.Send({{"t", "bye"}}));
  // The host answers the device's "bye" with its own, sent from Close, before the connection is
  // closed.
  auto bye = dev.WaitFor("bye");
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ((*bye)["reason"], "ended by the other device");
  ASSERT_TRUE(host->WaitDone(std::chrono::seconds(20)));
  EXPECT_THAT(Ends(), ElementsAreArray({"ended by the other device"}));
}

TEST_F(HostTest, ChatsBeyondTheOnesUnderWayAreAnsweredBusy) {
  // A slow model: every chat waits until the test lets them all go.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // How many chats have entered the model so far; it never goes down.
  size_t waiting = 0;
  auto let_go = [&] {
    std::lock_guard l(mu);
    go = true;
    cv.notify_all();
  };
  // However the test ends, the chats finish and the host joins them while
  // the state above still exists.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    // The order matters: the host's destructor joins the chat threads, which would wait forever on
    // `go` if it were not set first. As this object is declared after the mutex, condition and
    // flags, it is destroyed before them, also when an ASSERT leaves the test early.
    let_go();
    host.reset();
  }};
  Options o = Opts();
  o.Chat = [&](const std::string& s) {
    std::unique_lock l(mu);
    ++waiting;
    // Wakes the test, which waits on the same condition for all slots to be in use.
    cv.notify_all();
    cv.wait(l, [&] { return go; });
    return "you said " + s;
  };
  ASSERT_NO_FATAL_FAILURE(Connect(std::move(o)));
  for (size_t i = 1; i <= kMaxChats; ++i) {
    ASSERT_TRUE(dev.Send({{"t", "chat"}, {"s", "slow " + std::to_string(i)}}));
  }
  {
    std::unique_lock l(mu);
    // From here on every slot is held by a chat that cannot finish, so the next one must be turned
    // away.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return waiting == kMaxChats; }));
  }
  ASSERT_TRUE(dev.Send({{"t", "chat"}, {"s", "one more"}}));
  auto busy = dev.WaitFor("reply");
  ASSERT_TRUE(busy.has_value());
  // The first reply has to be the busy one, as the slow chats are still blocked; the worker sends
  // it without calling Chat.
  EXPECT_EQ((*busy)["text"], std::string(kChatBusy));

  let_go();
  std::vector<std::string> answers, want;
  for (size_t i = 1; i <= kMaxChats; ++i) {
    auto r = dev.WaitFor("reply");
    ASSERT_TRUE(r.has_value());
    answers.push_back((*r)["text"]);
    want.push_back("you said slow " + std::to_string(i));
  }
  // Each chat has its own thread, so the replies may come in either order. Sorting makes them
  // comparable with `want`, which is built in sorted order.
  std::sort(answers.begin(), answers.end());
  EXPECT_THAT(answers, ElementsAreArray(want));
  // The finished chats no longer count: the next one is answered.
  ASSERT_TRUE(dev.Send({{"t", "chat"}, {"s", "later"}}));
  // The host frees a chat's slot before sending its reply, so a message sent on receiving that
  // reply finds room.
  auto later = dev.WaitFor("reply");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)["text"], "you said later");
  {
    std::lock_guard l(mu);
    // With two slots that makes three calls: the two slow chats and "later".
    EXPECT_EQ(waiting, kMaxChats + 1) << "the busy chat never reached the model";
  }
}

TEST_F(HostTest, CloseActsOnceWithTheFirstReason) {
  ASSERT_NO_FATAL_FAILURE(Connect(Opts()));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] { host->Close(i == 0 ? "first" : "later"); });
    // The first thread is joined before the others start, so "first" is sure to win; the other
    // three then call Close on an ended session, at the same time as each other.
    if (i == 0) ts.back().join();
  }
  for (auto& t : ts)
    if (t.joinable()) t.join();
  EXPECT_TRUE(host->Done());
  // OnEnd ran once, although Close was called four times.
  EXPECT_THAT(Ends(), ElementsAreArray({"first"}));
  auto bye = dev.WaitFor("bye");
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ((*bye)["reason"], "first");
  // The connection goes shortly after, so the device sees its channel close.
  EXPECT_TRUE(dev.WaitClosed("ardun"));
}

TEST_F(HostTest, TheDeviceClosingItsChannelEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(Connect(Opts()));
  // The host notices through the channel's close callback, which queues Close on the worker with
  // this reason.
  dev.CloseChannel();
  ASSERT_TRUE(host->WaitDone(std::chrono::seconds(20)));
  EXPECT_THAT(Ends(), ElementsAreArray({"closed by the other device"}));
}

TEST_F(HostTest, CaptureFailuresAreReportedAndTheStreamGoesOn) {
  // Set before connecting, so that the very first capture fails; "hello" still arrives, as it is
  // sent before any capture.
  input->Fail("no display");
  ASSERT_NO_FATAL_FAILURE(Connect(Opts()));
  auto err = dev.WaitFor("error");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["text"], "no display");
  // The stream waits two seconds after a failed capture before trying again, so the frame below
  // may take that long.
  input->Fail("");
  input->SetSize(10);
  EXPECT_TRUE(dev.WaitFor("frame").has_value());
}

TEST_F(HostTest, WatchdogAndTimeLimit) {
  {
    // The device never takes the answer.
    Options o = Opts();
    // Counted from the moment the answer is ready, not from the call to Answer, so time spent
    // gathering candidates does not use it up.
    o.ConnectTimeout = milliseconds(300);
    ASSERT_TRUE(dev.Start());
    auto a = Answer(dev.Offer(), input, std::move(o));
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(a->host->WaitDone(std::chrono::seconds(20)));
    EXPECT_THAT(Ends(), ElementsAreArray({"the other device didn't connect"}));
  }
  {
    FakeDevice d2;
    // No lock is needed: the first host was destroyed with `a` at the end of the block above, and
    // its destructor joined the threads that could call OnEnd.
    ends_.clear();
    Options o = Opts();
    // The limit also covers connecting and "hello", so it must leave time for both; the default
    // connect timeout of 45 seconds is far beyond it.
    o.MaxDuration = milliseconds(1500);
    ASSERT_TRUE(d2.Start());
    auto a = Answer(d2.Offer(), input, std::move(o));
    ASSERT_TRUE(a);
    ASSERT_TRUE(d2.Accept(a->answer));
    ASSERT_TRUE(d2.WaitFor("hello").has_value());
    auto bye = d2.WaitFor("bye");
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ((*bye)["reason"], "time limit reached");
    EXPECT_THAT(Ends(), ElementsAreArray({"time limit reached"}));
  }
}

Options Loopback() {
  Options o;
  o.LoopbackOnly = true;
  return o;
}

TEST(AnswerTest, BadOffersAreRefusedBeforeAnyConnection) {
  // Enough to pass Answer's own checks, which look only for "m=application"; whether the WebRTC
  // stack accepts it is left open.
  std::string good_sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  struct Case {
    std::string offer;
    std::string error;
  };
  // The checks run in order: JSON shape and type, then size, then the data channel. The oversized
  // offer contains a valid data channel section, so its length is the only reason to refuse it.
  const Case cases[] = {
      {"", "invalid connection offer"},
      {"not json", "invalid connection offer"},
      {R"(["offer"])", "invalid connection offer"},
      {json::Dump(Json{{"type", "answer"}, {"sdp", good_sdp}}), "invalid connection offer"},
      {json::Dump(Json{{"type", "offer"}}), "invalid connection offer"},
      {json::Dump(Json{{"type", "offer"}, {"sdp", good_sdp + std::string(20001, 'a')}}),
       "invalid connection offer"},
      {json::Dump(Json{{"type", "offer"}, {"sdp", "v=0\r\nm=audio 9 RTP/AVP 0\r\n"}}),
       "offer has no data channel"},
  };
  for (const auto& c : cases) {
    auto a = Answer(c.offer, std::make_shared<FakeInput>(), Loopback());
    ASSERT_FALSE(a) << c.offer;
    EXPECT_EQ(a.error().message(), c.error) << c.offer;
  }
  // An SDP of exactly 20000 bytes is not refused for its size.
  std::string padded = good_sdp + "a=x:" + std::string(20000 - good_sdp.size() - 6, 'a') + "\r\n";
  // The 6 taken off in the padding is "a=x:" (4 bytes) plus the line end (2). This assertion
  // guards that sum, as a size off by one would no longer test the limit.
  ASSERT_EQ(padded.size(), 20000u);
  auto a = Answer(json::Dump(Json{{"type", "offer"}, {"sdp", padded}}),
                  std::make_shared<FakeInput>(), Loopback());
  if (!a) {
    // Success and a later refusal by the stack both pass; only the error that the size check gives
    // is ruled out.
    EXPECT_NE(a.error().message(), "invalid connection offer");
  }
}

}  // namespace
}  // namespace ardun::remote

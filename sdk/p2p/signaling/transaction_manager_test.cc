#include "sdk/p2p/signaling/transaction_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/routine_thread.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using zuv::base::SdkThread;

constexpr int64_t kSecond = 1000;

// SDK time that stands still between timer events and moves to each event's
// due time just before the event runs, so the SDK time of every transmission
// and release is exact however late a loaded machine runs the thread. Each
// requested delay gets a marker on the same queue with the same real trigger
// and an earlier place, which sets the clock to the event's due time. Due
// times map to real triggers at `speedup` SDK ms per real ms from an anchor
// taken whenever nothing is pending, so events keep their order; events at
// least 100 SDK ms apart are at least two real ms apart at speedup 40, and
// messages the test injects at half-second offsets tolerate a thread that
// runs ten milliseconds late.
class VirtualClock : public SdkThread::Clock {
 public:
  static constexpr int64_t kStartMs = 1000000;

  explicit VirtualClock(int speedup) : speedup_(speedup) {}

  int64_t NowMs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ms_;
  }

  int ThreadDelayMs(int delay_ms) const override {
    int64_t due = 0;
    int64_t real_delay = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t real_now = rtc::TimeMillis();
      if (pending_ == 0) {
        anchor_sdk_ms_ = now_ms_;
        anchor_real_ms_ = real_now;
      }
      due = now_ms_ + std::max(delay_ms, 0);
      const int64_t target = anchor_real_ms_ + (due - anchor_sdk_ms_ + speedup_ - 1) / speedup_;
      real_delay = std::max<int64_t>(target - real_now, 0);
      ++pending_;
    }
    SdkThread::routine_thread()->PostTask(
        RTC_FROM_HERE,
        [this, due] {
          std::lock_guard<std::mutex> lock(mutex_);
          now_ms_ = std::max(now_ms_, due);
          --pending_;
        },
        static_cast<int>(real_delay));
    return static_cast<int>(real_delay);
  }

 private:
  const int speedup_;
  mutable std::mutex mutex_;
  mutable int64_t now_ms_ = kStartMs;
  mutable int64_t anchor_sdk_ms_ = kStartMs;
  mutable int64_t anchor_real_ms_ = 0;
  mutable int pending_ = 0;
};

SignalingUser User(const std::string& uid, const std::string& did) {
  return SignalingUser{uid, "example.com", uid + "-nick", did, "test-ua"};
}
SignalingUser Alice() {
  return User("alice", "alice-1");
}

// A request of alice's (or of `from`) to bob's devices.
SignalingMessagePtr Request(const std::string& method,
                            const std::string& call_id = "call-1",
                            int32_t cseq = 1,
                            const SignalingUser& from = Alice(),
                            const SignalingUser& to = User("bob", "")) {
  auto message = std::make_shared<SignalingMessage>();
  message->type = SIGNALING_TYPE_REQUEST;
  message->method = method;
  message->call_id = call_id;
  message->cseq = cseq;
  message->from = from;
  message->to = to;
  message->route = R"({"ttl":8000})";
  return message;
}

// The answer of `responder` to `request`: the request's method, call id,
// cseq and sender, so it shares the request's key.
SignalingMessagePtr Response(const SignalingMessagePtr& request,
                             int32_t status,
                             const SignalingUser& responder = User("bob", "bob-a")) {
  auto message = std::make_shared<SignalingMessage>(*request);
  message->type = SIGNALING_TYPE_RESPONSE;
  message->status_code = status;
  message->status_msg = "status " + std::to_string(status);
  message->to = responder;
  return message;
}

// An acknowledgement of `invite` (its key).
SignalingMessagePtr Ack(const SignalingMessagePtr& invite) {
  auto message = std::make_shared<SignalingMessage>(*invite);
  message->method = kMethodAck;
  return message;
}

base::P2pSignalingConfig DefaultTimers() {
  base::P2pSignalingConfig config;
  config.timer_b = 96000;  // the section's default, which a dialog manager installs
  return config;
}

struct Recorded {
  int64_t at_ms = 0;  // SDK clock
  std::string action;
  SignalingMessage message;
  bool on_sdk_thread = false;
};

class FakeStatistics : public P2pStatistics {
 public:
  void RecordSignaling(const std::string& action, const SignalingMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({SdkThread::NowMs(), action, message, SdkThread::IsCurrent()});
  }
  std::vector<Recorded> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> records_;
};

class RecordingTransport : public P2pSignalingTransport {
 public:
  struct Sent {
    int64_t at_ms = 0;
    SignalingMessage message;
    bool on_app_queue = false;
  };

  void SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) override {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = std::move(receiver);
    ++set_receiver_calls_;
  }
  void Send(const SignalingMessage& message,
            std::function<void()> on_success,
            std::function<void(int32_t, const std::string&)> on_failure) override {
    bool fail = false;
    int32_t code = 0;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back({SdkThread::NowMs(), message, SdkThread::IsAppQueueCurrent()});
      fail = fail_;
      code = fail_code_;
      text = fail_text_;
    }
    if (fail) {
      on_failure(code, text);
    } else {
      on_success();
    }
  }

  void FailWith(int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = true;
    fail_code_ = code;
    fail_text_ = text;
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::weak_ptr<P2pSignalingReceiver> receiver() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receiver_;
  }
  int set_receiver_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_receiver_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::weak_ptr<P2pSignalingReceiver> receiver_;
  int set_receiver_calls_ = 0;
  bool fail_ = false;
  int32_t fail_code_ = 0;
  std::string fail_text_;
};

// The dialog layer as the tests see it; called on the SDK thread only.
class RecordingObserver : public TransactionObserver {
 public:
  struct Delivery {
    int64_t at_ms = 0;
    SignalingMessagePtr message;
  };

  void OnReceiveSignaling(SignalingMessagePtr message) override {
    on_sdk_thread = on_sdk_thread && SdkThread::IsCurrent();
    delivered.push_back({SdkThread::NowMs(), message});
    if (on_receive) on_receive(message);
  }
  void OnTerminated() override {
    on_sdk_thread = on_sdk_thread && SdkThread::IsCurrent();
    terminated.push_back(SdkThread::NowMs());
  }
  void OnInviteTimeout(SignalingMessagePtr invite) override {
    on_sdk_thread = on_sdk_thread && SdkThread::IsCurrent();
    timeouts.push_back({SdkThread::NowMs(), invite});
    if (on_invite_timeout) on_invite_timeout(invite);
  }

  std::vector<Delivery> delivered;
  std::vector<int64_t> terminated;
  std::vector<Delivery> timeouts;
  bool on_sdk_thread = true;
  std::function<void(SignalingMessagePtr)> on_receive;
  std::function<void(SignalingMessagePtr)> on_invite_timeout;
};

class TransactionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_unique<VirtualClock>(40);
    SdkThread::SetClockForTesting(clock_.get());
    SdkThread::Init();
    OnSdk([&] {
      t0_ = SdkThread::NowMs();
      base::UpdateP2pSignalingConfig(DefaultTimers());
    });
  }

  void TearDown() override {
    OnSdk([&] { manager_.reset(); });
    SdkThread::Uninit();
    SdkThread::SetClockForTesting(nullptr);
  }

  // A fresh SDK thread, clock, manager and fakes for the next case of a table.
  void Restart() {
    TearDown();
    transport_ = std::make_shared<RecordingTransport>();
    statistics_ = std::make_shared<FakeStatistics>();
    observer_ = std::make_shared<RecordingObserver>();
    log_.Reset();
    SetUp();
  }

  void OnSdk(std::function<void()> closure) {
    SdkThread::Invoke(RTC_FROM_HERE, [&] { closure(); });
  }

  void SetTimers(const base::P2pSignalingConfig& config) {
    OnSdk([&] { base::UpdateP2pSignalingConfig(config); });
  }

  // A configuration object with `text` applied ("p2pCalleeConfig",
  // "connectionTrialConfig").
  static std::shared_ptr<vela::media::MvxConfig> Config(const std::string& text = "") {
    std::shared_ptr<vela::media::MvxConfig> config = vela::media::CreateNewMvxConfig();
    if (!text.empty()) config->UpdateConfig(text);
    return config;
  }

  void MakeManager(std::vector<std::string> disabled = {},
                   std::shared_ptr<vela::media::MvxConfig> config = Config()) {
    OnSdk([&] {
      manager_ = TransactionManager::Create(observer_, transport_, statistics_, disabled, config);
    });
  }

  int32_t Send(SignalingMessagePtr message, int32_t timeout_ms = 0) {
    int32_t result = 0;
    OnSdk([&] { result = manager_->SendSignaling(std::move(message), timeout_ms); });
    return result;
  }

  // Runs `closure` on the SDK thread `at_ms` after the start of the test.
  // Call on the SDK thread or from the test thread.
  void At(int64_t at_ms, std::function<void()> closure) {
    auto post = [this, at_ms, closure = std::move(closure)]() mutable {
      const int64_t delay = t0_ + at_ms - SdkThread::NowMs();
      ASSERT_GE(delay, 0) << "scheduled in the past: " << at_ms;
      SdkThread::PostDelayed(RTC_FROM_HERE, std::move(closure), static_cast<int>(delay));
    };
    if (SdkThread::IsCurrent()) {
      post();
    } else {
      OnSdk(post);
    }
  }

  // The manager receives `message` from the transport at `at_ms`.
  void ReceiveAt(int64_t at_ms, SignalingMessagePtr message) {
    At(at_ms, [this, message] {
      if (manager_) manager_->OnReceiveSignaling(*message);
    });
  }

  // Returns once everything due before `at_ms` has run and every transport
  // send it queued has been made.
  void RunUntil(int64_t at_ms) {
    rtc::Event reached;
    At(at_ms, [&reached] { reached.Set(); });
    ASSERT_TRUE(reached.Wait(webrtc::TimeDelta::Seconds(60))) << "SDK time did not reach " << at_ms;
    OnSdk([] {});
    DrainAppQueue();
  }

  static void DrainAppQueue() {
    rtc::Event drained;
    SdkThread::Post2App("DrainAppQueue", [&drained] { drained.Set(); });
    ASSERT_TRUE(drained.Wait(webrtc::TimeDelta::Seconds(10)));
  }

  // SDK times (ms since the start) at which messages named `name` were
  // handed to the transport; checks that the transport got exactly the
  // recorded transmissions, in order, on the application queue.
  std::vector<int64_t> SentTimes(const std::string& name) const {
    std::vector<int64_t> times;
    std::vector<std::string> recorded_names;
    for (const Recorded& record : statistics_->records()) {
      if (record.action != "send") continue;
      EXPECT_TRUE(record.on_sdk_thread);
      recorded_names.push_back(SignalingMessageName(record.message) + " " + record.message.call_id);
      if (SignalingMessageName(record.message) == name) times.push_back(record.at_ms - t0_);
    }
    std::vector<std::string> transport_names;
    for (const RecordingTransport::Sent& sent : transport_->sent()) {
      EXPECT_TRUE(sent.on_app_queue);
      transport_names.push_back(SignalingMessageName(sent.message) + " " + sent.message.call_id);
    }
    EXPECT_EQ(transport_names, recorded_names);
    return times;
  }

  size_t ReceivedCount() const {
    size_t count = 0;
    for (const Recorded& record : statistics_->records()) count += record.action == "recv";
    return count;
  }

  std::vector<std::string> DeliveredNames() const {
    std::vector<std::string> names;
    for (const auto& delivery : observer_->delivered) names.push_back(SignalingMessageName(*delivery.message));
    return names;
  }

  std::vector<int64_t> TerminatedTimes() const {
    std::vector<int64_t> times;
    for (int64_t at : observer_->terminated) times.push_back(at - t0_);
    return times;
  }

  size_t TransactionCount() {
    size_t count = 0;
    OnSdk([&] { count = manager_->transaction_count(); });
    return count;
  }

  // The state of the transaction of `message`, or kTerminated when none.
  TransactionState StateOf(const SignalingMessagePtr& message) {
    TransactionState state = TransactionState::kTerminated;
    OnSdk([&] {
      if (auto transaction = manager_->FindTransaction(MakeTransactionKey(*message)))
        state = transaction->state;
    });
    return state;
  }

  std::unique_ptr<VirtualClock> clock_;
  int64_t t0_ = 0;
  CapturingLogSink log_;
  ScopedLogSink scoped_log_{&log_, LogSeverity::kInfo};
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  std::shared_ptr<FakeStatistics> statistics_ = std::make_shared<FakeStatistics>();
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<TransactionManager> manager_;
};

TEST_F(TransactionManagerTest, CreateRegistersAsTheTransportsReceiverAndLogsItsLife) {
  MakeManager();
  EXPECT_EQ(transport_->set_receiver_calls(), 1);
  EXPECT_EQ(transport_->receiver().lock().get(), manager_.get());
  const std::string address = vela::base::AddressText(manager_.get());
  EXPECT_TRUE(log_.Contains("TransactionManager::Create"));
  EXPECT_TRUE(log_.Contains(address + ": TransactionManager::ctor"));
  OnSdk([&] { manager_.reset(); });
  EXPECT_TRUE(log_.Contains(address + ": TransactionManager::dtor"));
  EXPECT_TRUE(transport_->receiver().expired());
}

// A type that is neither "req" nor "rsp": -2 and nothing sent; incoming, it
// is logged and counted, then dropped.
TEST_F(TransactionManagerTest, MessagesOfNoKnownTypeAreRefusedOrDropped) {
  MakeManager();
  const char* const types[] = {"", "request", "RSP", "ack"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    auto message = std::make_shared<SignalingMessage>(*Request(kMethodInvite, std::string("call-") + type));
    message->type = type;
    EXPECT_EQ(Send(message), TransactionManager::kNotAMessage);
    OnSdk([&] { manager_->OnReceiveSignaling(*message); });
  }
  RunUntil(10 * kSecond);
  EXPECT_THAT(transport_->sent(), IsEmpty());
  EXPECT_EQ(ReceivedCount(), std::size(types));
  EXPECT_THAT(observer_->delivered, IsEmpty());
  EXPECT_EQ(TransactionCount(), 0u);
  EXPECT_EQ(log_.LinesContaining("TraceSignaling, Receive={type:request").size(), 1u);
}

// Sends leave on the application queue, in call order, never inside the
// call that caused them.
TEST_F(TransactionManagerTest, TransmissionsReachTheTransportInOrderAfterTheCallReturned) {
  MakeManager();
  rtc::Event release_queue;
  SdkThread::Post2App("Block", [&release_queue] { release_queue.Wait(rtc::Event::kForever); });
  const std::string calls[] = {"call-a", "call-b", "call-c"};
  OnSdk([&] {
    for (const std::string& call : calls)
      EXPECT_EQ(manager_->SendSignaling(Request(kMethodInvite, call), 0), TransactionManager::kAccepted);
  });
  EXPECT_THAT(transport_->sent(), IsEmpty());
  release_queue.Set();
  DrainAppQueue();
  std::vector<std::string> sent_calls;
  for (const RecordingTransport::Sent& sent : transport_->sent()) {
    EXPECT_TRUE(sent.on_app_queue);
    EXPECT_EQ(SignalingMessageName(sent.message), "invite_req");
    sent_calls.push_back(sent.message.call_id);
  }
  EXPECT_THAT(sent_calls, ElementsAreArray(calls));
  const std::string address = vela::base::AddressText(manager_.get());
  EXPECT_EQ(log_.LinesContaining(address + ": TraceSignaling, Send={type:req, call_id:\"call-b\", method:invite")
                .size(),
            1u);
}

// Retransmission and timer B of an unanswered INVITE: the interval doubles
// from timer A up to timer 2 until timer B; every timer takes at least
// 100 ms. Timer B releases the transaction and then tells the listener.
TEST_F(TransactionManagerTest, UnansweredInviteFollowsItsTimersUntilTimerB) {
  struct Case {
    const char* name;
    int32_t timer_a;
    int32_t timer_2;
    int32_t timer_b;
    std::vector<int64_t> sends_ms;
    int64_t release_ms;
  };
  const Case cases[] = {
      {"defaults", 2000, 8000, 96000,
       {0, 2000, 6000, 14000, 22000, 30000, 38000, 46000, 54000, 62000, 70000, 78000, 86000, 94000},
       96000},
      {"timer 2 equal to timer A", 3000, 3000, 20000, {0, 3000, 6000, 9000, 12000, 15000, 18000}, 20000},
      {"timers under the floor", 1, 1, 1000, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}, 1000},
      {"timer B of zero", 2000, 8000, 0, {0}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    base::P2pSignalingConfig timers = DefaultTimers();
    timers.timer_a = c.timer_a;
    timers.timer_2 = c.timer_2;
    timers.timer_b = c.timer_b;
    SetTimers(timers);
    MakeManager();
    const SignalingMessagePtr invite = Request(kMethodInvite);
    // At timer B the transaction is gone before the listener hears of it,
    // and the table's emptying is told later.
    size_t count_at_timeout = 99;
    size_t terminated_at_timeout = 99;
    observer_->on_invite_timeout = [&](SignalingMessagePtr) {
      count_at_timeout = manager_->transaction_count();
      terminated_at_timeout = observer_->terminated.size();
    };
    EXPECT_EQ(Send(invite), TransactionManager::kAccepted);
    RunUntil(c.release_ms + 10 * kSecond);
    EXPECT_EQ(SentTimes("invite_req"), c.sends_ms);
    ASSERT_EQ(observer_->timeouts.size(), 1u);
    EXPECT_EQ(observer_->timeouts[0].at_ms - t0_, c.release_ms);
    EXPECT_EQ(*observer_->timeouts[0].message, *invite);
    EXPECT_EQ(count_at_timeout, 0u);
    EXPECT_EQ(terminated_at_timeout, 0u);
    EXPECT_THAT(TerminatedTimes(), ElementsAre(c.release_ms));
    EXPECT_TRUE(observer_->on_sdk_thread);
    // An answer after the release finds nothing.
    const int64_t late = c.release_ms + 10 * kSecond + 500;
    ReceiveAt(late, Response(invite, 200));
    RunUntil(late + 1000);
    EXPECT_THAT(observer_->delivered, IsEmpty());
    EXPECT_EQ(ReceivedCount(), 1u);
  }
}

// Answers to an INVITE client transaction: what is delivered, when the
// INVITE stops being repeated and the state it ends in.
TEST_F(TransactionManagerTest, InviteClientTakesItsAnswers) {
  struct Answer {
    int64_t at_ms;
    int32_t status;
    std::string did;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<std::string> delivered;
    std::vector<int64_t> sends_ms;
    TransactionState state;
  };
  const std::vector<int64_t> all_until_30s = {0, 2000, 6000, 14000, 22000, 30000};
  const Case cases[] = {
      {"100 is delivered and the INVITE repeats",
       {{3500, 100, "bob-a"}, {4500, 100, "bob-a"}},
       {"invite_rsp_100", "invite_rsp_100"},
       all_until_30s,
       TransactionState::kCalling},
      {"180 without configured devices stops the repeats",
       {{3500, 180, "bob-a"}, {8500, 183, "bob-b"}, {9500, 180, "bob-a"}},
       {"invite_rsp_180", "invite_rsp_183", "invite_rsp_180"},
       {0, 2000},
       TransactionState::kProceeding},
      {"200 while calling completes; a second 200 and late 180 are ignored",
       {{3500, 200, "bob-a"}, {4500, 200, "bob-a"}, {5500, 180, "bob-b"}},
       {"invite_rsp_200"},
       {0, 2000},
       TransactionState::kCompleted},
      {"final after ringing",
       {{2500, 180, "bob-a"}, {7500, 486, "bob-a"}, {8500, 603, "bob-a"}},
       {"invite_rsp_180", "invite_rsp_486"},
       {0, 2000},
       TransactionState::kCompleted},
      {"statuses of no class are ignored",
       {{2500, 0, "bob-a"}, {3500, 700, "bob-a"}, {4500, 99, "bob-a"}, {5500, -200, "bob-a"}},
       {},
       all_until_30s,
       TransactionState::kCalling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager();
    const SignalingMessagePtr invite = Request(kMethodInvite);
    ASSERT_EQ(Send(invite), TransactionManager::kAccepted);
    for (const Answer& answer : c.answers)
      ReceiveAt(answer.at_ms, Response(invite, answer.status, User("bob", answer.did)));
    RunUntil(31 * kSecond);
    EXPECT_EQ(DeliveredNames(), c.delivered);
    EXPECT_EQ(SentTimes("invite_req"), c.sends_ms);
    EXPECT_EQ(StateOf(invite), c.state);
    EXPECT_EQ(ReceivedCount(), c.answers.size());
    EXPECT_THAT(observer_->timeouts, IsEmpty());
  }
}

// The callee's configured devices must all ring before the INVITE stops;
// records of other users are logged and not counted.
TEST_F(TransactionManagerTest, InviteRepeatsUntilEveryConfiguredDeviceRang) {
  struct Answer {
    int64_t at_ms;
    int32_t status;
    std::string did;
  };
  struct Case {
    const char* name;
    std::string peers;  // the "peers" array
    int64_t expected_responders;
    std::vector<std::string> invalid_peer_members;
    std::vector<Answer> answers;
    std::vector<int64_t> sends_ms;
  };
  const std::string bob_a = R"({"uid":"bob","domain":"example.com","did":"bob-a"})";
  const std::string bob_b = R"({"uid":"bob","domain":"example.com","did":"bob-b"})";
  const std::string carol = R"({"uid":"carol","domain":"example.com","nick":"C","did":"carol-1","ua":"u"})";
  const std::string bob_elsewhere = R"({"uid":"bob","domain":"other.org","did":"bob-x"})";
  const Case cases[] = {
      {"two devices: the first rings, rings again, sends 100; the second rings",
       "[" + bob_a + "," + bob_b + "]",
       2,
       {},
       {{3500, 180, "bob-a"}, {15500, 180, "bob-a"}, {16500, 100, "bob-b"}, {17500, 180, "bob-b"}},
       {0, 2000, 6000, 14000}},
      {"no list: the first ring stops", "[]", 0, {}, {{3500, 180, "bob-a"}}, {0, 2000}},
      {"records of others only: nothing to wait for",
       "[" + carol + "," + bob_elsewhere + "]",
       0,
       {R"("uid":"carol","domain":"example.com","nick":"C","did":"carol-1","ua":"u",)",
        R"("uid":"bob","domain":"other.org","nick":"","did":"bob-x","ua":"",)"},
       {{3500, 180, "bob-a"}},
       {0, 2000}},
      {"one of ours among others",
       "[" + carol + "," + bob_b + "]",
       1,
       {R"("uid":"carol","domain":"example.com","nick":"C","did":"carol-1","ua":"u",)"},
       {{3500, 180, "bob-a"}},
       {0, 2000}},
      {"two devices, both rings without a device id count once",
       "[" + bob_a + "," + bob_b + "]",
       2,
       {},
       {{3500, 180, ""}, {4500, 180, ""}},
       {0, 2000, 6000, 14000, 22000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager({}, Config(R"({"p2pCalleeConfig":{"peers":)" + c.peers + "}}"));
    const SignalingMessagePtr invite = Request(kMethodInvite);
    ASSERT_EQ(Send(invite), TransactionManager::kAccepted);
    int64_t expected = -1;
    OnSdk([&] { expected = manager_->FindTransaction(MakeTransactionKey(*invite))->expected_responders; });
    EXPECT_EQ(expected, c.expected_responders);
    const std::vector<std::string> warnings = log_.LinesContaining("Invalid config peer: ");
    ASSERT_EQ(warnings.size(), c.invalid_peer_members.size());
    const std::string prefix = vela::base::AddressText(manager_.get()) + ": SendInviteRequest: Invalid config peer: ";
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_THAT(warnings[i], ::testing::EndsWith(prefix + c.invalid_peer_members[i]));
      EXPECT_THAT(warnings[i], ::testing::HasSubstr("[W]"));
    }
    for (const Answer& answer : c.answers)
      ReceiveAt(answer.at_ms, Response(invite, answer.status, User("bob", answer.did)));
    RunUntil(25 * kSecond);
    EXPECT_EQ(SentTimes("invite_req"), c.sends_ms);
    EXPECT_EQ(observer_->delivered.size(), c.answers.size());  // every provisional answer, repeats too
  }
}

// The ACK is sent once when the dialog acknowledges a final response and
// again for each repetition of that response, which is not delivered again;
// timer D releases the transaction.
TEST_F(TransactionManagerTest, AckAnswersEveryRepeatedFinalResponseUntilTimerD) {
  MakeManager();
  const SignalingMessagePtr invite = Request(kMethodInvite);
  const SignalingMessagePtr ack = Ack(invite);
  ASSERT_EQ(Send(invite), TransactionManager::kAccepted);
  ReceiveAt(2500, Response(invite, 180));
  int32_t ack_while_proceeding = 0;
  At(3000, [&] { ack_while_proceeding = manager_->SendSignaling(ack, 0); });
  ReceiveAt(3500, Response(invite, 200));
  int32_t first_ack = -9;
  int32_t second_ack = -9;
  At(4000, [&] {
    first_ack = manager_->SendSignaling(ack, 0);
    second_ack = manager_->SendSignaling(ack, 0);
  });
  ReceiveAt(6500, Response(invite, 200));
  ReceiveAt(9500, Response(invite, 200, User("bob", "bob-b")));
  ReceiveAt(10500, Response(invite, 180));
  RunUntil(50 * kSecond);
  EXPECT_EQ(ack_while_proceeding, TransactionManager::kRefused);
  EXPECT_EQ(first_ack, TransactionManager::kAccepted);
  EXPECT_EQ(second_ack, TransactionManager::kRefused);
  EXPECT_EQ(SentTimes("ack_req"), (std::vector<int64_t>{4000, 6500, 9500}));
  EXPECT_EQ(DeliveredNames(), (std::vector<std::string>{"invite_rsp_180", "invite_rsp_200"}));
  EXPECT_EQ(StateOf(invite), TransactionState::kConfirmed);
  // Timer D, 48 s after the ACK.
  ReceiveAt(51500, Response(invite, 200));
  RunUntil(52 * kSecond + 500);
  EXPECT_THAT(TerminatedTimes(), ElementsAre(52000));
  ReceiveAt(53000, Response(invite, 200));
  RunUntil(54 * kSecond);
  EXPECT_EQ(SentTimes("ack_req"), (std::vector<int64_t>{4000, 6500, 9500, 51500}));
  EXPECT_EQ(TransactionCount(), 0u);
  EXPECT_EQ(ReceivedCount(), 7u);
  EXPECT_THAT(observer_->timeouts, IsEmpty());
}

TEST_F(TransactionManagerTest, SecondInviteForAKeyInUseIsRefused) {
  MakeManager();
  const SignalingMessagePtr invite = Request(kMethodInvite);
  EXPECT_EQ(Send(invite), TransactionManager::kAccepted);
  EXPECT_EQ(Send(Request(kMethodInvite)), TransactionManager::kRefused);
  EXPECT_EQ(Send(Request(kMethodInvite, "call-1", 2)), TransactionManager::kAccepted);
  RunUntil(1000);
  EXPECT_EQ(SentTimes("invite_req"), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(TransactionCount(), 2u);
}

// Releasing one of two transactions tells nothing; the last one's release
// tells the listener once.
TEST_F(TransactionManagerTest, OnlyTheLastReleaseTellsTheTableIsEmpty) {
  base::P2pSignalingConfig timers = DefaultTimers();
  timers.timer_b = 20000;
  SetTimers(timers);
  MakeManager();
  ASSERT_EQ(Send(Request(kMethodInvite, "call-a")), TransactionManager::kAccepted);
  At(5500, [&] { EXPECT_EQ(manager_->SendSignaling(Request(kMethodInvite, "call-b"), 0), 0); });
  RunUntil(22 * kSecond);
  EXPECT_THAT(observer_->terminated, IsEmpty());
  EXPECT_EQ(TransactionCount(), 1u);
  RunUntil(30 * kSecond);
  EXPECT_THAT(TerminatedTimes(), ElementsAre(25500));
  EXPECT_EQ(observer_->timeouts.size(), 2u);
}

// After the manager is gone only the sends already queued reach the
// transport, and their failures are not logged; timers, ticks and received
// messages find nothing.
TEST_F(TransactionManagerTest, DestroyingTheManagerWithTransactionsInFlight) {
  MakeManager();
  transport_->FailWith(-3, "offline");
  rtc::Event release_queue;
  SdkThread::Post2App("Block", [&release_queue] { release_queue.Wait(rtc::Event::kForever); });
  const SignalingMessagePtr invite = Request(kMethodInvite);
  const std::string address = vela::base::AddressText(manager_.get());
  OnSdk([&] {
    EXPECT_EQ(manager_->SendSignaling(invite, 0), TransactionManager::kAccepted);
    manager_->OnReceiveSignaling(*Response(invite, 200));
    manager_.reset();
  });
  release_queue.Set();
  RunUntil(100 * kSecond);
  ASSERT_EQ(transport_->sent().size(), 1u);
  EXPECT_EQ(SignalingMessageName(transport_->sent()[0].message), "invite_req");
  EXPECT_FALSE(log_.Contains("failure, error_code:"));
  EXPECT_THAT(observer_->delivered, IsEmpty());
  EXPECT_THAT(observer_->terminated, IsEmpty());
  EXPECT_THAT(observer_->timeouts, IsEmpty());
  EXPECT_EQ(statistics_->records().size(), 1u);  // the first send only
  EXPECT_TRUE(log_.Contains(address + ": TransactionManager::dtor"));
}

// Every failed transmission is logged once while the manager lives; the
// schedule goes on.
TEST_F(TransactionManagerTest, TransportFailuresAreLoggedOncePerTransmission) {
  base::P2pSignalingConfig timers = DefaultTimers();
  timers.timer_b = 10000;
  SetTimers(timers);
  MakeManager();
  transport_->FailWith(-7, "no route");
  ASSERT_EQ(Send(Request(kMethodInvite)), TransactionManager::kAccepted);
  RunUntil(12 * kSecond);
  EXPECT_EQ(SentTimes("invite_req"), (std::vector<int64_t>{0, 2000, 6000}));
  const std::vector<std::string> failures = log_.LinesContaining("failure, error_code:");
  ASSERT_EQ(failures.size(), 3u);
  for (const std::string& line : failures) {
    EXPECT_THAT(line, ::testing::EndsWith(vela::base::AddressText(manager_.get()) +
                                          ": Send invite_req to transport failure, error_code:-7, "
                                          "error_msg:no route"));
    EXPECT_THAT(line, ::testing::HasSubstr("[W]"));
  }
}

using TransactionManagerDeathTest = TransactionManagerTest;

TEST_F(TransactionManagerDeathTest, SendSignalingOffTheSdkThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeManager();
  EXPECT_DEATH(manager_->SendSignaling(Request(kMethodInvite), 0), "sdk_thread::IsCurrent\\(\\)");
}

}  // namespace
}  // namespace zuv::p2p

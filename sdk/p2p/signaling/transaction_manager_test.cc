#include "sdk/p2p/signaling/transaction_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
namespace transaction_manager_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;
using zuv::base::SdkThread;

constexpr int64_t kSecond = 1000;

// SDK time that moves only when the test moves it. While installed it is
// also the process's rtc::TimeMillis() clock, so the delayed messages of
// "zuv-sdk-main" fall due on SDK time, in order of due time and posting, and
// none falls due while the test is not advancing, however late a loaded
// machine runs a thread. It keeps the due time of every delay the SDK asks
// for, so the test can step from one due time to the next.
class SteppedClock : public rtc::ClockInterface, public SdkThread::Clock {
 public:
  static constexpr int64_t kStartMs = 1000000;

  SteppedClock() { previous_ = rtc::SetClockForTesting(this); }
  ~SteppedClock() override { rtc::SetClockForTesting(previous_); }

  int64_t TimeNanos() const override { return NowMs() * rtc::kNumNanosecsPerMillisec; }

  int64_t NowMs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ms_;
  }

  int ThreadDelayMs(int delay_ms) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    dues_.insert(now_ms_ + std::max(delay_ms, 0));
    return delay_ms;
  }

  // The earliest due time after now, or `limit_ms` when none comes sooner.
  int64_t NextDue(int64_t limit_ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto next = dues_.upper_bound(now_ms_);
    return next == dues_.end() ? limit_ms : std::min(*next, limit_ms);
  }

  // Delayed posts still due after now; every earlier one has fallen due.
  size_t FutureCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::distance(dues_.upper_bound(now_ms_), dues_.end()));
  }

  void AdvanceTo(int64_t at_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ms_ = std::max(now_ms_, at_ms);
    dues_.erase(dues_.begin(), dues_.upper_bound(now_ms_));
  }

 private:
  rtc::ClockInterface* previous_ = nullptr;
  mutable std::mutex mutex_;
  int64_t now_ms_ = kStartMs;
  mutable std::multiset<int64_t> dues_;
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
    clock_ = std::make_unique<SteppedClock>();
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
    clock_.reset();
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

  // Moves SDK time to `at_ms` after the start, one due time at a time:
  // returns once everything due until then has run and every transport send
  // it queued has been made.
  void RunUntil(int64_t at_ms) {
    const int64_t target = t0_ + at_ms;
    ASSERT_GE(target, clock_->NowMs()) << "SDK time is past " << at_ms;
    while (true) {
      ASSERT_NO_FATAL_FAILURE(Settle());
      if (clock_->NowMs() >= target) return;
      clock_->AdvanceTo(clock_->NextDue(target));
    }
  }

  // Waits until "zuv-sdk-main" has run everything due by now, so that only
  // delayed posts due later are left, and then until the application queue
  // has made the sends queued so far (its tasks post nothing back).
  void Settle() {
    const int64_t give_up = rtc::SystemTimeMillis() + 60 * kSecond;
    size_t pending = 0;
    size_t future = 0;
    auto settled = [&] {
      OnSdk([&] {
        pending = SdkThread::thread()->pending_count();
        future = clock_->FutureCount();
      });
      return pending == future;
    };
    while (true) {
      if (settled()) {
        DrainAppQueue();
        if (settled()) return;
      }
      ASSERT_LT(rtc::SystemTimeMillis(), give_up)
          << "the SDK thread did not settle at " << clock_->NowMs() - t0_ << ": " << pending
          << " messages pending, " << future << " due later";
      std::this_thread::yield();
    }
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

  std::unique_ptr<SteppedClock> clock_;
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

// The dialog layer answers a timed-out INVITE with a cancel inside the
// notice, before the emptying notice runs: the table is not empty any more
// and is reported empty once, when the cancel is released by timer F.
TEST_F(TransactionManagerTest, ATableRefilledBeforeTheNoticeRunsIsReportedEmptyOnceLater) {
  base::P2pSignalingConfig timers = DefaultTimers();
  timers.timer_b = 20000;
  SetTimers(timers);
  MakeManager();
  const SignalingMessagePtr invite = Request(kMethodInvite);
  int32_t cancelled = -9;
  observer_->on_invite_timeout = [&](SignalingMessagePtr) {
    cancelled = manager_->SendSignaling(Request(kMethodCancel, "call-1", 2), 0);
  };
  ASSERT_EQ(Send(invite), TransactionManager::kAccepted);
  RunUntil(70 * kSecond);
  EXPECT_EQ(cancelled, TransactionManager::kAccepted);
  EXPECT_EQ(SentTimes("cancel_req"), (std::vector<int64_t>{20000, 22000, 26000, 34000, 42000, 50000, 58000, 66000}));
  EXPECT_THAT(TerminatedTimes(), ElementsAre(68000));
}

// A manager without a configuration object reads the process-wide one.
TEST_F(TransactionManagerTest, WithoutAConfigurationTheProcessWideOneCountsTheDevices) {
  vela::media::GetMvxConfig()->UpdateConfig(
      R"({"p2pCalleeConfig":{"peers":[{"uid":"bob","domain":"example.com","did":"bob-a"},)"
      R"({"uid":"bob","domain":"example.com","did":"bob-b"}]}})");
  MakeManager({}, nullptr);
  const SignalingMessagePtr invite = Request(kMethodInvite);
  ASSERT_EQ(Send(invite), TransactionManager::kAccepted);
  ReceiveAt(2500, Response(invite, 180, User("bob", "bob-a")));
  ReceiveAt(6500, Response(invite, 180, User("bob", "bob-b")));
  RunUntil(20 * kSecond);
  EXPECT_EQ(SentTimes("invite_req"), (std::vector<int64_t>{0, 2000, 6000}));
  EXPECT_TRUE(log_.Contains("get mvx_config with null_shared_ptr"));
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

// Bob's side of a call: a request of alice's reaches device bob-a.
SignalingMessagePtr Incoming(const std::string& method, const std::string& call_id = "call-1", int32_t cseq = 1) {
  return Request(method, call_id, cseq, Alice(), User("bob", "bob-a"));
}

// A final answer to an INVITE is repeated (timer G doubling up to timer 2)
// until the ACK or timer H; the ACK is delivered once and timer I releases.
TEST_F(TransactionManagerTest, InviteServerRepeatsItsFinalAnswerUntilTheAck) {
  struct Case {
    const char* name;
    int32_t status;
    std::vector<int64_t> acks_ms;
    std::vector<int64_t> sends_ms;
    std::vector<std::string> delivered;
    int64_t release_ms;
  };
  const Case cases[] = {
      {"486 never acknowledged: timer H", 486, {},
       {0, 2000, 6000, 14000, 22000, 30000, 38000, 46000}, {"invite_req"}, 48000},
      {"200 acknowledged, ACK repeated: timer I", 200, {10500, 12500, 30500},
       {0, 2000, 6000}, {"invite_req", "ack_req"}, 18500},
      {"603 acknowledged at once", 603, {500}, {0}, {"invite_req", "ack_req"}, 8500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager();
    const SignalingMessagePtr invite = Incoming(kMethodInvite);
    int32_t answered = -9;
    observer_->on_receive = [&](SignalingMessagePtr message) {
      if (message->method == kMethodInvite)
        answered = manager_->SendSignaling(Response(message, c.status), 0);
    };
    ReceiveAt(0, invite);
    for (int64_t at : c.acks_ms) ReceiveAt(at, Ack(invite));
    RunUntil(60 * kSecond);
    EXPECT_EQ(answered, TransactionManager::kAccepted);
    EXPECT_EQ(SentTimes("invite_rsp_" + std::to_string(c.status)), c.sends_ms);
    EXPECT_EQ(DeliveredNames(), c.delivered);
    EXPECT_THAT(TerminatedTimes(), ElementsAre(c.release_ms));
    EXPECT_EQ(ReceivedCount(), 1 + c.acks_ms.size());
    EXPECT_THAT(observer_->timeouts, IsEmpty());
  }
}

// Repeated INVITEs (at 1.5 and 3.5 s) never reach the dialog; they get the
// stored answer again until the ACK (at 2.5 s) confirms a final one. An ACK
// before the final answer is dropped, and an answer of no class is
// accepted without being sent.
TEST_F(TransactionManagerTest, InviteServerAbsorbsRepeatedInvites) {
  struct Case {
    const char* name;
    std::vector<int32_t> answers;  // at 1 s, then 2 s, ...
    std::vector<int32_t> results;
    std::string sent_name;
    std::vector<int64_t> sends_ms;
    TransactionState state;
  };
  const Case cases[] = {
      {"no answer yet", {}, {}, "invite_rsp_180", {}, TransactionState::kProceeding},
      {"ringing", {180}, {0}, "invite_rsp_180", {1000, 1500, 3500}, TransactionState::kProceeding},
      {"a later provisional answer replaces the stored one", {180, 183}, {0, 0}, "invite_rsp_183",
       {2000, 3500}, TransactionState::kProceeding},
      {"busy, repeated until the ACK", {486}, {0}, "invite_rsp_486", {1000, 1500},
       TransactionState::kCompleted},
      {"no class: accepted, not sent", {700, 0}, {0, 0}, "invite_rsp_700", {}, TransactionState::kProceeding},
      {"nothing after the final answer", {200, 180, 486}, {0, -1, -1}, "invite_rsp_200",
       {1000, 1500}, TransactionState::kCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager();
    const SignalingMessagePtr invite = Incoming(kMethodInvite);
    ReceiveAt(0, invite);
    std::vector<int32_t> results(c.answers.size(), -9);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      At(1000 * static_cast<int64_t>(i + 1),
         [&, i] { results[i] = manager_->SendSignaling(Response(invite, c.answers[i]), 0); });
    }
    ReceiveAt(1500, invite);
    ReceiveAt(2500, Ack(invite));
    ReceiveAt(3500, invite);
    RunUntil(5 * kSecond);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(SentTimes(c.sent_name), c.sends_ms);
    const bool acknowledged = c.state == TransactionState::kCompleted;
    const std::vector<std::string> delivered =
        acknowledged ? std::vector<std::string>{"invite_req", "ack_req"} : std::vector<std::string>{"invite_req"};
    EXPECT_EQ(DeliveredNames(), delivered);
    EXPECT_EQ(StateOf(invite), acknowledged ? TransactionState::kConfirmed : c.state);
    EXPECT_EQ(ReceivedCount(), 4u);
  }
}

// Timer B of an INVITE server that gave no final answer tells the listener
// first; an answer given then still goes out and is repeated until timer H,
// otherwise the transaction is released.
TEST_F(TransactionManagerTest, InviteServerTimerBLetsTheDialogAnswerBeforeTheRelease) {
  struct Case {
    const char* name;
    bool ring_first;
    int32_t answer_at_timeout;  // 0: none
    std::vector<int64_t> final_sends_ms;
    int64_t release_ms;
  };
  const Case cases[] = {
      {"no answer", false, 0, {}, 96000},
      {"ringing, no answer", true, 0, {}, 96000},
      {"ringing, busy at the time-out", true, 486,
       {96000, 98000, 102000, 110000, 118000, 126000, 134000, 142000}, 144000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager();
    const SignalingMessagePtr invite = Incoming(kMethodInvite);
    ReceiveAt(0, invite);
    if (c.ring_first) At(1000, [&] { EXPECT_EQ(manager_->SendSignaling(Response(invite, 180), 0), 0); });
    int32_t answered = -9;
    size_t count_at_timeout = 0;
    observer_->on_invite_timeout = [&](SignalingMessagePtr timed_out) {
      count_at_timeout = manager_->transaction_count();
      if (c.answer_at_timeout != 0) answered = manager_->SendSignaling(Response(timed_out, c.answer_at_timeout), 0);
    };
    RunUntil(150 * kSecond);
    ASSERT_EQ(observer_->timeouts.size(), 1u);
    EXPECT_EQ(observer_->timeouts[0].at_ms - t0_, 96000);
    EXPECT_EQ(*observer_->timeouts[0].message, *invite);
    EXPECT_EQ(count_at_timeout, 1u);
    if (c.answer_at_timeout != 0) {
      EXPECT_EQ(answered, TransactionManager::kAccepted);
    }
    EXPECT_EQ(SentTimes("invite_rsp_486"), c.final_sends_ms);
    EXPECT_THAT(TerminatedTimes(), ElementsAre(c.release_ms));
    // The released transaction takes no answer.
    EXPECT_EQ(Send(Response(invite, 486)), TransactionManager::kRefused);
  }
}

// A non-INVITE request is repeated (timer E doubling up to timer 2) until
// its expiry or timer F; timer F releases it whatever the expiry. A method
// whose retransmission is disabled goes out once.
TEST_F(TransactionManagerTest, NonInviteRequestFollowsItsTimersAndExpiry) {
  struct Case {
    const char* name;
    std::string method;
    int32_t timeout_ms;
    std::vector<std::string> disabled;
    int32_t timer_e;
    int32_t timer_2;
    int32_t timer_f;
    int64_t answer_at_ms;  // 0: none
    std::vector<int64_t> sends_ms;
    int64_t release_ms;
  };
  const std::vector<int64_t> full = {0, 2000, 6000, 14000, 22000, 30000, 38000, 46000};
  const Case cases[] = {
      {"message, default expiry", kMethodMessage, 0, {}, 2000, 8000, 48000, 0, full, 48000},
      {"negative expiry takes timer F", kMethodUpdate, -5, {}, 2000, 8000, 48000, 0, full, 48000},
      {"expiry of 10 s", kMethodMessage, 10000, {}, 2000, 8000, 48000, 0, {0, 2000, 6000}, 48000},
      {"expiry of 10 s, answered at 40.5 s", kMethodMessage, 10000, {}, 2000, 8000, 48000, 40500,
       {0, 2000, 6000}, 48500},
      {"disabled method", kMethodKeepalive, 0, {"bye", kMethodKeepalive}, 2000, 8000, 48000, 0, {0}, 48000},
      {"another method disabled", kMethodBye, 0, {kMethodKeepalive}, 2000, 8000, 48000, 0, full, 48000},
      {"timers under the floor", kMethodBye, 0, {}, 1, -1, 500, 0, {0, 100, 200, 300, 400}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    base::P2pSignalingConfig timers = DefaultTimers();
    timers.timer_e = c.timer_e;
    timers.timer_2 = c.timer_2;
    timers.timer_f = c.timer_f;
    SetTimers(timers);
    MakeManager(c.disabled);
    const SignalingMessagePtr request = Request(c.method);
    ASSERT_EQ(Send(request, c.timeout_ms), TransactionManager::kAccepted);
    if (c.answer_at_ms != 0) ReceiveAt(c.answer_at_ms, Response(request, 200));
    RunUntil(c.release_ms + 5 * kSecond);
    EXPECT_EQ(SentTimes(c.method + "_req"), c.sends_ms);
    EXPECT_THAT(TerminatedTimes(), ElementsAre(c.release_ms));
    EXPECT_EQ(observer_->delivered.size(), c.answer_at_ms != 0 ? 1u : 0u);
    EXPECT_THAT(observer_->timeouts, IsEmpty());
  }
}

// Only final answers count: provisional ones and statuses of no class are
// dropped and the request goes on; the first final answer is delivered
// once and timer K releases the transaction.
TEST_F(TransactionManagerTest, NonInviteClientTakesOnlyItsFirstFinalAnswer) {
  struct Case {
    const char* name;
    std::vector<int32_t> answers;  // at 3.5 s, 4.5 s, ...
    std::vector<std::string> delivered;
    std::vector<int64_t> sends_ms;
    int64_t release_ms;
  };
  const Case cases[] = {
      {"provisional answers", {100, 180}, {}, {0, 2000, 6000, 14000, 22000, 30000, 38000, 46000}, 48000},
      {"statuses of no class", {0, 700, 199}, {}, {0, 2000, 6000, 14000, 22000, 30000, 38000, 46000}, 48000},
      {"200, repeated", {200, 200, 486}, {"update_rsp_200"}, {0, 2000}, 11500},
      {"481 after a 180", {180, 481}, {"update_rsp_481"}, {0, 2000}, 12500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager();
    const SignalingMessagePtr update = Request(kMethodUpdate);
    ASSERT_EQ(Send(update), TransactionManager::kAccepted);
    for (size_t i = 0; i < c.answers.size(); ++i)
      ReceiveAt(3500 + 1000 * static_cast<int64_t>(i), Response(update, c.answers[i]));
    RunUntil(50 * kSecond);
    EXPECT_EQ(DeliveredNames(), c.delivered);
    EXPECT_EQ(SentTimes("update_req"), c.sends_ms);
    EXPECT_THAT(TerminatedTimes(), ElementsAre(c.release_ms));
    EXPECT_EQ(ReceivedCount(), c.answers.size());
  }
}

// The server delivers a request once, answers it once, and sends the stored
// answer again for each repetition until timer J; unanswered, timer F
// releases it. Provisional answers are accepted and not sent.
TEST_F(TransactionManagerTest, NonInviteServerAnswersOnceAndAgainForEachRepetition) {
  struct Step {
    int64_t at_ms;
    int32_t status;  // 0: the request arrives again; otherwise the dialog answers
    int32_t result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> sends_ms;  // of the 200
    int64_t release_ms;
  };
  const Case cases[] = {
      {"answered, repeated before and after",
       {{500, 0, 0}, {1000, 200, 0}, {2500, 0, 0}, {4500, 0, 0}, {5000, 200, -1}},
       {1000, 2500, 4500},
       49000},
      {"provisional first",
       {{1000, 180, 0}, {1500, 0, 0}, {2000, 200, 0}, {2500, 0, 0}},
       {2000, 2500},
       50000},
      {"never answered: timer F, a late answer refused", {{1500, 0, 0}, {48500, 200, -1}}, {}, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager();
    const SignalingMessagePtr message = Incoming(kMethodMessage);
    ReceiveAt(0, message);
    std::vector<int32_t> results(c.steps.size(), -9);
    std::vector<int32_t> expected_results;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      expected_results.push_back(step.status == 0 ? -9 : step.result);
      if (step.status == 0) {
        ReceiveAt(step.at_ms, message);
      } else {
        At(step.at_ms, [&, i, status = step.status] {
          results[i] = manager_->SendSignaling(Response(message, status), 0);
        });
      }
    }
    RunUntil(55 * kSecond);
    EXPECT_EQ(results, expected_results);
    EXPECT_EQ(SentTimes("message_rsp_200"), c.sends_ms);
    EXPECT_EQ(SentTimes("message_rsp_180"), std::vector<int64_t>{});
    EXPECT_EQ(DeliveredNames(), std::vector<std::string>{"message_req"});
    EXPECT_THAT(TerminatedTimes(), ElementsAre(c.release_ms));
  }
}

// Hanging up stops the repetitions of the call's client requests, except a
// bye when the connection trial flag asks to keep resending it; answers
// are still matched, and other calls go on.
TEST_F(TransactionManagerTest, StopRetransmitForCallStopsAllButAByeWithTheResendFlag) {
  struct Case {
    const char* name;
    std::string method;
    bool resend_opt;
    bool keeps;
  };
  const Case cases[] = {
      {"bye", kMethodBye, false, false},
      {"bye with the flag", kMethodBye, true, true},
      {"update with the flag", kMethodUpdate, true, false},
      {"cancel", kMethodCancel, false, false},
      {"invite with the flag", kMethodInvite, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager({}, Config(std::string(R"({"connectionTrialConfig":{"p2psigopt":)") +
                           (c.resend_opt ? "true" : "false") + "}}"));
    const SignalingMessagePtr request = Request(c.method, "call-1", 2);
    const SignalingMessagePtr other_call = Request(kMethodUpdate, "call-2", 2);
    const SignalingMessagePtr server_side = Incoming(kMethodUpdate, "call-1", 7);
    ASSERT_EQ(Send(request), TransactionManager::kAccepted);
    ASSERT_EQ(Send(other_call), TransactionManager::kAccepted);
    ReceiveAt(500, server_side);
    At(3000, [&] { manager_->StopRetransmitForCall("call-1"); });
    ReceiveAt(16500, Response(request, 200));
    At(17000, [&] { EXPECT_EQ(manager_->SendSignaling(Response(server_side, 200), 0), 0); });
    RunUntil(20 * kSecond);
    const std::vector<int64_t> until_16s = {0, 2000, 6000, 14000};
    const std::vector<int64_t> stopped = {0, 2000};
    const std::vector<int64_t> updates_of_both = {0, 0, 2000, 2000, 6000, 14000};
    // The other call's update goes on repeating.
    if (c.method == kMethodUpdate) {
      EXPECT_EQ(SentTimes("update_req"), updates_of_both);
    } else {
      EXPECT_EQ(SentTimes(SignalingMessageName(*request)), c.keeps ? until_16s : stopped);
      EXPECT_EQ(SentTimes("update_req"), until_16s);
    }
    EXPECT_EQ(SentTimes("update_rsp_200"), std::vector<int64_t>{17000});
    EXPECT_EQ(DeliveredNames(),
              (std::vector<std::string>{"update_req", c.method + "_rsp_200"}));
    const std::string address = vela::base::AddressText(manager_.get());
    const std::string text = SignalingMessageToString(*request);
    EXPECT_EQ(log_.LinesContaining(address + ": TraceSignaling, keep Retransmit " + text).size(),
              c.keeps ? 1u : 0u);
    EXPECT_EQ(log_.LinesContaining(address + ": TraceSignaling, Stop Retransmit=" + text).size(),
              c.keeps ? 0u : 1u);
    // The next tick (at 6 s) ends the schedule.
    EXPECT_EQ(log_.LinesContaining(address + ": TraceSignaling, cancel=" + text).size(), c.keeps ? 0u : 1u);
    EXPECT_EQ(log_.LinesContaining("TraceSignaling, Stop Retransmit=").size(), c.keeps ? 0u : 1u);
  }
}

// A key is one transaction's: a request whose key another kind holds is
// refused when outgoing and dropped (not delivered) when incoming, so its
// answers cannot reach the wrong state machine. An ACK shares its INVITE's.
TEST_F(TransactionManagerTest, AKeyHeldByAnotherKindRefusesOrDropsTheRequest) {
  struct Case {
    const char* name;
    SignalingMessagePtr first;
    bool first_outgoing;  // else received
    SignalingMessagePtr second;
    bool second_outgoing;
    const char* log_text;
  };
  const Case cases[] = {
      {"bye under a running INVITE's key", Request(kMethodInvite), true, Request(kMethodBye), true,
       "SendNonInviteRequest: refused bye_req, key call-1@alice-1#1 belongs to a transaction of kind 0"},
      {"INVITE under an update's key", Request(kMethodUpdate), true, Request(kMethodInvite), true,
       "SendInviteRequest: refused invite_req, key call-1@alice-1#1 belongs to a transaction of kind 2"},
      {"received update under a received INVITE's key", Incoming(kMethodInvite), false,
       Incoming(kMethodUpdate), false,
       "ProcessNonInviteRequest: dropped update_req, key call-1@alice-1#1 belongs to a transaction of kind 1"},
      {"received INVITE under a received message's key", Incoming(kMethodMessage), false,
       Incoming(kMethodInvite), false,
       "ProcessInviteRequest: dropped invite_req, key call-1@alice-1#1 belongs to a transaction of kind 3"},
      {"received bye under alice's own INVITE's key", Request(kMethodInvite), true, Request(kMethodBye), false,
       "ProcessNonInviteRequest: dropped bye_req, key call-1@alice-1#1 belongs to a transaction of kind 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    MakeManager();
    if (c.first_outgoing) {
      ASSERT_EQ(Send(c.first), TransactionManager::kAccepted);
    } else {
      ReceiveAt(0, c.first);
    }
    if (c.second_outgoing) {
      At(500, [&] { EXPECT_EQ(manager_->SendSignaling(c.second, 0), TransactionManager::kRefused); });
    } else {
      ReceiveAt(500, c.second);
      ReceiveAt(1500, c.second);
      // The dialog never heard of it, and an answer finds no transaction.
      At(2500, [&] {
        EXPECT_EQ(manager_->SendSignaling(Response(c.second, 200), 0), TransactionManager::kRefused);
      });
    }
    RunUntil(3 * kSecond);
    for (const RecordingTransport::Sent& sent : transport_->sent())
      EXPECT_EQ(SignalingMessageName(sent.message), SignalingMessageName(*c.first));
    EXPECT_EQ(DeliveredNames(), c.first_outgoing ? std::vector<std::string>{}
                                                 : std::vector<std::string>{SignalingMessageName(*c.first)});
    EXPECT_EQ(TransactionCount(), 1u);
    EXPECT_NE(StateOf(c.first), TransactionState::kTerminated);
    EXPECT_EQ(log_.LinesContaining(c.log_text).size(), c.second_outgoing ? 1u : 2u);
  }
  // The ACK under its INVITE's key.
  Restart();
  MakeManager();
  const SignalingMessagePtr invite = Request(kMethodInvite);
  ASSERT_EQ(Send(invite), TransactionManager::kAccepted);
  ReceiveAt(500, Response(invite, 200));
  At(1000, [&] { EXPECT_EQ(manager_->SendSignaling(Ack(invite), 0), TransactionManager::kAccepted); });
  RunUntil(2 * kSecond);
  EXPECT_EQ(SentTimes("ack_req"), std::vector<int64_t>{1000});
}

// At most 1,024 transactions: beyond them an outgoing request is refused
// and an incoming one dropped, each with an error line; answers to the
// transactions held still count.
using TransactionManagerFullTableTest = TransactionManagerTest;

TEST_F(TransactionManagerFullTableTest, TheTableHoldsAtMostItsBound) {
  MakeManager({kMethodKeepalive});
  OnSdk([&] {
    for (int32_t cseq = 1; cseq <= static_cast<int32_t>(TransactionManager::kMaxTransactions); ++cseq)
      ASSERT_EQ(manager_->SendSignaling(Request(kMethodKeepalive, "call-1", cseq), 0), TransactionManager::kAccepted);
    EXPECT_EQ(manager_->SendSignaling(Request(kMethodKeepalive, "call-1", 5000), 0), TransactionManager::kRefused);
    EXPECT_EQ(manager_->SendSignaling(Request(kMethodInvite, "call-2"), 0), TransactionManager::kRefused);
  });
  RunUntil(20 * kSecond);
  OnSdk([&] {
    ReceiveAt(21000, Incoming(kMethodInvite, "call-3"));
    ReceiveAt(22000, Incoming(kMethodBye, "call-3", 2));
    ReceiveAt(23000, Response(Request(kMethodKeepalive, "call-1", 7), 200));
  });
  RunUntil(24 * kSecond);
  EXPECT_EQ(TransactionCount(), TransactionManager::kMaxTransactions);
  EXPECT_EQ(SentTimes("keepalive_req").size(), TransactionManager::kMaxTransactions);
  EXPECT_EQ(SentTimes("invite_req"), std::vector<int64_t>{});
  EXPECT_EQ(DeliveredNames(), std::vector<std::string>{"keepalive_rsp_200"});
  for (const char* refusal : {"SendNonInviteRequest: refused keepalive_req", "SendInviteRequest: refused invite_req",
                              "ProcessInviteRequest: dropped invite_req", "ProcessNonInviteRequest: dropped bye_req"}) {
    SCOPED_TRACE(refusal);
    const std::vector<std::string> lines =
        log_.LinesContaining(std::string(refusal) + ", the table holds 1024 transactions (at most 1024)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[E]"));
  }
  // Timer K of the answered keepalive (at 31 s) makes room for one more.
  At(32000, [&] {
    EXPECT_EQ(manager_->SendSignaling(Request(kMethodBye, "call-1", 6000), 0), TransactionManager::kAccepted);
    EXPECT_EQ(manager_->SendSignaling(Request(kMethodBye, "call-1", 6001), 0), TransactionManager::kRefused);
  });
  RunUntil(33 * kSecond);
  EXPECT_EQ(TransactionCount(), TransactionManager::kMaxTransactions);
  EXPECT_EQ(SentTimes("bye_req"), std::vector<int64_t>{32000});
}

// A received record with more than 1 MiB of text is dropped before it is
// copied: not logged as received, not counted, not delivered.
TEST_F(TransactionManagerTest, ReceivedRecordsAboveOneMebibyteAreDropped) {
  MakeManager();
  struct Case {
    const char* name;
    size_t bytes;
    bool taken;
  };
  const Case cases[] = {
      {"exactly the bound", kMaxSignalingMessageBytes, true},
      {"one byte more", kMaxSignalingMessageBytes + 1, false},
      {"far more", 3 * kMaxSignalingMessageBytes, false},
  };
  int32_t cseq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = std::make_shared<SignalingMessage>(*Incoming(kMethodMessage, "call-1", ++cseq));
    message->headers[kHeaderContent] = "";
    message->headers[kHeaderContent].assign(c.bytes - SignalingMessageTextBytes(*message), 'x');
    ASSERT_EQ(SignalingMessageTextBytes(*message), c.bytes);
    const size_t received_before = ReceivedCount();
    const size_t delivered_before = observer_->delivered.size();
    log_.Reset();
    manager_->OnReceiveSignaling(*message);  // the transport's thread
    OnSdk([] {});
    EXPECT_EQ(ReceivedCount() - received_before, c.taken ? 1u : 0u);
    EXPECT_EQ(observer_->delivered.size() - delivered_before, c.taken ? 1u : 0u);
    EXPECT_EQ(log_.Contains("TraceSignaling, Receive="), c.taken);
    const std::vector<std::string> errors = log_.LinesContaining(
        "OnReceiveSignaling: dropped a message_req record of " + std::to_string(c.bytes) +
        " bytes of text (at most 1048576)");
    EXPECT_EQ(errors.size(), c.taken ? 0u : 1u);
  }
}

// Without a listener no new request is taken, and a final answer to an
// INVITE leaves it calling (its repetitions and timer B go on).
TEST_F(TransactionManagerTest, WithoutAListenerNewRequestsAreNotTaken) {
  base::P2pSignalingConfig timers = DefaultTimers();
  timers.timer_b = 20000;
  SetTimers(timers);
  MakeManager();
  const SignalingMessagePtr invite = Request(kMethodInvite);
  ASSERT_EQ(Send(invite), TransactionManager::kAccepted);
  OnSdk([&] { observer_.reset(); });
  ReceiveAt(500, Incoming(kMethodInvite, "call-2"));
  ReceiveAt(600, Incoming(kMethodBye, "call-3"));
  ReceiveAt(2500, Response(invite, 200));
  RunUntil(10 * kSecond);
  EXPECT_EQ(TransactionCount(), 1u);
  EXPECT_EQ(StateOf(invite), TransactionState::kCalling);
  EXPECT_EQ(SentTimes("invite_req"), (std::vector<int64_t>{0, 2000, 6000}));
  RunUntil(25 * kSecond);
  EXPECT_EQ(TransactionCount(), 0u);
  EXPECT_EQ(ReceivedCount(), 3u);
}

using TransactionManagerDeathTest = TransactionManagerTest;

TEST_F(TransactionManagerDeathTest, SendSignalingOffTheSdkThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeManager();
  EXPECT_DEATH(manager_->SendSignaling(Request(kMethodInvite), 0), "sdk_thread::IsCurrent\\(\\)");
}

}  // namespace
}  // namespace transaction_manager_test
}  // namespace zuv::p2p

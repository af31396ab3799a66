// The call dialogs over the real transaction layer and the in-process
// router, on a simulated SDK clock. Managers run on the SDK thread; observers
// record what they are told with the SDK time; scripted peers (a bare
// transport) play callers, callees and strangers where a real manager would
// never send what the case needs.
#include "sdk/p2p/signaling/dialog_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "testing/p2p_signaling/in_process_transport.h"
#include "testing/p2p_signaling/simulated_clock.h"

namespace zuv::p2p {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Party
// and outside the unnamed one below. Without it, a failed comparison of parties would print raw
// bytes.
void PrintTo(const Party& party, std::ostream* os) {
  *os << SignalingUserToString(party);
}

namespace {

using zuv::base::SdkThread;
using State = DialogManager::State;
using testing::InProcessTransport;
using testing::SignalingRouter;
using namespace std::chrono_literals;

// The first, second and fourth fields are uid, domain and did. Comparisons with == in the cases
// below also cover the remaining texts, so a party that loses one of them on the way fails the
// case.
const Party kAlice{"alice", "example.org", "Alice", "alice-1", "vela/1.0"};
const Party kCarol{"carol", "example.org", "Carol", "carol-1", "vela/1.0"};
// The three bob devices share uid and domain and differ in did, so a call to the user rings on
// whichever of them are attached, and exclusions by did can tell them apart.
const Party kBobA{"bob", "example.org", "Bob", "bob-a", "vela/1.0 a"};
const Party kBobB{"bob", "example.org", "Bob", "bob-b", "vela/1.0 b"};
const Party kBobC{"bob", "example.org", "Bob", "bob-c", "vela/1.0 c"};
// Without a did this addresses the user and not a device. It is what MakeCall is given, and what
// an INVITE or a cancel to the whole user must show as its "to".
const Party kBobUser{"bob", "example.org", "", "", ""};
const Party kZed{"zed", "example.org", "Zed", "zed-1", "script"};
const Party kMallory{"mallory", "example.org", "", "mallory-1", ""};

// SDK time moves only once the managers, the application's queue and the
// router are done with what is due (SimulatedClock), in steps of at most
// 100 ms: a loaded machine runs a case slower, never later on the SDK clock.
// Real-time waits below assume it runs at least this much faster than real
// time (it runs much faster: it jumps from one due time to the next).
constexpr int kClockFactor = 20;
// How late on the SDK clock a report may come after the timer that makes
// it. Timers never run early, and the delays asked of the clock are checked
// exactly where a bound matters.
constexpr int64_t kLateMs = 3000;
// Real time a wait for an event may take.
constexpr int kWaitMs = 5000;

// The SDK clock of these tests: a SimulatedClock, and every delay the SDK
// asks of it with the SDK time it was asked at.
class RecordingClock : public SdkThread::Clock {
 public:
  // Keeps a plain pointer, so the base clock has to outlive this object.
  explicit RecordingClock(const SdkThread::Clock* base) : base_(base) {}
  int64_t NowMs() const override { return base_->NowMs(); }
  // Notes the delay as the SDK asked for it, before the base clock turns it into a thread delay.
  // The inner block releases the mutex before the base clock is called. The method is const in the
  // interface, hence the mutable members.
  int ThreadDelayMs(int delay_ms) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({NowMs(), delay_ms});
    }
    return base_->ThreadDelayMs(delay_ms);
  }
  struct Request {
    int64_t at_ms;
    int delay_ms;
  };
  // Returns a copy, so a case can walk through the list while the SDK thread goes on adding to it.
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  const SdkThread::Clock* const base_;
  mutable std::mutex mutex_;
  mutable std::vector<Request> requests_;
};

// Polls on the calling thread in real time. The condition is tested before the deadline, so a
// timeout of 0 still gives it one try. Do not call it on the SDK thread for something the SDK
// thread has yet to do: it would block the very work it waits for.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs f on the SDK thread and returns when it is done, which is why the lambdas may capture
// locals by reference. The manager's handlers check that they run on this thread, so the cases
// drive the managers through here.
void Sdk(rtc::FunctionView<void()> f) {
  SdkThread::Invoke(RTC_FROM_HERE, f);
}

// Waits `sdk_ms` of SDK time.
void SleepSdk(int64_t sdk_ms) {
  // The real-time allowance is the SDK time divided by kClockFactor plus kWaitMs: for 49000 ms of
  // SDK time it is 2450 + 5000 = 7450 ms.
  const int64_t end = SdkThread::NowMs() + sdk_ms;
  WaitUntil([end] { return SdkThread::NowMs() >= end; }, static_cast<int>(sdk_ms / kClockFactor) + kWaitMs);
}

// One report of the dialog layer.
struct Event {
  std::string kind;
  std::string call_id;
  Party party;
  // Carries the hang-up reason, or the session update's action with 0 for add and 1 for remove.
  // Reports that have neither leave it at 0.
  int32_t code = 0;   // reason, action
  std::string text;   // attachment, sdp, payload, content, extra
  std::string text2;  // call type, message id, content type
  std::string text3;  // biz type
  bool audio = false;
  bool video = false;
  int64_t at_ms = 0;  // SDK clock
  bool on_sdk_thread = false;
};

class Recorder : public DialogManagerObserver {
 public:
  void OnCalleeTry(const std::string& call_id, const Party& callee, const std::string& attachment) override {
    Add({"try", call_id, callee, 0, attachment});
  }
  void OnCalleeRing(const std::string& call_id, const Party& callee, const std::string& attachment) override {
    Add({"ring", call_id, callee, 0, attachment});
  }
  void OnCalleeAccept(const std::string& call_id, const Party& callee, const std::string& sdp) override {
    Add({"accept", call_id, callee, 0, sdp});
  }
  void OnIncomingCall(const std::string& call_id,
                      const Party& caller,
                      const std::string& call_type,
                      const std::string& biz_type,
                      const std::string& sdp,
                      const std::string& attachment) override {
    // Two strings share the last field, joined by a bar: biz type "biz" and attachment "hello" are
    // recorded as "biz|hello", and two empty ones as "|".
    Add({"incoming", call_id, caller, 0, sdp, call_type, biz_type + "|" + attachment});
  }
  void OnCallerConfirmed(const std::string& call_id, const Party& caller) override {
    Add({"confirmed", call_id, caller});
  }
  void OnSessionUpdate(const std::string& call_id,
                       const Party& peer,
                       uint8_t action,
                       const std::string& payload) override {
    Add({"update", call_id, peer, action, payload});
  }
  void OnRemoteStatusChanged(const std::string& call_id, bool audio_muted, bool video_muted) override {
    // The two flags stand behind the texts in Event, so they are set by name and not in the brace
    // list.
    Event e{"status", call_id};
    e.audio = audio_muted;
    e.video = video_muted;
    Add(std::move(e));
  }
  void OnReceiveCustomMessage(const std::string& call_id,
                              const std::string& message_id,
                              const std::string& content_type,
                              const std::string& content) override {
    Add({"message", call_id, {}, 0, content, message_id, content_type});
  }
  void OnReceiveCustomMessageResponse(const std::string& message_id,
                                      const std::string& content_type,
                                      const std::string& content) override {
    // The report has no call id, so a wait for "message_rsp" must not name one: it would not
    // match.
    Add({"message_rsp", "", {}, 0, content, message_id, content_type});
  }
  void OnHangup(const std::string& call_id,
                const Party& peer,
                int32_t reason,
                const std::string& extra) override {
    // Recorded first and without the mutex held afterwards, so on_hangup can query this recorder
    // and finds the hang-up in it.
    Add({"hangup", call_id, peer, reason, extra});
    if (on_hangup)
      on_hangup(call_id);
  }
  void OnTerminated() override { Add({"terminated"}); }

  // An empty kind or call id matches anything. The result is a snapshot in the order the reports
  // came.
  std::vector<Event> Events(const std::string& kind = "", const std::string& call_id = "") const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if ((kind.empty() || e.kind == kind) && (call_id.empty() || e.call_id == call_id))
        out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& kind, const std::string& call_id = "") const {
    return Events(kind, call_id).size();
  }
  // Counts matching reports from 1 over the whole recording, including those that came before the
  // call, and removes nothing. Waiting for the second "status" therefore works even if it is
  // already there, and waiting twice for the first gives the same report twice.
  std::optional<Event> Wait(const std::string& kind,
                            const std::string& call_id = "",
                            size_t nth = 1,
                            int timeout_ms = kWaitMs) const {
    std::optional<Event> found;
    WaitUntil(
        [&] {
          auto events = Events(kind, call_id);
          if (events.size() < nth)
            return false;
          found = events[nth - 1];
          return true;
        },
        timeout_ms);
    return found;
  }

  // Called on the SDK thread after a hang-up was recorded (tests that drive
  // the next step from the observer).
  std::function<void(const std::string&)> on_hangup;
  // Runs before the event is stored, on the thread that reports it. Neither callback is guarded by
  // the mutex, so set them before the calls that trigger them.
  std::function<void(const Event&)> on_event;

 private:
  // The time and thread are taken on entry, so they describe the moment of the report. on_event
  // runs before the mutex is locked: a callback that reads Events would otherwise deadlock on it.
  void Add(Event e) {
    e.at_ms = SdkThread::NowMs();
    e.on_sdk_thread = SdkThread::IsCurrent();
    if (on_event)
      on_event(e);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Result callbacks that write "tag ok", "tag id <id>" or "tag fail <code>
// <text>", and whether they ran on the SDK thread.
class Outcomes {
 public:
  // The callbacks made here point back to this object, so it has to stay alive until the last one
  // has run or has been dropped.
  SuccessCallback Ok(std::string tag) {
    return [this, tag] { Add(tag + " ok"); };
  }
  MessageIdCallback Id(std::string tag) {
    return [this, tag](const std::string& id) { Add(tag + " id " + id); };
  }
  FailureCallback Err(std::string tag) {
    return [this, tag](int32_t code, const std::string& text) {
      Add(tag + " fail " + std::to_string(code) + " " + text);
    };
  }
  std::vector<std::string> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // The first item of `tag`, after waiting for it.
  std::string Wait(const std::string& tag) const {
    // Compares the tag together with the blank behind it, so waiting for "make" does not pick up
    // "make2 ok". If nothing comes in time the result is an empty string, which fails the caller's
    // comparison.
    std::string found;
    WaitUntil([&] {
      for (const auto& item : items()) {
        if (item.rfind(tag + " ", 0) == 0) {
          found = item;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool all_on_sdk_thread() const { return !off_thread_; }

 private:
  void Add(std::string item) {
    // Once set, the flag stays set, so a single callback on a wrong thread shows in the check at
    // the end of a case.
    if (!SdkThread::IsCurrent())
      off_thread_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  std::atomic<bool> off_thread_{false};
};

// A bare device on the router: records what reaches it, sends what a test
// writes.
class ScriptedPeer : public P2pSignalingReceiver {
 public:
  // Keeps what arrives, repeats included, because nothing below it filters retransmissions. The
  // mutex is needed because the test thread reads the list while deliveries come in.
  void OnReceiveSignaling(const SignalingMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(message);
  }
  std::vector<SignalingMessage> Received(const std::function<bool(const SignalingMessage&)>& match) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SignalingMessage> out;
    for (const auto& m : received_) {
      if (match(m))
        out.push_back(m);
    }
    return out;
  }
  // Gives the first match since the peer was attached, not the next one to arrive. For a request
  // that is being repeated this is the earliest copy.
  std::optional<SignalingMessage> Wait(const std::function<bool(const SignalingMessage&)>& match,
                                       int timeout_ms = kWaitMs) const {
    std::optional<SignalingMessage> found;
    WaitUntil(
        [&] {
          auto all = Received(match);
          if (all.empty())
            return false;
          found = all.front();
          return true;
        },
        timeout_ms);
    return found;
  }
  // Goes straight to the transport: nothing is repeated, no sequence number is assigned and the
  // send result is dropped. A case that needs proof of arrival waits for a reaction.
  void Send(const SignalingMessage& message) {
    transport->Send(
        message, [] {}, [](int32_t, const std::string&) {});
  }

  Party party;
  std::shared_ptr<P2pSignalingTransport> transport;

 private:
  mutable std::mutex mutex_;
  std::vector<SignalingMessage> received_;
};

// Captures copies, so the matcher can outlive its arguments. Names join method, type and status,
// such as "cancel_req" or "invite_rsp_180".
std::function<bool(const SignalingMessage&)> Named(const std::string& call_id, const std::string& name) {
  return [=](const SignalingMessage& m) { return m.call_id == call_id && SignalingMessageName(m) == name; };
}

// The case chooses the sequence number itself, as a scripted peer has no counter. Two requests
// meant to be separate need different numbers, because the transaction key consists of call id,
// sender device and number.
SignalingMessage ScriptRequest(const std::string& method,
                               const std::string& call_id,
                               int32_t cseq,
                               const Party& from,
                               const Party& to,
                               std::map<std::string, std::string> headers = {},
                               std::string route = R"({"ttl":8000})",
                               int32_t reason = 0) {
  SignalingMessage m;
  m.type = SIGNALING_TYPE_REQUEST;
  m.method = method;
  m.call_id = call_id;
  m.cseq = cseq;
  m.from = from;
  m.to = to;
  m.route = std::move(route);
  m.call_type = "audio";
  m.reason_code = reason;
  m.headers = std::move(headers);
  return m;
}

SignalingMessage ScriptResponse(const SignalingMessage& request,
                                int32_t status,
                                const Party& local,
                                std::map<std::string, std::string> headers = {},
                                int32_t reason = 0) {
  SignalingMessage m;
  m.type = SIGNALING_TYPE_RESPONSE;
  m.method = request.method;
  m.status_code = status;
  m.status_msg = "scripted";
  m.call_id = request.call_id;
  m.cseq = request.cseq;
  // A response keeps the caller in "from" and puts the answering device in "to". The caller's
  // dialog reads the device from there, so swapping the two would make the caller look like the
  // one who answered. Method, call id and number are copied so that the answer belongs to its
  // request.
  m.from = request.from;
  m.to = local;
  m.route = R"({"ttl":8000})";
  m.call_type = request.call_type;
  m.reason_code = reason;
  m.headers = std::move(headers);
  return m;
}

// "p2pSignalingConfig" with every timer divided by `divisor` (the defaults
// at 1).
std::string TimersJson(int divisor, const std::string& more = "") {
  // Whole-number division of the default values. At divisor 4, timer B is 24000 ms, timer M 12000,
  // timer N 36000 and the hang-up ttl 5000, which are the numbers the timer cases expect.
  const std::pair<const char*, int> timers[] = {
      {"timer_1_ms", 2000},  {"timer_2_ms", 8000},         {"timer_a_initial_ms", 2000},
      {"timer_b_ms", 96000}, {"timer_d_ms", 48000},        {"timer_e_initial_ms", 2000},
      {"timer_f_ms", 48000}, {"timer_g_initial_ms", 2000}, {"timer_h_ms", 48000},
      {"timer_i_ms", 8000},  {"timer_j_ms", 48000},        {"timer_k_ms", 8000},
      {"timer_m_ms", 48000}, {"timer_n_ms", 144000},       {"hangup_msg_ttl", 20000},
  };
  std::string text = R"("p2pSignalingConfig":{)";
  for (const auto& [key, value] : timers) {
    text += std::string("\"") + key + "\":" + std::to_string(value / divisor) + ",";
  }
  // `more` is placed behind the generated keys. The keepalive case repeats "timer_m_ms" there and
  // depends on the later value being the one in effect.
  text += more.empty() ? std::string() : more + ",";
  // Either way the text ends in a comma at this point, and that comma becomes the closing brace.
  // The result is one named section without outer braces; AddEndpoint puts those around it.
  text.back() = '}';
  return text;
}

struct Endpoint {
  Party party;
  std::shared_ptr<P2pSignalingTransport> transport;
  // Held here because the manager has only a weak reference: if nobody else owned the recorder,
  // reports would be dropped silently.
  std::shared_ptr<Recorder> observer = std::make_shared<Recorder>();
  std::shared_ptr<vela::media::MvxConfig> config;
  std::shared_ptr<DialogManager> manager;

  // Reads on the SDK thread, so it cannot see a handler halfway through. No value means that the
  // call has no dialog, whether it was released or was never there, or that the manager is gone.
  std::optional<State> StateOf(const std::string& call_id) const {
    std::optional<State> result;
    Sdk([&] {
      State state;
      if (manager && manager->GetDialogState(call_id, &state))
        result = state;
    });
    return result;
  }
  size_t dialogs() const {
    size_t n = 0;
    Sdk([&] { n = manager ? manager->dialog_count() : 0; });
    return n;
  }
};

// Connects real managers and scripted peers to one router and one simulated clock. Cases with
// several rows call TearDown and SetUp themselves to get a fresh router and fresh managers per
// row, so the two must work as a pair any number of times.
class DialogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulated_ = std::make_unique<testing::SimulatedClock>();
    clock_ = std::make_unique<RecordingClock>(simulated_.get());
    // Installed before Init, so the SDK thread runs on the simulated time from its start.
    SdkThread::SetClockForTesting(clock_.get());
    SdkThread::Init();
    router_ = SignalingRouter::Create();
    // The clock moves on only when the router reports itself idle. Both functions hold a plain
    // pointer to the router, so the clock must be stopped before the router goes away.
    simulated_->Start({{[router = router_.get()](int64_t now_ms, std::optional<int64_t>* next_due_ms) {
                          return router->IdleAt(now_ms, next_due_ms);
                        },
                        [router = router_.get()] { return router->activity(); }}});
  }
  // The order matters. The clock stops first because it asks the router; the managers go while the
  // SDK thread still runs; then the recorders, transports and router; and the clock is taken out
  // after the thread has ended.
  void TearDown() override {
    simulated_->Stop();
    // Managers are destroyed on the SDK thread, where their handlers and timers run. Clearing
    // endpoints_ directly would destroy them on the test thread.
    Sdk([this] {
      for (auto& endpoint : endpoints_)
        endpoint->manager.reset();
    });
    endpoints_.clear();
    peers_.clear();
    router_.reset();
    SdkThread::Uninit();
    SdkThread::SetClockForTesting(nullptr);
    simulated_->Uninstall();
  }

  // A manager for `party` with the configuration text's sections (the
  // timer section of `timers` is added).
  Endpoint& AddEndpoint(const Party& party,
                        const std::string& sections = "",
                        const std::string& timers = TimersJson(1)) {
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->party = party;
    endpoint->transport = Attach(party);
    endpoint->config = vela::media::CreateNewMvxConfig();
    // The configuration has to be filled before Create, which copies the signaling section into
    // the timer record. That record is shared by the process and reset by each Create, so
    // endpoints of one case should be given the same timers: the last one created decides.
    endpoint->config->UpdateConfig("{" + timers + (sections.empty() ? "" : "," + sections) + "}");
    Sdk([&] {
      endpoint->manager = DialogManager::Create(party, endpoint->transport, endpoint->observer,
                                                std::weak_ptr<P2pStatistics>(), endpoint->config);
    });
    EXPECT_TRUE(endpoint->manager);
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    endpoints_.push_back(std::move(endpoint));
    return *endpoints_.back();
  }

  std::shared_ptr<P2pSignalingTransport> Attach(const Party& party) {
    return router_->Attach(party);
  }

  ScriptedPeer& AddPeer(const Party& party) {
    auto peer = std::make_shared<ScriptedPeer>();
    peer->party = party;
    peer->transport = Attach(party);
    peer->transport->SetReceiver(peer);
    // The fixture shares ownership of the peer, so the reference returned below stays valid until
    // TearDown.
    peers_.push_back(peer);
    return *peer;
  }

  // What the router took, as it was sent.
  std::vector<SignalingRouter::Record> Records() const { return router_->records(); }
  // Messages the router took from `did` (in order) that match.
  std::vector<SignalingRouter::Record> Sent(const std::string& did,
                                            const std::function<bool(const SignalingMessage&)>& match) const {
    // Records are taken on the sending side: repeats appear as separate entries, and messages that
    // the router then dropped are listed too.
    return router_->records(
        [&](const SignalingRouter::Record& record) { return record.sender_did == did && match(record.message); });
  }
  // Gives the earliest matching message, so for a repeated one it is the original.
  std::optional<SignalingMessage> WaitSent(const std::string& did,
                                           const std::function<bool(const SignalingMessage&)>& match,
                                           int timeout_ms = kWaitMs) const {
    std::optional<SignalingMessage> found;
    WaitUntil(
        [&] {
          auto all = Sent(did, match);
          if (all.empty())
            return false;
          found = all.front().message;
          return true;
        },
        timeout_ms);
    return found;
  }

  // The caller calls the callee's user; both reach Established and the
  // callee hears the ack.
  void EstablishCall(Endpoint& caller, Endpoint& callee, const std::string& call_id) {
    // Each step waits for the other side's report before the next, because AcceptCall needs the
    // callee's dialog and ConfirmCall an established one. A failed ASSERT leaves this helper only,
    // not the case that called it.
    Sdk([&] {
      caller.manager->MakeCall(call_id, Party{callee.party.uid, callee.party.domain}, "audio", "", "offer",
                               "", {}, nullptr, nullptr);
    });
    ASSERT_TRUE(callee.observer->Wait("incoming", call_id));
    Sdk([&] { callee.manager->AcceptCall(call_id, "answer", {}, nullptr, nullptr); });
    ASSERT_TRUE(caller.observer->Wait("accept", call_id));
    Sdk([&] { caller.manager->ConfirmCall(call_id, nullptr, nullptr); });
    ASSERT_TRUE(callee.observer->Wait("confirmed", call_id));
  }

  std::unique_ptr<testing::SimulatedClock> simulated_;
  std::unique_ptr<RecordingClock> clock_;
  std::shared_ptr<SignalingRouter> router_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::vector<std::shared_ptr<ScriptedPeer>> peers_;
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(DialogManagerTest, CreationResetsTheTimerRecordFromTheSection) {
  // The rows depend on their order: the third shows that a manager without a section restores the
  // defaults only because the second has changed the shared record before it.
  struct Case {
    const char* name;
    std::string sections;  // the configuration text
    int32_t timer_b;
    int32_t timer_n;
    std::vector<std::string> disabled;
  };
  const Case cases[] = {
      {"no section", "{}", 96000, 144000, {}},
      {"a section",
       R"({"p2pSignalingConfig":{"timer_b_ms":5000,"timer_n_ms":7000,
                       "disabled_retransmit_methods":["update"]}})",
       5000,
       7000,
       {"update"}},
      // A later manager without a section puts the defaults back.
      {"no section again", "{}", 96000, 144000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = vela::media::CreateNewMvxConfig();
    config->UpdateConfig(c.sections);
    auto transport = Attach(kAlice);
    Sdk([&] {
      // The manager lives inside this block, so it is created and destroyed on the SDK thread, and
      // the record is read while it exists.
      auto manager = DialogManager::Create(kAlice, transport, std::weak_ptr<DialogManagerObserver>(),
                                           std::weak_ptr<P2pStatistics>(), config);
      ASSERT_TRUE(manager);
      const auto& record = zuv::base::GetP2pSignalingConfig();
      EXPECT_EQ(record.timer_b, c.timer_b);
      EXPECT_EQ(record.timer_n, c.timer_n);
      // No row sets timer_2, so the default has to survive next to a section that names other
      // timers.
      EXPECT_EQ(record.timer_2, 8000);
      EXPECT_EQ(record.disabled_retransmit_methods, c.disabled);
    });
  }
}

TEST_F(DialogManagerTest, EmptyLocalIdentityOrNoTransportMakesNoManager) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
  auto transport = Attach(kAlice);
  struct Case {
    const char* name;
    Party party;
    bool with_transport;
  };
  const Case cases[] = {
      {"no uid", {"", "example.org", "", "d1", ""}, true},
      {"no domain", {"alice", "", "", "d1", ""}, true},
      {"no did", {"alice", "example.org", "", "", ""}, true},
      {"no transport", kAlice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that the error line of an earlier row cannot satisfy the check of
    // this one.
    log.Reset();
    Sdk([&] {
      EXPECT_FALSE(DialogManager::Create(c.party, c.with_transport ? transport : nullptr,
                                         std::weak_ptr<DialogManagerObserver>(),
                                         std::weak_ptr<P2pStatistics>(), nullptr));
    });
    EXPECT_TRUE(log.Contains("DialogManager::Create"));
  }
}

// ---------------------------------------------------------------------------
// A whole call

TEST_F(DialogManagerTest, ACallFromInviteToBye) {
  // Follows one call through both managers and checks the observers' reports, the messages on the
  // router and the result callbacks. The sequence numbers and status ids further down depend on
  // the operations before them, so an added request shifts the later expectations.
  Endpoint& alice = AddEndpoint(kAlice);
  Endpoint& bob = AddEndpoint(kBobA);
  Outcomes outcomes;
  Sdk([&] {
    bob.manager->SetRingAttachment("tune");
    alice.manager->EnableVideoCall(true);
    bob.manager->EnableVideoCall(true);
    // The flags mean audio muted and video not muted. They travel in the INVITE's status header
    // and come out at bob as his first status report.
    alice.manager->MakeCall("c1", kBobUser, "video", "biz", "offer-sdp", "hello", {true, false},
                            outcomes.Ok("make"), outcomes.Err("make"));
  });
  auto incoming = bob.observer->Wait("incoming", "c1");
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->party, kAlice);
  EXPECT_EQ(incoming->text, "offer-sdp");
  EXPECT_EQ(incoming->text2, "video");
  EXPECT_EQ(incoming->text3, "biz|hello");
  EXPECT_TRUE(incoming->on_sdk_thread);
  auto status = bob.observer->Wait("status", "c1");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->audio);
  EXPECT_FALSE(status->video);
  auto ring = alice.observer->Wait("ring", "c1");
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->party, kBobA);
  EXPECT_EQ(ring->text, "tune");
  EXPECT_EQ(outcomes.Wait("make"), "make ok");

  auto invite = WaitSent("alice-1", Named("c1", "invite_req"));
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->cseq, 1);
  EXPECT_EQ(invite->from, kAlice);
  // The INVITE is addressed to the user, while the ringing answer below names the device bob-a.
  EXPECT_EQ(invite->to, kBobUser);
  EXPECT_EQ(invite->route, R"({"ttl":8000})");
  EXPECT_EQ(invite->biz_type, "biz");
  // Compared as a whole map, so an extra header fails the case as well as a missing one. The
  // status id is 1, as this is the first status alice's manager sends; her later update carries 2.
  EXPECT_EQ(invite->headers, (std::map<std::string, std::string>{
                                 {"attachment", "hello"},
                                 {"sdp", "offer-sdp"},
                                 {"status", R"({"audio_mute":"1","status_id":1,"video_mute":"0"})"},
                                 {"ver", zuv::base::kSdkRevision}}));
  auto ringing = WaitSent("bob-a", Named("c1", "invite_rsp_180"));
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->status_msg, "Ringing");
  EXPECT_EQ(ringing->reason_code, kReasonSuccess);
  // The answer keeps the caller in "from": the two fields describe the request, not the direction
  // in which the answer travels.
  EXPECT_EQ(ringing->from, kAlice);
  EXPECT_EQ(ringing->to, kBobA);
  EXPECT_EQ(ringing->headers, (std::map<std::string, std::string>{{"attachment", "tune"}}));
  EXPECT_EQ(alice.StateOf("c1"), State::kRinging);
  EXPECT_EQ(bob.StateOf("c1"), State::kRinging);

  Sdk([&] {
    bob.manager->AcceptCall("c1", "answer-sdp", {false, true}, outcomes.Ok("accept"), outcomes.Err("accept"));
  });
  auto accept = alice.observer->Wait("accept", "c1");
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->party, kBobA);
  EXPECT_EQ(accept->text, "answer-sdp");
  auto answer_status = alice.observer->Wait("status", "c1");
  ASSERT_TRUE(answer_status);
  EXPECT_FALSE(answer_status->audio);
  EXPECT_TRUE(answer_status->video);
  EXPECT_EQ(outcomes.Wait("accept"), "accept ok");
  // No device list: one cancel to the user with the answering device left out.
  auto cancel = WaitSent("alice-1", Named("c1", "cancel_req"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->reason_code, kReasonCancelOthers);
  EXPECT_EQ(cancel->to, kBobUser);
  // The INVITE took number 1 and the cancel the next one. The ack further down repeats 1, because
  // it belongs to the INVITE and takes no number of its own.
  EXPECT_EQ(cancel->cseq, 2);
  EXPECT_EQ(cancel->route, R"({"exclude_device_ids":["bob-a"],"ttl":8000})");
  EXPECT_EQ(alice.StateOf("c1"), State::kEstablished);
  EXPECT_EQ(bob.StateOf("c1"), State::kEstablished);

  Sdk([&] { alice.manager->ConfirmCall("c1", outcomes.Ok("confirm"), outcomes.Err("confirm")); });
  auto confirmed = bob.observer->Wait("confirmed", "c1");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->party, kAlice);
  auto ack = WaitSent("alice-1", Named("c1", "ack_req"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->cseq, 1);
  // The ack goes to the device that answered. By now the caller's peer has changed from the user
  // to bob-a.
  EXPECT_EQ(ack->to, kBobA);

  // Candidates both ways, then a status.
  Sdk([&] {
    alice.manager->UpdateSession("c1", 0, "cand-1", outcomes.Ok("update"), outcomes.Err("update"));
    bob.manager->UpdateSession("c1", 1, "cand-2", nullptr, nullptr);
    alice.manager->UpdateSessionStatus("c1", {false, false}, outcomes.Ok("status"), outcomes.Err("status"));
  });
  auto added = bob.observer->Wait("update", "c1");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->code, 0);
  EXPECT_EQ(added->text, "cand-1");
  EXPECT_EQ(added->party, kAlice);
  auto removed = alice.observer->Wait("update", "c1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->code, 1);
  EXPECT_EQ(removed->text, "cand-2");
  // Asks for the second status report: the first came with the INVITE and has stayed in the
  // recording.
  auto unmuted = bob.observer->Wait("status", "c1", 2);
  ASSERT_TRUE(unmuted);
  EXPECT_FALSE(unmuted->audio);
  EXPECT_FALSE(unmuted->video);
  auto status_update = WaitSent("alice-1", [](const SignalingMessage& m) {
    return SignalingMessageName(m) == "update_req" &&
           GetSignalingHeader(m.headers, kHeaderUpdateAction) == "status";
  });
  ASSERT_TRUE(status_update);
  EXPECT_EQ(GetSignalingHeader(status_update->headers, kHeaderUpdatePayload),
            R"({"audio_mute":"0","status_id":2,"video_mute":"0"})");
  EXPECT_EQ(outcomes.Wait("update"), "update ok");
  EXPECT_EQ(outcomes.Wait("status"), "status ok");

  // A custom message and its answer carry one message id.
  Sdk([&] {
    alice.manager->SendCustomMessage("c1", "text/plain", "hi", outcomes.Id("msg"), outcomes.Err("msg"));
  });
  auto message = bob.observer->Wait("message", "c1");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->text, "hi");
  EXPECT_EQ(message->text3, "text/plain");
  // Only the beginning is fixed here; the part behind # is the sequence number, which depends on
  // how many requests alice has sent before.
  EXPECT_EQ(message->text2.rfind("c1@alice-1#", 0), 0u) << message->text2;
  EXPECT_EQ(outcomes.Wait("msg"), "msg id " + message->text2);
  Sdk([&] {
    bob.manager->RespondCustomMessage(message->text2, "text/plain", "ho", outcomes.Ok("respond"),
                                      outcomes.Err("respond"));
  });
  auto answer = alice.observer->Wait("message_rsp");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text2, message->text2);
  EXPECT_EQ(answer->text3, "text/plain");
  EXPECT_EQ(answer->text, "ho");
  EXPECT_EQ(outcomes.Wait("respond"), "respond ok");
  // The request is answered: a second answer is refused.
  Sdk([&] { bob.manager->RespondCustomMessage(message->text2, "", "", nullptr, outcomes.Err("again")); });
  EXPECT_EQ(outcomes.Wait("again"), "again fail 9 Incorrect transaction state");

  Sdk([&] { bob.manager->Hangup("c1", 77, "done", false, outcomes.Ok("hangup"), outcomes.Err("hangup")); });
  auto hangup = alice.observer->Wait("hangup", "c1");
  ASSERT_TRUE(hangup);
  EXPECT_EQ(hangup->party, kBobA);
  EXPECT_EQ(hangup->code, 77);
  EXPECT_EQ(hangup->text, "done");
  auto bye = WaitSent("bob-a", Named("c1", "bye_req"));
  ASSERT_TRUE(bye);
  // A bye carries the hang-up ttl of 20000, unlike the 8000 of the requests above.
  EXPECT_EQ(bye->route, R"({"ttl":20000})");
  EXPECT_EQ(bye->cseq, 2);  // after the candidate update
  EXPECT_TRUE(WaitSent("alice-1", Named("c1", "bye_rsp_200")));
  EXPECT_EQ(outcomes.Wait("hangup"), "hangup ok");
  EXPECT_TRUE(alice.observer->Wait("terminated"));
  EXPECT_TRUE(bob.observer->Wait("terminated"));
  EXPECT_EQ(alice.dialogs(), 0u);
  EXPECT_EQ(bob.dialogs(), 0u);
  // The side that hangs up is told that the call has terminated, but it gets no hang-up report
  // about its own action.
  EXPECT_EQ(bob.observer->Count("hangup"), 0u);
  EXPECT_TRUE(outcomes.all_on_sdk_thread());
}

TEST_F(DialogManagerTest, CalleeRequestsStartAt1000BetweenDevicesOfOneUser) {
  struct Case {
    const char* name;
    Party caller;
    int32_t first_cseq;
  };
  const Case cases[] = {
      {"two users", kAlice, 1},
      {"two devices of one user", kBobB, 1000},
  };
  // One manager serves both rows, so each row needs its own call id; a repeated id would be taken
  // for a known call and ignored.
  Endpoint& bob = AddEndpoint(kBobA);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer& caller = AddPeer(c.caller);
    const std::string call_id = "k" + std::to_string(n++);
    caller.Send(ScriptRequest(kMethodInvite, call_id, 1, c.caller, kBobA));
    ASSERT_TRUE(bob.observer->Wait("incoming", call_id));
    // An update is allowed while the call is still ringing, so it shows the callee's first number
    // without an answer having to be sent.
    Sdk([&] { bob.manager->UpdateSession(call_id, 0, "cand", nullptr, nullptr); });
    auto update = caller.Wait(Named(call_id, "update_req"));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->cseq, c.first_cseq);
  }
}

// The callee's devices after one of them answers, with and without the
// device list of the configuration.
TEST_F(DialogManagerTest, OtherDevicesAreCancelledAfterAnAnswer) {
  // Lists three bob devices and one of another user. MakeCall must skip the foreign entry with a
  // warning, which the log check below counts, and no cancel may go to it.
  const std::string kList =
      R"("p2pCalleeConfig":{"peers":[{"uid":"bob","domain":"example.org","did":"bob-a"},
        {"uid":"bob","domain":"example.org","did":"bob-b"},{"uid":"eve","domain":"example.org","did":"e1"},
        {"uid":"bob","domain":"example.org","did":"bob-c"}]})";
  struct Case {
    const char* name;
    std::string alice_sections;
    // The first device to answer gets the call. A second one answers before it can hear of the
    // cancel, so it is established when the cancel arrives.
    std::vector<const Party*> answering;  // accept in this order
    // Cancels alice sends: their "to" did, in order.
    std::vector<std::string> cancel_to;
    // Devices ringing when cancelled (487 and a hang-up), and an answered
    // one (200 to the cancel, no bye, a hang-up).
    std::vector<std::string> ringing_cancelled;
    std::vector<std::string> answered_cancelled;
  };
  // Without a list, one cancel goes to the user, shown as an empty did. With a list, one goes to
  // each device other than bob-b. In the last row bob-a has answered too late: it has to give up
  // its call without a bye.
  const Case cases[] = {
      {"no device list", "", {&kBobB}, {""}, {"bob-a", "bob-c"}, {}},
      {"device list", kList, {&kBobB}, {"bob-a", "bob-c"}, {"bob-a", "bob-c"}, {}},
      {"two devices answer", "", {&kBobB, &kBobA}, {""}, {"bob-c"}, {"bob-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    vela::base::CapturingLogSink log;
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kWarning);
    Endpoint& alice = AddEndpoint(kAlice, c.alice_sections);
    std::map<std::string, Endpoint*> bob = {
        {"bob-a", &AddEndpoint(kBobA)}, {"bob-b", &AddEndpoint(kBobB)}, {"bob-c", &AddEndpoint(kBobC)}};
    Sdk([&] { alice.manager->MakeCall("c1", kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr); });
    for (auto& [did, device] : bob)
      ASSERT_TRUE(device->observer->Wait("incoming", "c1")) << did;
    EXPECT_EQ(log.LinesContaining("MakeCall: Invalid config peer: ").size(),
              c.alice_sections.empty() ? 0u : 1u);
    // Both answers leave within one run on the SDK thread, so no cancel can be handled in between.
    // Split into two runs, bob-a might be cancelled before it answers, and the last row would test
    // the ringing case again.
    Sdk([&] {
      for (const Party* party : c.answering)
        bob[party->did]->manager->AcceptCall("c1", "answer-" + party->did, {}, nullptr, nullptr);
    });
    auto accept = alice.observer->Wait("accept", "c1");
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->party, *c.answering.front());

    for (const std::string& did : c.ringing_cancelled) {
      SCOPED_TRACE(did);
      auto hangup = bob[did]->observer->Wait("hangup", "c1");
      ASSERT_TRUE(hangup);
      EXPECT_EQ(hangup->code, kReasonCancelOthers);
      EXPECT_EQ(hangup->party, kAlice);
      // A ringing device sends two answers: 487 for the INVITE and 200 for the cancel. An
      // established one sends just the 200, as its INVITE is already answered.
      auto terminated = WaitSent(did, Named("c1", "invite_rsp_487"));
      ASSERT_TRUE(terminated);
      EXPECT_EQ(terminated->reason_code, kReasonCancelOthers);
      EXPECT_TRUE(WaitSent(did, Named("c1", "cancel_rsp_200")));
    }
    for (const std::string& did : c.answered_cancelled) {
      SCOPED_TRACE(did);
      auto hangup = bob[did]->observer->Wait("hangup", "c1");
      ASSERT_TRUE(hangup);
      EXPECT_EQ(hangup->code, kReasonCancelOthers);
      EXPECT_TRUE(WaitSent(did, Named("c1", "cancel_rsp_200")));
      EXPECT_EQ(bob[did]->dialogs(), 0u);
    }
    // The cancels alice sent.
    ASSERT_TRUE(
        WaitUntil([&] { return Sent("alice-1", Named("c1", "cancel_req")).size() >= c.cancel_to.size(); }));
    std::vector<std::string> cancel_to;
    std::set<int32_t> cseqs;
    for (const auto& record : Sent("alice-1", Named("c1", "cancel_req"))) {
      // A repeat has the number of its original, while separate cancels have their own, so
      // counting distinct numbers counts the cancels.
      if (!cseqs.insert(record.message.cseq).second)
        continue;  // a retransmission
      cancel_to.push_back(record.message.to.did);
      EXPECT_EQ(record.message.to.uid, "bob");
      EXPECT_EQ(record.message.reason_code, kReasonCancelOthers);
      // In each row the excluded device is bob-b, the first to answer, even where bob-a has sent a
      // 200 as well.
      EXPECT_EQ(record.message.route, R"({"exclude_device_ids":["bob-b"],"ttl":8000})");
    }
    EXPECT_EQ(cancel_to, c.cancel_to);
    // The device that answered first is left alone and its call goes on.
    Sdk([&] { alice.manager->ConfirmCall("c1", nullptr, nullptr); });
    // The ack gets through to bob-b and it hears no hang-up, so neither the cancels nor the late
    // answer of bob-a has disturbed the call that won.
    ASSERT_TRUE(bob["bob-b"]->observer->Wait("confirmed", "c1"));
    EXPECT_EQ(bob["bob-b"]->observer->Count("hangup"), 0u);
    EXPECT_EQ(bob["bob-b"]->StateOf("c1"), State::kEstablished);
    for (const std::string& did : c.answered_cancelled)
      EXPECT_TRUE(Sent(did, Named("c1", "bye_req")).empty());
  }
}

// A final failure from one device ends the call: ack, the other devices
// cancelled, the reason to the application.
TEST_F(DialogManagerTest, AFailureAnswerEndsTheCallAndCancelsTheOtherDevices) {
  struct Case {
    const char* name;
    // Used by the scripted row only. In the other row the 486 comes about by itself, when bob-a's
    // manager hangs up while ringing.
    int32_t status;
    bool scripted;  // the failing device is a scripted one (else bob-a hangs up)
  };
  const Case cases[] = {
      {"486 from a device hanging up", 486, false},
      {"400 from a device", 400, true},
  };
  const Party kBobS{"bob", "example.org", "", "bob-s", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The failing device is put on alice's device list along with bob-b, so a cancel sent to the
    // wrong one of the two would show.
    const Party& failing = c.scripted ? kBobS : kBobA;
    Endpoint& alice = AddEndpoint(
        kAlice, std::string(R"("p2pCalleeConfig":{"peers":[{"uid":"bob","domain":"example.org","did":")") +
                    failing.did + R"("},{"uid":"bob","domain":"example.org","did":"bob-b"}]})");
    Endpoint& bob_b = AddEndpoint(kBobB);
    Endpoint* bob_a = c.scripted ? nullptr : &AddEndpoint(kBobA);
    ScriptedPeer* bob_s = c.scripted ? &AddPeer(kBobS) : nullptr;
    Sdk([&] { alice.manager->MakeCall("c1", kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr); });
    ASSERT_TRUE(bob_b.observer->Wait("incoming", "c1"));
    if (c.scripted) {
      auto invite = bob_s->Wait(Named("c1", "invite_req"));
      ASSERT_TRUE(invite);
      // Reason 99 and the extra text are the same as in the hang-up of the other row, so both rows
      // share the checks that follow.
      bob_s->Send(ScriptResponse(*invite, c.status, kBobS, {{"extra", "nope"}}, 99));
    } else {
      ASSERT_TRUE(bob_a->observer->Wait("incoming", "c1"));
      Sdk([&] { bob_a->manager->Hangup("c1", 99, "nope", false, nullptr, nullptr); });
    }
    auto hangup = alice.observer->Wait("hangup", "c1");
    ASSERT_TRUE(hangup);
    EXPECT_EQ(hangup->code, 99);
    EXPECT_EQ(hangup->text, "nope");
    EXPECT_EQ(hangup->party.did, failing.did);
    auto ack = WaitSent("alice-1", Named("c1", "ack_req"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->to.did, failing.did);
    auto cancel = WaitSent("alice-1", Named("c1", "cancel_req"));
    ASSERT_TRUE(cancel);
    // The cancel's address is taken from the configured entry: its texts are empty, unlike the
    // party bob-b attached with.
    EXPECT_EQ(cancel->to, (Party{"bob", "example.org", "", "bob-b", ""}));  // as the list gives it
    EXPECT_EQ(cancel->route, R"({"exclude_device_ids":[")" + failing.did + R"("],"ttl":8000})");
    auto other = bob_b.observer->Wait("hangup", "c1");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->code, kReasonCancelOthers);
    EXPECT_EQ(alice.dialogs(), 0u);
    EXPECT_TRUE(alice.observer->Wait("terminated"));
    // Only the failing device's answer and the other's cancel: nothing went
    // to the device that failed.
    EXPECT_EQ(Sent("alice-1", Named("c1", "cancel_req")).front().message.to.did, "bob-b");
  }
}

// ---------------------------------------------------------------------------
// Hang-up

TEST_F(DialogManagerTest, HangupSendsWhatTheStateAsks) {
  // One row per combination of state and role. A caller who is not yet connected cancels, a
  // ringing callee answers the INVITE with 486, and an established call ends with a bye from
  // either side.
  struct Case {
    const char* name;
    bool callee_answers;  // bob's device is attached and rings
    bool establish;
    bool by_callee;
    std::string extra;
    std::string sent;   // name of what the hanging side sends
    std::string heard;  // event kind on the other side ("" none)
  };
  const Case cases[] = {
      {"caller still calling", false, false, false, "x", "cancel_req", ""},
      {"caller while ringing", true, false, false, "x", "cancel_req", "hangup"},
      {"callee while ringing", true, false, true, "x", "invite_rsp_486", "hangup"},
      {"caller when established", true, true, false, "x", "bye_req", "hangup"},
      {"callee when established, no extra", true, true, true, "", "bye_req", "hangup"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string call_id = "h" + std::to_string(n++);
    Endpoint& alice = AddEndpoint(kAlice);
    Endpoint* bob = c.callee_answers ? &AddEndpoint(kBobA) : nullptr;
    if (c.establish) {
      EstablishCall(alice, *bob, call_id);
    } else {
      Sdk([&] {
        alice.manager->MakeCall(call_id, kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr);
      });
      if (bob) {
        // Alice's ring report means that her dialog is in kRinging, and bob's is too: he sets that
        // state in the same handler run that sends the 180.
        ASSERT_TRUE(alice.observer->Wait("ring", call_id));
      }
    }
    Endpoint& hanging = c.by_callee ? *bob : alice;
    Endpoint* other = c.by_callee ? &alice : bob;
    EXPECT_EQ(hanging.StateOf(call_id),
              c.establish ? State::kEstablished : (bob ? State::kRinging : State::kCalling));
    Outcomes outcomes;
    Sdk([&] { hanging.manager->Hangup(call_id, 4242, c.extra, false, outcomes.Ok("h"), outcomes.Err("h")); });
    EXPECT_EQ(outcomes.Wait("h"), "h ok");
    // The dialog is gone as soon as the callback has run; the hanging side does not wait for the
    // other side to answer.
    EXPECT_EQ(hanging.dialogs(), 0u);
    auto sent = WaitSent(hanging.party.did, Named(call_id, c.sent));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->reason_code, 4242);
    EXPECT_EQ(sent->route, R"({"ttl":20000})");
    // The fallback text tells a missing header from an empty one: with an empty extra the header
    // must be left out, and the other side then reports an empty text.
    EXPECT_EQ(GetSignalingHeader(sent->headers, kHeaderExtra, "(none)"),
              c.extra.empty() ? "(none)" : c.extra);
    if (!c.heard.empty()) {
      auto heard = other->observer->Wait(c.heard, call_id);
      ASSERT_TRUE(heard);
      EXPECT_EQ(heard->code, 4242);
      EXPECT_EQ(heard->text, c.extra);
      EXPECT_EQ(heard->party, hanging.party);
      EXPECT_EQ(other->dialogs(), 0u);
    }
    // The ack belongs to the failure answer: the caller's handler sends it before it ends the
    // dialog.
    if (c.sent == "invite_rsp_486") {
      EXPECT_TRUE(WaitSent("alice-1", Named(call_id, "ack_req")));
    }
    if (c.sent == "cancel_req" && bob) {
      EXPECT_TRUE(WaitSent("bob-a", Named(call_id, "invite_rsp_487")));
    }
  }
}

TEST_F(DialogManagerTest, ReleaseOnlyAndUnknownCalls) {
  struct Case {
    const char* name;
    bool dialog;  // a ringing call exists
    // Sets "p2p_release_after_hangup". With it on, hanging up an unknown call still reports the
    // failure, but the observer hears OnTerminated as well.
    bool release_switch;
    std::string outcome;  // "" no callback
    bool terminated;      // the observer hears OnTerminated
  };
  const Case cases[] = {
      {"release only", true, false, "", true},
      {"unknown call", false, false, "h fail 7 Incorrect call state or call not exists", false},
      {"unknown call, release after hang-up", false, true, "h fail 7 Incorrect call state or call not exists",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Endpoint& alice = AddEndpoint(kAlice);
    alice.config->UpdateGrayConfig("p2p_release_after_hangup", c.release_switch);
    if (c.dialog) {
      AddEndpoint(kBobA);
      Sdk([&] { alice.manager->MakeCall("c1", kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr); });
      ASSERT_TRUE(alice.observer->Wait("ring", "c1"));
    }
    // Counted before the hang-up, so the loop at the end looks only at what was sent after it.
    const size_t sent_before = Sent("alice-1", [](const SignalingMessage&) { return true; }).size();
    Outcomes outcomes;
    // The true asks for release only: the dialog is dropped without a message to the other side
    // and without either callback.
    Sdk([&] { alice.manager->Hangup("c1", 5, "", true, outcomes.Ok("h"), outcomes.Err("h")); });
    if (c.outcome.empty()) {
      // No callback is expected in this row, so the observer's report is the only sign that the
      // release has happened.
      EXPECT_TRUE(alice.observer->Wait("terminated"));
    } else {
      EXPECT_EQ(outcomes.Wait("h"), c.outcome);
    }
    EXPECT_EQ(alice.dialogs(), 0u);
    // Anything still to come would be posted by now.
    SleepSdk(200);
    EXPECT_EQ(alice.observer->Count("terminated") > 0, c.terminated);
    if (c.outcome.empty()) {
      EXPECT_TRUE(outcomes.items().empty());
    }
    const auto after = Sent("alice-1", [](const SignalingMessage&) { return true; });
    for (size_t i = sent_before; i < after.size(); ++i) {
      // A cancel or bye here would mean that a release was treated as a hang-up. Copies of the
      // INVITE are allowed, because its transaction runs on without the dialog.
      EXPECT_EQ(SignalingMessageName(after[i].message), "invite_req") << "only the INVITE's repeats";
    }
  }
}

// ---------------------------------------------------------------------------
// Operations refused

TEST_F(DialogManagerTest, OperationsRefusedByCallStateOrArguments) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kWarning);
  Endpoint& alice = AddEndpoint(kAlice);
  Endpoint& bob = AddEndpoint(kBobA);
  // c1: ringing, alice calling bob.
  Sdk([&] { alice.manager->MakeCall("c1", kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr); });
  ASSERT_TRUE(alice.observer->Wait("ring", "c1"));
  ASSERT_TRUE(bob.observer->Wait("incoming", "c1"));
  // Taken while c1 is ringing. The end of the case checks that the refused operations have added
  // no new kind of message.
  const size_t sent_before = Records().size();
  Outcomes outcomes;
  struct Case {
    const char* tag;
    std::function<void()> operation;
    std::string outcome;
  };
  // Begins with a blank because it is appended to the tag, the way Outcomes writes its items.
  const std::string kNoCall = " fail 7 Incorrect call state or call not exists";
  // The rows leave c1 as it is, so they can run one after another on the same two managers. The
  // tags differ because each row waits for its own.
  const Case cases[] = {
      {"make-again",
       [&] {
         alice.manager->MakeCall("c1", kBobUser, "", "", "", "", {}, outcomes.Ok("make-again"),
                                 outcomes.Err("make-again"));
       },
       "make-again fail 7 Call already exists"},
      {"make-no-uid",
       [&] {
         alice.manager->MakeCall("c2", Party{"", "example.org"}, "", "", "", "", {},
                                 outcomes.Ok("make-no-uid"), outcomes.Err("make-no-uid"));
       },
       "make-no-uid fail 1 Null pointer is not allowed."},
      {"make-no-domain",
       [&] {
         alice.manager->MakeCall("c3", Party{"bob", ""}, "", "", "", "", {}, outcomes.Ok("make-no-domain"),
                                 outcomes.Err("make-no-domain"));
       },
       "make-no-domain fail 1 Null pointer is not allowed."},
      {"accept-unknown",
       [&] {
         bob.manager->AcceptCall("c9", "", {}, outcomes.Ok("accept-unknown"), outcomes.Err("accept-unknown"));
       },
       "accept-unknown" + kNoCall},
      {"accept-as-caller",
       [&] {
         alice.manager->AcceptCall("c1", "", {}, outcomes.Ok("accept-as-caller"),
                                   outcomes.Err("accept-as-caller"));
       },
       "accept-as-caller" + kNoCall},
      {"confirm-ringing",
       [&] {
         alice.manager->ConfirmCall("c1", outcomes.Ok("confirm-ringing"), outcomes.Err("confirm-ringing"));
       },
       "confirm-ringing" + kNoCall},
      {"update-action-2",
       [&] {
         alice.manager->UpdateSession("c1", 2, "x", outcomes.Ok("update-action-2"),
                                      outcomes.Err("update-action-2"));
       },
       "update-action-2 fail 8 Update session action not support"},
      {"update-unknown",
       [&] {
         alice.manager->UpdateSession("c9", 0, "x", outcomes.Ok("update-unknown"),
                                      outcomes.Err("update-unknown"));
       },
       "update-unknown" + kNoCall},
      {"status-unknown",
       [&] {
         alice.manager->UpdateSessionStatus("c9", {}, outcomes.Ok("status-unknown"),
                                            outcomes.Err("status-unknown"));
       },
       "status-unknown" + kNoCall},
      {"message-unknown",
       [&] {
         alice.manager->SendCustomMessage("c9", "t", "x", outcomes.Id("message-unknown"),
                                          outcomes.Err("message-unknown"));
       },
       "message-unknown" + kNoCall},
      {"respond-unknown",
       [&] {
         bob.manager->RespondCustomMessage("c1@alice-1#77", "t", "x", outcomes.Ok("respond-unknown"),
                                           outcomes.Err("respond-unknown"));
       },
       "respond-unknown fail 10 Respond nonexistent request"},
      // The INVITE's transaction is under a message id's form of key: it is
      // not the application's to answer.
      {"respond-to-invite",
       [&] {
         bob.manager->RespondCustomMessage("c1@alice-1#1", "t", "x", outcomes.Ok("respond-to-invite"),
                                           outcomes.Err("respond-to-invite"));
       },
       "respond-to-invite fail 10 Respond nonexistent request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // This block occupies the SDK thread, so a posted callback cannot run until it ends. An item
    // with this tag found here could only come from a callback made directly inside the operation.
    Sdk([&] {
      c.operation();
      // Never inside the operation.
      const auto items = outcomes.items();
      EXPECT_EQ(std::count_if(
                    items.begin(), items.end(),
                    [&](const std::string& item) { return item.rfind(std::string(c.tag) + " ", 0) == 0; }),
                0);
    });
    EXPECT_EQ(outcomes.Wait(c.tag), c.outcome);
  }
  // Has no callback, so the warning in the log is the only trace of the refusal.
  Sdk([&] { alice.manager->KeepCallAlive("c1"); });
  EXPECT_TRUE(log.Contains("Too early to keep call alive"));
  // Nothing new left alice or bob but the INVITE's and 180's repeats.
  const auto records = Records();
  for (size_t i = sent_before; i < records.size(); ++i) {
    const std::string name = SignalingMessageName(records[i].message);
    EXPECT_TRUE(name == "invite_req" || name == "invite_rsp_180") << name;
  }
  EXPECT_EQ(alice.dialogs(), 1u);
  // A refused operation must not move the call along: it is still the one ringing dialog it was
  // before the rows.
  EXPECT_EQ(alice.StateOf("c1"), State::kRinging);
  EXPECT_TRUE(outcomes.all_on_sdk_thread());
}

// ---------------------------------------------------------------------------
// Received messages that find no dialog, or not the right one

TEST_F(DialogManagerTest, RequestsWithoutADialog) {
  Endpoint& bob = AddEndpoint(kBobA);
  ScriptedPeer& zed = AddPeer(kZed);
  struct Case {
    std::string method;
    std::string type;
    std::string answer;  // what bob sends back ("" nothing)
    std::string event;   // what bob's observer hears ("" nothing)
  };
  // The cancel is the exception among the dialog's requests: with no dialog to protect it gets
  // 200, not 481. The last three rows have an unknown method, an unknown type, and a response to a
  // method whose answers the dialogs do not handle.
  const Case cases[] = {
      {"bye", "req", "bye_rsp_481", ""},
      {"update", "req", "update_rsp_481", ""},
      {"keepalive", "req", "keepalive_rsp_481", ""},
      {"cancel", "req", "cancel_rsp_200", ""},
      {"ack", "req", "", ""},
      {"message", "req", "", "message"},
      {"refer", "req", "", ""},
      {"invite", "xyz", "", ""},
      {"bye", "rsp", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + "_" + c.type);
    const std::string call_id = "u" + std::to_string(n++);
    SignalingMessage m = ScriptRequest(c.method, call_id, 3, kZed, kBobA, {{"content", "x"}});
    m.type = c.type;
    if (c.type == "rsp")
      m.status_code = 200;
    zed.Send(m);
    if (!c.answer.empty()) {
      auto answer = zed.Wait(Named(call_id, c.answer));
      ASSERT_TRUE(answer);
      // An answer repeats the request's number and sender and names bob as the one who answers.
      EXPECT_EQ(answer->cseq, 3);
      EXPECT_EQ(answer->from, kZed);
      EXPECT_EQ(answer->to, kBobA);
      if (answer->status_code == 481) {
        EXPECT_EQ(answer->status_msg, "Call/Transaction Does Not Exist");
        EXPECT_EQ(answer->reason_code, kReasonNoSuchCall);
      }
    }
    if (!c.event.empty()) {
      auto event = bob.observer->Wait(c.event, call_id);
      ASSERT_TRUE(event);
      // The message id is built from call id, sender device and number: the sixth row gives
      // "u5@zed-1#3".
      EXPECT_EQ(event->text2, call_id + "@zed-1#3");
    }
  }
  // Whatever was still to come has arrived.
  ASSERT_TRUE(router_->WaitIdle());
  SleepSdk(200);
  ASSERT_TRUE(router_->WaitIdle());
  n = 0;
  for (const Case& c : cases) {
    const std::string call_id = "u" + std::to_string(n++);
    SCOPED_TRACE(call_id);
    const auto answers = Sent("bob-a", [&](const SignalingMessage& m) { return m.call_id == call_id; });
    // Counts exactly, so a second copy of an answer would fail the row just as an unexpected one
    // would.
    EXPECT_EQ(answers.size(), c.answer.empty() ? 0u : 1u);
    EXPECT_EQ(bob.observer->Events("", call_id).size(), c.event.empty() ? 0u : 1u);
  }
  EXPECT_EQ(bob.dialogs(), 0u);
}

// Requests that act on a dialog are taken only from its peer.
TEST_F(DialogManagerTest, RequestsFromAPartyThatIsNotThePeer) {
  Endpoint& alice = AddEndpoint(kAlice);
  Endpoint& bob = AddEndpoint(kBobA);
  EstablishCall(alice, bob, "c1");
  ScriptedPeer& mallory = AddPeer(kMallory);
  // Has alice's uid but another domain: the peer check has to compare both, or this party could
  // end her call.
  const Party kSameUidOtherDomain{"alice", "elsewhere.org", "", "alice-9", ""};
  ScriptedPeer& imposter = AddPeer(kSameUidOtherDomain);
  struct Case {
    ScriptedPeer* from;
    std::string method;
    std::string answer;
  };
  // The ack is the one request without a refusal, as acks are not answered. A message, otherwise
  // left for the application to answer, is turned down directly here because c1 belongs to someone
  // else.
  const Case cases[] = {
      {&mallory, "bye", "bye_rsp_481"},         {&mallory, "cancel", "cancel_rsp_481"},
      {&mallory, "update", "update_rsp_481"},   {&mallory, "keepalive", "keepalive_rsp_481"},
      {&mallory, "message", "message_rsp_481"}, {&mallory, "ack", ""},
      {&imposter, "bye", "bye_rsp_481"},        {&imposter, "cancel", "cancel_rsp_481"},
  };
  int cseq = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from->party.uid + "@" + c.from->party.domain + " " + c.method);
    // One set of headers and one reason serve all methods. The reason must not be the server's,
    // which would excuse a cancel from the peer check.
    c.from->Send(ScriptRequest(c.method, "c1", cseq, c.from->party, kBobA,
                               {{"update_action", "add_candidate"}, {"update_payload", "evil"}},
                               R"({"ttl":8000})", 1234));
    if (!c.answer.empty()) {
      auto answer = c.from->Wait(Named("c1", c.answer));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->cseq, cseq);
    }
    // Each request needs a fresh number: mallory sends several for the same call, and the answer
    // is matched by it.
    ++cseq;
  }
  SleepSdk(200);
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(bob.StateOf("c1"), State::kEstablished);
  EXPECT_EQ(bob.observer->Count("hangup"), 0u);
  EXPECT_EQ(bob.observer->Count("update"), 0u);
  EXPECT_EQ(bob.observer->Count("message"), 0u);
  // The one confirmation is alice's own from setting up the call; mallory's ack has added none.
  EXPECT_EQ(bob.observer->Count("confirmed"), 1u);
  EXPECT_TRUE(Sent("bob-a", Named("c1", "bye_req")).empty());
  // The peer itself is still heard.
  Sdk([&] { alice.manager->UpdateSession("c1", 0, "good", nullptr, nullptr); });
  auto update = bob.observer->Wait("update", "c1");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->text, "good");
}

// Answers to an INVITE that change nothing, and those that do.
TEST_F(DialogManagerTest, InviteResponsesByStatus) {
  Endpoint& alice = AddEndpoint(kAlice);
  ScriptedPeer& zed = AddPeer(kZed);
  struct Case {
    int32_t status;
    std::string event;  // "" none
    State state;
  };
  // The values sit at the edges of the ranges: 101 and 179 lie between the two provisional groups,
  // 201 and 399 between success and failure, and 0 and 700 outside. Of the provisional ones, 100
  // is reported but leaves the state at kCalling, while 180 and 199 make it kRinging.
  const Case cases[] = {
      {0, "", State::kCalling},       {700, "", State::kCalling},    {101, "", State::kCalling},
      {150, "", State::kCalling},     {179, "", State::kCalling},    {201, "", State::kCalling},
      {399, "", State::kCalling},     {100, "try", State::kCalling}, {180, "ring", State::kRinging},
      {199, "ring", State::kRinging},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string call_id = "s" + std::to_string(n++);
    Sdk([&] {
      alice.manager->MakeCall(call_id, Party{"zed", "example.org"}, "audio", "", "offer", "", {}, nullptr,
                              nullptr);
    });
    auto invite = zed.Wait(Named(call_id, "invite_req"));
    ASSERT_TRUE(invite);
    zed.Send(ScriptResponse(*invite, c.status, kZed, {{"attachment", "att"}}));
    // A marker behind it: a 180 of a call made after.
    const std::string marker = call_id + "-m";
    // An ignored answer leaves nothing to wait for, so a second call is made after it. Once that
    // call rings, the earlier answer has been handled as well, and the absence of a report means
    // something.
    Sdk([&] {
      alice.manager->MakeCall(marker, Party{"zed", "example.org"}, "audio", "", "offer", "", {}, nullptr,
                              nullptr);
    });
    auto marker_invite = zed.Wait(Named(marker, "invite_req"));
    ASSERT_TRUE(marker_invite);
    zed.Send(ScriptResponse(*marker_invite, 180, kZed));
    ASSERT_TRUE(alice.observer->Wait("ring", marker));
    // Call ids are compared whole, so the reports of "s0-m" do not count for "s0".
    EXPECT_EQ(alice.observer->Events("", call_id).size(), c.event.empty() ? 0u : 1u);
    if (!c.event.empty()) {
      auto event = alice.observer->Wait(c.event, call_id);
      ASSERT_TRUE(event);
      EXPECT_EQ(event->party, kZed);
      EXPECT_EQ(event->text, "att");
    }
    EXPECT_EQ(alice.StateOf(call_id), c.state);
    // The same answer again is not told again.
    if (!c.event.empty()) {
      zed.Send(ScriptResponse(*invite, c.status, kZed, {{"attachment", "att"}}));
      // The marker's 180 has been used up and would itself be dropped as a repeat, so this time a
      // 100 serves as the sign. It is still reported on a ringing call, because it differs in
      // status.
      zed.Send(ScriptResponse(*marker_invite, 100, kZed));
      ASSERT_TRUE(alice.observer->Wait("try", marker));
      EXPECT_EQ(alice.observer->Count(c.event, call_id), 1u);
    }
  }
}

// ---------------------------------------------------------------------------
// Routes and session statuses

// The router honours exclusions itself, so the cancels go to the dialog
// layer directly, as the transaction layer hands them up.
TEST_F(DialogManagerTest, ACancelHonoursOnlyAReadableExclusionOfThisDevice) {
  Endpoint& bob = AddEndpoint(kBobA);
  ScriptedPeer& zed = AddPeer(kZed);
  struct Case {
    std::string route;
    bool excluded;
  };
  // An unreadable route or list excludes nobody, so the call is cancelled. A null in the list
  // spoils all of it, even with bob-a behind it, while a number does not: next to 1, "bob-a" still
  // counts.
  const Case cases[] = {
      {"", false},
      {"{not json", false},
      {R"({"exclude_device_ids":"bob-a","ttl":8000})", false},
      {R"({"exclude_device_ids":[null,"bob-a"],"ttl":8000})", false},
      {R"({"exclude_device_ids":["bob-b"],"ttl":8000})", false},
      {R"({"exclude_device_ids":[1,"bob-a"],"ttl":8000})", true},
      {R"({"exclude_device_ids":["bob-a"]})", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string call_id = "r" + std::to_string(n++);
    zed.Send(ScriptRequest(kMethodInvite, call_id, 1, kZed, kBobA));
    ASSERT_TRUE(bob.observer->Wait("incoming", call_id));
    auto cancel = std::make_shared<SignalingMessage>(
        ScriptRequest(kMethodCancel, call_id, 2, kZed, kBobA, {}, c.route, 31));
    // Handed to the manager on the SDK thread, where the transaction layer would call it. No
    // server transaction exists for this cancel, so the checks look at the INVITE's 487 and not at
    // an answer to the cancel.
    Sdk([&] { bob.manager->OnReceiveSignaling(cancel); });
    if (c.excluded) {
      // Nothing is expected to happen in these rows, so some SDK time has to pass before the
      // absence of a hang-up proves anything.
      SleepSdk(200);
      EXPECT_EQ(bob.StateOf(call_id), State::kRinging);
      EXPECT_EQ(bob.observer->Count("hangup", call_id), 0u);
      EXPECT_TRUE(zed.Received(Named(call_id, "invite_rsp_487")).empty());
    } else {
      auto terminated = zed.Wait(Named(call_id, "invite_rsp_487"));
      ASSERT_TRUE(terminated);
      // The cancel's reason 31 shows up twice: in the 487 to the caller and in bob's own hang-up
      // report.
      EXPECT_EQ(terminated->reason_code, 31);
      auto hangup = bob.observer->Wait("hangup", call_id);
      ASSERT_TRUE(hangup);
      EXPECT_EQ(hangup->code, 31);
      EXPECT_FALSE(bob.StateOf(call_id));
    }
  }
}

TEST_F(DialogManagerTest, SessionStatusesInOrderAndBroken) {
  Endpoint& bob = AddEndpoint(kBobA);
  ScriptedPeer& zed = AddPeer(kZed);
  // A broken status in the INVITE must not stop the call from coming in. It also must not be
  // reported, which is why the count of accepted statuses below starts at 0.
  zed.Send(ScriptRequest(kMethodInvite, "c1", 1, kZed, kBobA, {{"status", "{broken"}}));
  ASSERT_TRUE(bob.observer->Wait("incoming", "c1"));
  struct Case {
    std::string payload;
    bool accepted;
    bool audio;
    bool video;
  };
  // The rows build on each other, as the dialog remembers the last id. After 7, the 5 is refused
  // and another 7 accepted; a status without an id counts as 0 and is refused as older. In the
  // last row the number 1 does not mute audio, since only the text "1" does.
  const Case cases[] = {
      {R"({"audio_mute":"1","status_id":7,"video_mute":"0"})", true, true, false},
      {R"({"audio_mute":"0","status_id":5,"video_mute":"1"})", false},              // older
      {R"({"audio_mute":"0","status_id":7,"video_mute":"1"})", true, false, true},  // the same id
      {"not json", false},
      {"[1,2]", false},
      {R"({"status_id":"x","audio_mute":"1"})", false},
      {R"({"audio_mute":"1","video_mute":"1"})", false},  // no id reads as 0
      {"", false},
      {R"({"audio_mute":1,"status_id":8,"video_mute":"1"})", true, false, true},  // only "1" mutes
  };
  int cseq = 2;
  size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    zed.Send(ScriptRequest(kMethodUpdate, "c1", cseq, kZed, kBobA,
                           {{"update_action", "status"}, {"update_payload", c.payload}}));
    // The 200 comes for refused statuses too, because the update is answered before its payload is
    // read. Matching the number keeps an earlier row's answer from being taken for this one.
    ASSERT_TRUE(zed.Wait([&](const SignalingMessage& m) {
      return m.cseq == cseq && SignalingMessageName(m) == "update_rsp_200";
    }));
    // Adds 1 for an accepted row and 0 for a refused one, giving the number of reports bob must
    // have heard so far.
    accepted += c.accepted;
    // The observer hears an accepted status on the SDK thread, which can be
    // after the answer left; a refused one that was heard shows as one too
    // many at the next accepted row (or the end).
    if (c.accepted) {
      ASSERT_TRUE(bob.observer->Wait("status", "c1", accepted));
    }
    auto statuses = bob.observer->Events("status", "c1");
    ASSERT_EQ(statuses.size(), accepted);
    if (c.accepted) {
      EXPECT_EQ(statuses.back().audio, c.audio);
      EXPECT_EQ(statuses.back().video, c.video);
    }
    ++cseq;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Checked once more after a short real-time pause, for a late report that no further row would
  // reveal.
  EXPECT_EQ(bob.observer->Events("status", "c1").size(), accepted);
}

// Status ids: counted per manager when sent, compared per dialog when
// received (a second call's lower ids are not "out order").
TEST_F(DialogManagerTest, StatusIdsPerManagerAndPerDialog) {
  Endpoint& alice = AddEndpoint(kAlice);
  Endpoint& carol = AddEndpoint(kCarol);
  Endpoint& bob = AddEndpoint(kBobA);
  EstablishCall(carol, bob, "from-carol");
  EstablishCall(alice, bob, "from-alice");
  // Carol's manager uses up ids 1 to 3 on her call, so bob holds 3 as the last id of that dialog.
  Sdk([&] {
    for (int i = 0; i < 3; ++i)
      carol.manager->UpdateSessionStatus("from-carol", {i % 2 == 0, false}, nullptr, nullptr);
  });
  ASSERT_TRUE(bob.observer->Wait("status", "from-carol", 3));
  // Alice's first status (id 1) is below carol's 3.
  Sdk([&] { alice.manager->UpdateSessionStatus("from-alice", {true, true}, nullptr, nullptr); });
  auto status = bob.observer->Wait("status", "from-alice");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->audio);
  EXPECT_TRUE(status->video);
  // Alice's second call takes the next id of her manager.
  EstablishCall(alice, bob, "from-alice-2");
  // With id 2, this shows that the sender's count runs on over calls: a count per dialog would
  // have started again at 1.
  Sdk([&] { alice.manager->UpdateSessionStatus("from-alice-2", {false, true}, nullptr, nullptr); });
  ASSERT_TRUE(bob.observer->Wait("status", "from-alice-2"));
  std::vector<std::string> payloads;
  for (const auto& record : Sent("alice-1", [](const SignalingMessage& m) { return m.method == "update"; })) {
    const std::string payload = GetSignalingHeader(record.message.headers, kHeaderUpdatePayload);
    // Repeats of an update have the same payload as the one before, so neighbours that are equal
    // count once.
    if (payloads.empty() || payloads.back() != payload)
      payloads.push_back(payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"audio_mute":"1","status_id":1,"video_mute":"1"})",
                                                R"({"audio_mute":"0","status_id":2,"video_mute":"1"})"}));
}

// ---------------------------------------------------------------------------
// Server cancel

TEST_F(DialogManagerTest, ServerCancelBySwitch) {
  // Neither caller nor callee, so an ordinary cancel from it would be refused with 481. The
  // server's reason is what lets it through with the switch off.
  const Party kRelay{"relay", "example.org", "", "relay-1", ""};
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    TearDown();
    SetUp();
    Endpoint& alice = AddEndpoint(kAlice);
    Endpoint& bob = AddEndpoint(kBobA);
    bob.config->UpdateGrayConfig("p2p_server_cancel", on);
    ScriptedPeer& relay = AddPeer(kRelay);
    Sdk([&] { alice.manager->MakeCall("c1", kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr); });
    ASSERT_TRUE(alice.observer->Wait("ring", "c1"));
    // The same message is sent in both rows; only bob's switch decides whether it is answered.
    relay.Send(ScriptRequest(kMethodCancel, "c1", 7, kRelay, kBobA, {{"extra", "by server"}},
                             R"({"ttl":8000})", kReasonServerCancel));
    auto hangup = bob.observer->Wait("hangup", "c1");
    ASSERT_TRUE(hangup);
    EXPECT_EQ(hangup->code, kReasonServerCancel);
    EXPECT_EQ(hangup->text, "by server");
    EXPECT_EQ(hangup->party, kRelay);
    EXPECT_EQ(bob.dialogs(), 0u);
    if (on) {
      SleepSdk(200);
      ASSERT_TRUE(router_->WaitIdle());
      // With the switch on, bob sends neither answer. Alice hears nothing of the cancel from him
      // and stays in kRinging.
      EXPECT_TRUE(Sent("bob-a", Named("c1", "cancel_rsp_200")).empty());
      EXPECT_TRUE(Sent("bob-a", Named("c1", "invite_rsp_487")).empty());
      EXPECT_EQ(alice.StateOf("c1"), State::kRinging);
    } else {
      EXPECT_TRUE(relay.Wait(Named("c1", "cancel_rsp_200")));
      EXPECT_TRUE(WaitSent("bob-a", Named("c1", "invite_rsp_487")));
      // With the switch off, the 487 carries the server's reason to alice, and her call ends as
      // well.
      auto caller = alice.observer->Wait("hangup", "c1");
      ASSERT_TRUE(caller);
      EXPECT_EQ(caller->code, kReasonServerCancel);
    }
  }
}

// ---------------------------------------------------------------------------
// Bounds and leaks

TEST_F(DialogManagerTest, AtMostSixteenIncomingCallsRing) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
  Endpoint& bob = AddEndpoint(kBobA);
  ScriptedPeer& zed = AddPeer(kZed);
  const int kLimit = static_cast<int>(DialogManager::kMaxPendingIncomingCalls);
  // Sends one INVITE more than the limit. Waiting for each of the earlier calls to come in makes
  // sure that the last one meets a full set.
  for (int i = 0; i <= kLimit; ++i) {
    zed.Send(ScriptRequest(kMethodInvite, "b" + std::to_string(i), 1, kZed, kBobA));
    if (i < kLimit) {
      ASSERT_TRUE(bob.observer->Wait("incoming", "b" + std::to_string(i)));
    }
  }
  const std::string over = "b" + std::to_string(kLimit);
  auto busy = zed.Wait(Named(over, "invite_rsp_486"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->reason_code, 0);
  EXPECT_EQ(bob.observer->Count("incoming", over), 0u);
  // The refused call has left no dialog, so the count stays at the limit and not one above it.
  EXPECT_EQ(bob.dialogs(), DialogManager::kMaxPendingIncomingCalls);
  EXPECT_TRUE(log.Contains("Too many incoming calls"));
  // One established: room for one more.
  Sdk([&] { bob.manager->AcceptCall("b0", "answer", {}, nullptr, nullptr); });
  zed.Send(ScriptRequest(kMethodInvite, "next", 1, kZed, kBobA));
  // Only calls that are not yet established count, so answering b0 frees a place although its
  // dialog still exists.
  ASSERT_TRUE(bob.observer->Wait("incoming", "next"));
  EXPECT_TRUE(zed.Wait(Named("next", "invite_rsp_180")));
}

// An INVITE the transaction layer refuses leaves no dialog behind.
TEST_F(DialogManagerTest, ARefusedInviteReleasesItsDialog) {
  Endpoint& alice = AddEndpoint(kAlice);
  Endpoint& bob = AddEndpoint(kBobA);
  EstablishCall(alice, bob, "c1");
  Sdk([&] { bob.manager->Hangup("c1", 0, "", false, nullptr, nullptr); });
  ASSERT_TRUE(alice.observer->Wait("hangup", "c1"));
  // With this report the first call's dialog is gone, so a refusal below cannot come from the
  // check for an existing call.
  ASSERT_TRUE(alice.observer->Wait("terminated"));
  // The first call's INVITE transaction still holds c1's key.
  Outcomes outcomes;
  Sdk([&] {
    alice.manager->MakeCall("c1", kBobUser, "audio", "", "offer", "", {}, outcomes.Ok("make"),
                            outcomes.Err("make"));
  });
  // Code 9 comes from the transaction. A dialog still in place would have given 7, "Call already
  // exists".
  EXPECT_EQ(outcomes.Wait("make"), "make fail 9 Incorrect transaction state");
  EXPECT_EQ(alice.dialogs(), 0u);
  // The second report belongs to the refused attempt: its dialog was made before the INVITE was
  // turned down and had to be released again.
  EXPECT_TRUE(alice.observer->Wait("terminated", "", 2));
  // Another call id goes through.
  Sdk([&] {
    alice.manager->MakeCall("c2", kBobUser, "audio", "", "offer", "", {}, outcomes.Ok("make2"),
                            outcomes.Err("make2"));
  });
  EXPECT_EQ(outcomes.Wait("make2"), "make2 ok");
  EXPECT_TRUE(alice.observer->Wait("ring", "c2"));
}

// An answer the transaction layer refuses (here: an INVITE that reached the
// dialogs without a server transaction) leaves no established dialog.
TEST_F(DialogManagerTest, ARefusedAnswerReleasesItsDialog) {
  Endpoint& bob = AddEndpoint(kBobA);
  auto invite = std::make_shared<SignalingMessage>(ScriptRequest(kMethodInvite, "c1", 1, kZed, kBobA));
  // Enters above the transaction layer, so the call rings at bob although there is no transaction
  // that could carry his answer.
  Sdk([&] { bob.manager->OnReceiveSignaling(invite); });
  ASSERT_TRUE(bob.observer->Wait("incoming", "c1"));
  Outcomes outcomes;
  // The refusal arrives through the callback, after AcceptCall has been made, so the dialog has to
  // be taken back at that point.
  Sdk([&] { bob.manager->AcceptCall("c1", "answer", {}, outcomes.Ok("accept"), outcomes.Err("accept")); });
  EXPECT_EQ(outcomes.Wait("accept"), "accept fail 9 Incorrect transaction state");
  EXPECT_EQ(bob.dialogs(), 0u);
  EXPECT_TRUE(bob.observer->Wait("terminated"));
  // No keepalive for a call nobody answered.
  SleepSdk(48000 + 1000);
  EXPECT_TRUE(Sent("bob-a", Named("c1", "keepalive_req")).empty());
}

// ---------------------------------------------------------------------------
// Timers

// An unanswered call ends on both sides when its INVITE reaches timer B.
TEST_F(DialogManagerTest, RingingEndsAtTimerBOnBothSides) {
  struct Case {
    const char* name;
    bool scripted_callee;  // else a scripted caller
  };
  // 24000 ms, the value TimersJson(4) writes for timer B. Both have to change together.
  const int32_t kTimerB = 96000 / 4;
  // The other side is scripted in each row because a second manager has a timer B of its own, and
  // its cancel or 486 could end the call first.
  for (const Case& c : {Case{"caller side", true}, Case{"callee side", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Endpoint& real = AddEndpoint(c.scripted_callee ? kAlice : kBobA, "", TimersJson(4));
    ScriptedPeer& peer = AddPeer(c.scripted_callee ? kZed : kAlice);
    int64_t start = 0;
    if (c.scripted_callee) {
      Sdk([&] {
        // Read on the SDK thread right before the call is made. In the other row it is read before
        // the INVITE is sent, so in both the measured time cannot come out shorter than the timer.
        start = SdkThread::NowMs();
        real.manager->MakeCall("c1", Party{"zed", "example.org"}, "audio", "", "offer", "", {}, nullptr,
                               nullptr);
      });
      auto invite = peer.Wait(Named("c1", "invite_req"));
      ASSERT_TRUE(invite);
      peer.Send(ScriptResponse(*invite, 180, kZed));
      ASSERT_TRUE(real.observer->Wait("ring", "c1"));
    } else {
      start = SdkThread::NowMs();
      peer.Send(ScriptRequest(kMethodInvite, "c1", 1, kAlice, kBobA));
      ASSERT_TRUE(real.observer->Wait("incoming", "c1"));
    }
    // In real time this allows 24000 / 20 + 5000 = 6200 ms.
    auto hangup = real.observer->Wait("hangup", "c1", 1, kTimerB / kClockFactor + kWaitMs);
    ASSERT_TRUE(hangup);
    EXPECT_EQ(hangup->code, kReasonDialogExpired);
    EXPECT_EQ(hangup->text, "Invite timeout");
    // On the caller's side the peer is still the user as called, without a device: ringing does
    // not replace it, only a final answer does.
    EXPECT_EQ(hangup->party, c.scripted_callee ? Party({"zed", "example.org"}) : kAlice);
    EXPECT_GE(hangup->at_ms - start, kTimerB);
    EXPECT_LE(hangup->at_ms - start, kTimerB + kLateMs);
    EXPECT_EQ(real.dialogs(), 0u);
    // What goes out depends on the role: the caller cancels its INVITE, the callee answers it with
    // 486. Both give the expiry as the reason.
    auto sent = peer.Wait(Named("c1", c.scripted_callee ? "cancel_req" : "invite_rsp_486"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->reason_code, kReasonDialogExpired);
    // The hang-up ttl of 20000 divided by 4.
    EXPECT_EQ(sent->route, R"({"ttl":5000})");
    // Too late to answer: refused, and nothing sent.
    if (!c.scripted_callee) {
      Outcomes outcomes;
      const size_t before = Sent("bob-a", [](const SignalingMessage&) { return true; }).size();
      Sdk([&] { real.manager->AcceptCall("c1", "answer", {}, outcomes.Ok("late"), outcomes.Err("late")); });
      EXPECT_EQ(outcomes.Wait("late"), "late fail 7 Incorrect call state or call not exists");
      SleepSdk(500);
      for (const auto& record : Sent("bob-a", [](const SignalingMessage&) { return true; })) {
        EXPECT_NE(SignalingMessageName(record.message), "invite_rsp_200");
      }
      EXPECT_GE(Sent("bob-a", [](const SignalingMessage&) { return true; }).size(), before);
    }
  }
}

// Two real managers: whichever side's timer B (or the caller's cancel)
// comes first, neither rings past timer B.
TEST_F(DialogManagerTest, AnUnansweredCallBetweenTwoManagersEndsAtTimerB) {
  const int32_t kTimerB = 96000 / 4;
  Endpoint& alice = AddEndpoint(kAlice, "", TimersJson(4));
  Endpoint& bob = AddEndpoint(kBobA, "", TimersJson(4));
  int64_t start = 0;
  Sdk([&] {
    start = SdkThread::NowMs();
    alice.manager->MakeCall("c1", kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr);
  });
  ASSERT_TRUE(alice.observer->Wait("ring", "c1"));
  for (Endpoint* side : {&alice, &bob}) {
    auto hangup = side->observer->Wait("hangup", "c1", 1, kTimerB / kClockFactor + kWaitMs);
    ASSERT_TRUE(hangup) << side->party.did;
    // The reason is the same whichever side is first, because the cancel or the 486 that ends the
    // other side carries it along.
    EXPECT_EQ(hangup->code, kReasonDialogExpired);
    EXPECT_GE(hangup->at_ms - start, kTimerB);
    EXPECT_LE(hangup->at_ms - start, kTimerB + kLateMs);
    EXPECT_EQ(side->dialogs(), 0u);
  }
}

// An established call whose peer stops answering expires between timer_n
// and timer_n + 500 ms after the last reset; keepalives go every timer_m.
TEST_F(DialogManagerTest, KeepaliveAndExpiry) {
  // timer_m 11 s (no other timer has that value), timer_n 36 s.
  const int32_t kTimerM = 11000;
  // 36000 ms, the same division that TimersJson(4) makes.
  const int32_t kTimerN = 144000 / 4;
  // The generated section already has 12000 for timer M; the 11000 given here comes behind it and
  // must win. The count of requested delays below depends on a value that no other timer uses.
  const std::string timers = TimersJson(4, R"("timer_m_ms":11000)");
  Endpoint& alice = AddEndpoint(kAlice, "", timers);
  Endpoint& bob = AddEndpoint(kBobA, "", timers);
  EstablishCall(alice, bob, "c1");
  // Keepalives both ways hold the call past timer_n.
  SleepSdk(kTimerN + kTimerM);
  // 47 seconds have passed, more than timer N, so without resets from the peer's keepalives the
  // call would have expired by now.
  EXPECT_EQ(alice.StateOf("c1"), State::kEstablished);
  EXPECT_EQ(bob.StateOf("c1"), State::kEstablished);
  for (const char* did : {"alice-1", "bob-a"}) {
    SCOPED_TRACE(did);
    std::vector<int64_t> times;
    std::set<int32_t> cseqs;
    for (const auto& record : Sent(did, Named("c1", "keepalive_req"))) {
      // Keeps the first sending of each number, because the distance between a keepalive and its
      // own repeat says nothing about timer M.
      if (cseqs.insert(record.message.cseq).second)
        times.push_back(record.sent_at_ms);
    }
    // In 47 seconds an 11-second timer fires at about 11, 22, 33 and 44, so three leaves room for
    // lateness.
    ASSERT_GE(times.size(), 3u);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], kTimerM - kLateMs);
      EXPECT_LE(times[i] - times[i - 1], kTimerM + kLateMs);
    }
    EXPECT_TRUE(
        WaitSent(did == std::string("alice-1") ? "bob-a" : "alice-1", Named("c1", "keepalive_rsp_200")));
  }
  // The repetition was asked for once per side, at timer_m.
  const auto requests = clock_->requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const RecordingClock::Request& r) { return r.delay_ms == kTimerM; }),
            2);
  // Bob goes silent (his device leaves the router); alice's last reset is
  // her KeepCallAlive below.
  router_->Detach("bob", "bob-a");
  SleepSdk(kTimerM);
  int64_t reset_at = 0;
  // The time is read in the same run as the reset, so both bounds below are measured from the
  // moment the timer starts again.
  Sdk([&] {
    reset_at = SdkThread::NowMs();
    alice.manager->KeepCallAlive("c1");
  });
  auto hangup = alice.observer->Wait("hangup", "c1", 1, (kTimerN + 2000) / kClockFactor + kWaitMs);
  ASSERT_TRUE(hangup);
  EXPECT_EQ(hangup->code, kReasonDialogExpired);
  EXPECT_EQ(hangup->text, "Dialog expired");
  EXPECT_EQ(hangup->party, kBobA);
  EXPECT_GE(hangup->at_ms - reset_at, kTimerN);
  // At most 36000 + 500 for the check, plus the lateness allowed: 39500 ms.
  EXPECT_LE(hangup->at_ms - reset_at, kTimerN + 500 + kLateMs);
  // The check was asked for timer_n + 500 ms at that reset.
  bool asked = false;
  for (const auto& request : clock_->requests()) {
    // Earlier resets asked for the same 36500 ms, so the request is also tied to the moment of
    // this reset.
    asked |=
        request.delay_ms == kTimerN + 500 && request.at_ms >= reset_at && request.at_ms <= reset_at + 100;
  }
  EXPECT_TRUE(asked);
  auto bye = WaitSent("alice-1", Named("c1", "bye_req"));
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->reason_code, kReasonDialogExpired);
  EXPECT_EQ(bye->route, R"({"ttl":5000})");
  EXPECT_EQ(alice.dialogs(), 0u);
  // Bob's side, which hears nothing any more, expires on its own.
  auto bob_hangup = bob.observer->Wait("hangup", "c1", 1, (kTimerN + 2000) / kClockFactor + kWaitMs);
  // He had no reset after leaving the router, and no message can reach him, so this report can
  // only come from his own timer.
  ASSERT_TRUE(bob_hangup);
  EXPECT_EQ(bob_hangup->text, "Dialog expired");
}

TEST_F(DialogManagerTest, AGoneManagerSendsNoMoreKeepalives) {
  const int32_t kTimerM = 48000 / 4;
  Endpoint& alice = AddEndpoint(kAlice, "", TimersJson(4));
  Endpoint& bob = AddEndpoint(kBobA, "", TimersJson(4));
  EstablishCall(alice, bob, "c1");
  SleepSdk(kTimerM + 500);
  // At least one keepalive must have gone out first, or the check after the manager is gone would
  // prove nothing.
  ASSERT_FALSE(Sent("alice-1", Named("c1", "keepalive_req")).empty());
  int64_t gone_at = 0;
  Sdk([&] {
    gone_at = SdkThread::NowMs();
    // Destroyed on the SDK thread while the repeating keepalive is still due, which is the
    // situation this case is about.
    alice.manager.reset();
  });
  SleepSdk(3 * kTimerM);
  for (const auto& record : Sent("alice-1", Named("c1", "keepalive_req")))
    EXPECT_LT(record.sent_at_ms, gone_at + 50);
  EXPECT_FALSE(Sent("bob-a", Named("c1", "keepalive_req")).empty());
}

// ---------------------------------------------------------------------------
// Loss

// 30 % of the messages lost both ways (and 10 % duplicated), seeded: every
// call ends established or with a reason on each side, no report reaches
// the application twice, and nothing rings past timer B.
TEST_F(DialogManagerTest, CallsUnderThirtyPercentLoss) {
  const int32_t kTimerB = 96000 / 4;
  Endpoint& alice = AddEndpoint(kAlice, "", TimersJson(4));
  Endpoint& bob = AddEndpoint(kBobA, "", TimersJson(4));
  // Fixed seeds for the drops and the copies, so the random choices come from the same sequence in
  // each run.
  router_->SetDropRate(0.3, 20240611);
  // And some copies, which must not reach the application either.
  router_->SetDuplicateRate(0.1, 7);
  // Bob answers at once, alice confirms at once, as applications do.
  bob.observer->on_event = [&](const Event& e) {
    if (e.kind != "incoming")
      return;
    // Posted and not called directly: on_event runs inside the manager's own report, before the
    // event is recorded. The call id is copied because the event is gone by the time the task
    // runs, and the manager is checked because it may be gone too.
    SdkThread::Post(RTC_FROM_HERE, [&bob, id = e.call_id] {
      if (bob.manager)
        bob.manager->AcceptCall(id, "answer", {}, nullptr, nullptr);
    });
  };
  alice.observer->on_event = [&](const Event& e) {
    if (e.kind != "accept")
      return;
    SdkThread::Post(RTC_FROM_HERE, [&alice, id = e.call_id] {
      if (alice.manager)
        alice.manager->ConfirmCall(id, nullptr, nullptr);
    });
  };
  constexpr int kCalls = 100;
  // Limits how many calls wait at bob at once. Batches above kMaxPendingIncomingCalls would draw
  // 486 answers that have nothing to do with loss.
  constexpr int kBatch = 10;
  std::map<std::string, int64_t> started;
  for (int first = 0; first < kCalls; first += kBatch) {
    Sdk([&] {
      for (int i = first; i < first + kBatch; ++i) {
        const std::string id = "loss-" + std::to_string(i);
        started[id] = SdkThread::NowMs();
        alice.manager->MakeCall(id, kBobUser, "audio", "", "offer", "", {}, nullptr, nullptr);
      }
    });
    // A call is settled when alice has an answer or a hang-up and bob has hung up or is
    // established. If none of the copies of the INVITE was delivered, bob does not know the call
    // and is not waited for.
    auto settled = [&](const std::string& id) {
      if (alice.observer->Count("accept", id) + alice.observer->Count("hangup", id) == 0)
        return false;
      const auto invites = Sent("alice-1", Named(id, "invite_req"));
      const bool bob_heard =
          std::any_of(invites.begin(), invites.end(), [](const auto& r) { return !r.delivered_to.empty(); });
      const bool bob_done =
          !bob_heard || bob.observer->Count("hangup", id) > 0 || bob.StateOf(id) == State::kEstablished;
      return bob_done;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (int i = first; i < first + kBatch; ++i) {
            if (!settled("loss-" + std::to_string(i)))
              return false;
          }
          return true;
        },
        (kTimerB + 4000) / kClockFactor + kWaitMs))
        << "batch " << first;
  }
  // Gives late copies and repeats time to arrive, so that a second report would be counted below.
  SleepSdk(2000);
  int established = 0;
  for (const auto& [id, at] : started) {
    SCOPED_TRACE(id);
    // One report per key.
    for (const char* kind : {"incoming", "accept", "confirmed", "hangup"}) {
      EXPECT_LE(alice.observer->Count(kind, id), 1u) << kind;
      EXPECT_LE(bob.observer->Count(kind, id), 1u) << kind;
    }
    std::set<std::string> rings;
    // Alice may hear ringing once per device, so a second ring from the same did is the repeat
    // this rules out.
    for (const auto& e : alice.observer->Events("ring", id))
      EXPECT_TRUE(rings.insert(e.party.did).second);
    const bool alice_established = alice.StateOf(id) == State::kEstablished;
    established += alice_established;
    if (!alice_established) {
      // A timeout of 0 gives a single look: the batch has settled, so the hang-up must already be
      // recorded.
      auto hangup = alice.observer->Wait("hangup", id, 1, 0);
      ASSERT_TRUE(hangup);
      EXPECT_NE(hangup->code, 0);
      // No ringing past timer B.
      EXPECT_LE(hangup->at_ms - at, kTimerB + kLateMs);
    }
    for (Endpoint* side : {&alice, &bob}) {
      auto state = side->StateOf(id);
      // A call is either established or gone on each side; a dialog left calling, ringing or
      // terminating would be a leak.
      EXPECT_TRUE(!state || *state == State::kEstablished) << side->party.did;
    }
  }
  // Guards against passing for the wrong reason: if most calls failed, the checks on established
  // ones would hardly be exercised. More than 50 of the 100 must get through.
  EXPECT_GT(established, kCalls / 2);
  int64_t dropped = 0;
  for (const auto& record : Records())
    dropped += record.decision.drop;
  // Makes sure that the loss was really in effect; with no dropped message the case would show
  // nothing about it.
  EXPECT_GT(dropped, 0);
}

}  // namespace
}  // namespace zuv::p2p

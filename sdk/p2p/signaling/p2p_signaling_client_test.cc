/*
 * Drives the signalling client against a recording dialog manager that is installed through
 * SetDialogManagerMaker before the client is created. Operations go in on the test thread; the
 * fake notes name, arguments and thread, and keeps the callbacks, which the tests then fire on the
 * SDK thread to see where the results arrive. The maker and the SDK thread both outlive a single
 * call, so each test sets up what it needs and puts it back in a fixed order. Two tests at the end
 * do without the fixture: one runs over the module's own dialogs, the other goes through the
 * factory.
 */
#include "sdk/p2p/signaling/p2p_signaling_client_impl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/p2p_client_maker.h"

namespace zuv::p2p {
namespace signaling_client_test {
namespace {

// The dialog layer here is a recorder: nothing reaches a transport.
class NullTransport : public SignalingTransport {
 public:
  // The receiver is dropped, so no incoming message can reach a client through this transport.
  void SetReceiver(std::weak_ptr<P2pSignalingReceiver>) override {}
  // Runs neither callback: a send through it has no outcome, and tests using it take their results
  // from the fake manager.
  void Send(const SignalingMessage&, std::function<void()>, std::function<void(int32_t, const std::string&)>) override {}
};

using zuv::base::SdkThread;
using namespace std::chrono_literals;

// Records each call (made on the SDK thread?) and keeps the callbacks.
class FakeDialogManager : public DialogManagerInterface {
 public:
  // The arguments other than callbacks are flattened to text, so comparing one vector checks their
  // values and their order together.
  struct Call {
    std::string operation;
    std::vector<std::string> args;
    bool on_sdk_thread = false;
  };

  // The flag belongs to the creator and must outlive this object, because the destructor writes to
  // it.
  explicit FakeDialogManager(std::atomic<int>* released_on_sdk_thread)
      : released_on_sdk_thread_(released_on_sdk_thread) {}
  // Samples the thread that drops the last reference, which is how a test learns where the client
  // let go of its manager.
  ~FakeDialogManager() override { *released_on_sdk_thread_ = SdkThread::IsCurrent() ? 1 : 0; }

  void MakeCall(const std::string& call_id, const Party& peer, const std::string& call_type,
                const std::string& biz_type, const std::string& sdp,
                const std::string& attachment, const MuteFlags& mute,
                SuccessCallback on_success, FailureCallback on_failure) override {
    // Of the peer only uid and domain are recorded; a change in its other fields would not show in
    // the comparison.
    Record("MakeCall", {call_id, peer.uid, peer.domain, call_type, biz_type, sdp, attachment,
                        Flags(mute)});
    // Each operation with callbacks overwrites those of the one before, so a test has to fire them
    // before it starts the next operation.
    success = std::move(on_success);
    failure = std::move(on_failure);
  }
  void AcceptCall(const std::string& call_id, const std::string& sdp, const MuteFlags& mute,
                  SuccessCallback on_success, FailureCallback on_failure) override {
    Record("AcceptCall", {call_id, sdp, Flags(mute)});
    success = std::move(on_success);
    failure = std::move(on_failure);
  }
  void ConfirmCall(const std::string& call_id, SuccessCallback on_success,
                   FailureCallback on_failure) override {
    Record("ConfirmCall", {call_id});
    success = std::move(on_success);
    failure = std::move(on_failure);
  }
  void UpdateSession(const std::string& call_id, uint8_t action, const std::string& payload,
                     SuccessCallback on_success, FailureCallback on_failure) override {
    // std::to_string promotes the uint8_t to int, so action 1 is recorded as "1" and not as a
    // character.
    Record("UpdateSession", {call_id, std::to_string(action), payload});
    success = std::move(on_success);
    failure = std::move(on_failure);
  }
  void UpdateSessionStatus(const std::string& call_id, const MuteFlags& mute,
                           SuccessCallback on_success, FailureCallback on_failure) override {
    Record("UpdateSessionStatus", {call_id, Flags(mute)});
    success = std::move(on_success);
    failure = std::move(on_failure);
  }
  void SendCustomMessage(const std::string& call_id, const std::string& content_type,
                         const std::string& content, MessageIdCallback on_success,
                         FailureCallback on_failure) override {
    Record("SendCustomMessage", {call_id, content_type, content});
    // This success callback takes a message id and needs its own slot; `success` still holds
    // whatever an earlier operation left there.
    message_success = std::move(on_success);
    failure = std::move(on_failure);
  }
  void RespondCustomMessage(const std::string& message_id, const std::string& content_type,
                            const std::string& content, SuccessCallback on_success,
                            FailureCallback on_failure) override {
    Record("RespondCustomMessage", {message_id, content_type, content});
    success = std::move(on_success);
    failure = std::move(on_failure);
  }
  void Hangup(const std::string& call_id, int32_t reason, const std::string& extra,
              bool release_only, SuccessCallback on_success,
              FailureCallback on_failure) override {
    Record("Hangup", {call_id, std::to_string(reason), extra, release_only ? "1" : "0"});
    success = std::move(on_success);
    failure = std::move(on_failure);
  }
  // Takes no callbacks, so the ones kept from the previous operation stay in place.
  void KeepCallAlive(const std::string& call_id) override { Record("KeepCallAlive", {call_id}); }
  void SetRingAttachment(const std::string& attachment) override {
    Record("SetRingAttachment", {attachment});
  }
  void EnableVideoCall(bool enabled) override { Record("EnableVideoCall", {enabled ? "1" : "0"}); }

  // No lock guards this vector; it relies on being touched by one thread at a time, which is why
  // Calls() copies it over there.
  std::vector<Call> calls;  // SDK thread while the client runs
  SuccessCallback success;
  MessageIdCallback message_success;
  FailureCallback failure;

 private:
  // Audio comes first: audio muted with video on gives "10", the reverse gives "01".
  static std::string Flags(const MuteFlags& m) {
    return std::string(m.audio_muted ? "1" : "0") + (m.video_muted ? "1" : "0");
  }
  void Record(const char* operation, std::vector<std::string> args) {
    calls.push_back({operation, std::move(args), SdkThread::IsCurrent()});
  }
  std::atomic<int>* released_on_sdk_thread_;
};

// Collects what the application callbacks receive and on which thread.
struct Delivery {
  // Guards both vectors, since callbacks add to them on one thread while the test waits on
  // another.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Runs parallel to `events`: entry i is the thread that delivered event i.
  std::vector<std::thread::id> threads;

  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  // Gives up after 5 s and returns false, so a lost callback fails the test instead of hanging it.
  // The mutex is free again on return, so a caller that reads `events` must lock it once more.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return events.size() >= count; });
  }
};

// Holds one client and its fake manager for each test, together with everything the maker was
// handed. The maker captures the fixture, so it may not stay installed after TearDown.
class P2pSignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order counts: the SDK thread must run before Invoke can learn its id, and the maker must
    // be installed before Create asks for a manager.
    SdkThread::Init();
    SdkThread::Invoke(RTC_FROM_HERE, [this] { sdk_thread_id_ = std::this_thread::get_id(); });
    SetDialogManagerMaker([this](const Party& local, std::shared_ptr<SignalingTransport> transport,
                                 std::weak_ptr<DialogManagerObserver> observer,
                                 std::weak_ptr<P2pStatistics> statistics,
                                 std::shared_ptr<vela::media::MvxConfig> config) {
      made_on_sdk_thread_ = SdkThread::IsCurrent();
      made_for_ = local;
      made_with_transport_ = transport;
      // Locking the weak pointer leaves the fixture with a strong reference, which a test must
      // drop before it can watch the observer expire.
      made_with_observer_ = observer.lock();
      made_with_config_ = config;
      auto manager = std::make_shared<FakeDialogManager>(&released_on_sdk_thread_);
      // A plain pointer without ownership: the manager lives only as long as the client's side
      // holds it, so this dangles once client_ is released.
      manager_ = manager.get();
      return manager;
    });
    client_ = P2pSignalingClientImpl::Create(identity_, transport_, observer_, config_);
    // A fatal failure here skips the test body, which uses client_ and manager_ unchecked;
    // TearDown still runs.
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // The client goes first, while the SDK thread can still release the manager and
    // released_on_sdk_thread_ is alive. That flag is declared after client_, so it would be
    // destroyed before it if the members were left to clean up by themselves.
    client_ = nullptr;
    SetDialogManagerMaker(nullptr);
    SdkThread::Uninit();
  }
  // The lambda fills a local by reference, so this depends on Invoke returning only after it has
  // run. The tests also count on operations called earlier being recorded by then.
  std::vector<FakeDialogManager::Call> Calls() {
    std::vector<FakeDialogManager::Call> calls;
    SdkThread::Invoke(RTC_FROM_HERE, [&] { calls = manager_->calls; });
    return calls;
  }
  // Runs |f| on the SDK thread, as the dialog manager would report.
  void Report(rtc::FunctionView<void()> f) { SdkThread::Invoke(RTC_FROM_HERE, f); }
  // The cast holds because SetUp makes the client with P2pSignalingClientImpl::Create; the tests
  // use it to read mute_flags().
  P2pSignalingClientImpl* impl() { return static_cast<P2pSignalingClientImpl*>(client_.get()); }

  // All five fields are filled, so comparing with made_for_ would reveal a field lost on the way
  // to the maker.
  Party identity_{"alice", "example.org", "Alice", "device-1", "vela/1"};
  std::shared_ptr<SignalingTransport> transport_ = std::make_shared<NullTransport>();
  std::shared_ptr<P2pSignalingObserver> observer_ = std::make_shared<P2pSignalingObserver>();
  std::shared_ptr<vela::media::MvxConfig> config_ = std::make_shared<vela::media::MvxConfig>();
  std::shared_ptr<P2pSignalingClient> client_;
  FakeDialogManager* manager_ = nullptr;
  // -1 while no manager has been destroyed, 1 if it ended on the SDK thread, 0 if it ended on
  // another.
  std::atomic<int> released_on_sdk_thread_{-1};
  bool made_on_sdk_thread_ = false;
  Party made_for_;
  std::shared_ptr<SignalingTransport> made_with_transport_;
  std::shared_ptr<DialogManagerObserver> made_with_observer_;
  std::shared_ptr<vela::media::MvxConfig> made_with_config_;
  std::thread::id sdk_thread_id_;
};

// SetUp has already created the client, so this only checks what the maker saw.
TEST_F(P2pSignalingClientTest, CreateBuildsTheDialogManagerOnTheSdkThread) {
  EXPECT_TRUE(made_on_sdk_thread_);
  EXPECT_EQ(made_for_, identity_);
  EXPECT_EQ(made_with_transport_, transport_);
  EXPECT_EQ(made_with_observer_, observer_);
  EXPECT_EQ(made_with_config_, config_);
  // No operation has set any flags yet, so both start as not muted.
  EXPECT_EQ(impl()->mute_flags(), (MuteFlags{false, false}));
}

TEST_F(P2pSignalingClientTest, OperationsReachTheDialogManagerOnTheSdkThread) {
  // The client takes the flags before the attachment, the dialog manager after it. Audio muted and
  // video on must come out as "10" in last place, behind "ring".
  client_->MakeCall("c1", Party{"bob", "example.org"}, "audio", "biz", "offer-sdp", true, false,
                    "ring", nullptr, nullptr);
  // The flags are the reverse of MakeCall's and give "01", so swapped audio and video would show
  // in one of the two.
  client_->AcceptCall("c2", "answer-sdp", false, true, nullptr, nullptr);
  client_->ConfirmCall("c3", nullptr, nullptr);
  client_->UpdateSession("c4", 1, "candidates", nullptr, nullptr);
  client_->SendCustomMessage("c5", "text/plain", "hi", nullptr, nullptr);
  client_->RespondCustomMessage("m1", "text/plain", "ok", nullptr, nullptr);
  client_->Hangup("c6", 3, "busy", true, nullptr, nullptr);
  client_->KeepCallAlive("c7");
  client_->SetRingAttachment("tune");
  // These flags differ from the initial pair and from AcceptCall's, so a missed update cannot pass
  // the check of the stored flags at the end.
  client_->UpdateSessionStatus("c8", true, false, nullptr, nullptr);
  client_->EnableVideoCall(true);

  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"MakeCall", {"c1", "bob", "example.org", "audio", "biz", "offer-sdp", "ring", "10"}},
      {"AcceptCall", {"c2", "answer-sdp", "01"}},
      {"ConfirmCall", {"c3"}},
      {"UpdateSession", {"c4", "1", "candidates"}},
      {"SendCustomMessage", {"c5", "text/plain", "hi"}},
      {"RespondCustomMessage", {"m1", "text/plain", "ok"}},
      {"Hangup", {"c6", "3", "busy", "1"}},
      {"KeepCallAlive", {"c7"}},
      {"SetRingAttachment", {"tune"}},
      {"UpdateSessionStatus", {"c8", "10"}},
      {"EnableVideoCall", {"1"}},
  };
  const auto calls = Calls();
  // Fatal, because the loop uses one index for both vectors.
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, expected[i].first);
    EXPECT_EQ(calls[i].args, expected[i].second) << calls[i].operation;
    EXPECT_TRUE(calls[i].on_sdk_thread) << calls[i].operation;
  }
  // The last status update set the stored flags.
  EXPECT_EQ(impl()->mute_flags(), (MuteFlags{true, false}));
}

TEST_F(P2pSignalingClientTest, ResultsArriveOnTheApplicationQueueWithTheirArguments) {
  // The callbacks capture this local by reference, so the test has to see all three events before
  // it returns.
  Delivery delivery;
  client_->SendCustomMessage(
      "c1", "text/plain", "hello",
      [&](const std::string& id) { delivery.Add("message-id:" + id); },
      [&](int32_t code, const std::string& message) {
        delivery.Add("failure:" + std::to_string(code) + ":" + message);
      });
  Report([&] {
    // Both outcomes of one operation are fired to check both paths. The std::string temporaries
    // made here end with each call, so the expected texts also check that a later delivery does
    // not depend on them.
    manager_->message_success("msg-42");
    manager_->failure(9, "Incorrect transaction state");
  });
  // Replaces the kept callbacks, so the two above had to be fired first.
  client_->MakeCall("c2", Party{"bob", "example.org"}, "video", "", "sdp", false, false, "",
                    [&] { delivery.Add("made"); }, nullptr);
  Report([&] { manager_->success(); });
  ASSERT_TRUE(delivery.WaitFor(3));
  std::lock_guard<std::mutex> lock(delivery.mutex);
  // The order is checked as well: reports made one after another on the SDK thread must arrive in
  // that sequence.
  EXPECT_EQ(delivery.events,
            (std::vector<std::string>{"message-id:msg-42", "failure:9:Incorrect transaction state",
                                      "made"}));
  // Neither the test thread nor the SDK thread may run application callbacks, so both ids are
  // ruled out.
  for (const auto& id : delivery.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(id, sdk_thread_id_);
  }
}

TEST_F(P2pSignalingClientTest, EmptyCallbacksStillReachTheDialogManagerAndPostNothing) {
  vela::base::CapturingLogSink log;
  // With a stricter threshold the absence checks below could pass merely because the lines were
  // filtered out.
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  client_->ConfirmCall("c1", nullptr, nullptr);
  // The round trip through Calls() makes sure the operation has arrived before the kept callbacks
  // are looked at.
  ASSERT_EQ(Calls().size(), 1u);
  Report([&] {
    // The manager gets callable functions even when the application passed null. A failed ASSERT
    // leaves only this lambda, which is enough to keep an empty std::function from being called
    // and throwing.
    ASSERT_TRUE(manager_->success);
    ASSERT_TRUE(manager_->failure);
    manager_->success();
    manager_->failure(1, "x");
  });
  // A marker posted behind anything the reports might have posted.
  Delivery delivery;
  SdkThread::Post2App("marker", [&] { delivery.Add("marker"); });
  ASSERT_TRUE(delivery.WaitFor(1));
  EXPECT_FALSE(log.Contains("ConfirmCall->OnSuccess"));
  EXPECT_FALSE(log.Contains("ConfirmCall->OnFailure"));
}

TEST_F(P2pSignalingClientTest, DestroyingFromTheApplicationReleasesOnTheSdkThread) {
  std::weak_ptr<P2pSignalingObserver> observer = observer_;
  // Both references held by the fixture must go, or the observer could not expire whatever the
  // client does.
  observer_ = nullptr;
  made_with_observer_ = nullptr;
  client_ = nullptr;
  // Read without any wait, so the release must be complete by the time the reset above returns.
  EXPECT_EQ(released_on_sdk_thread_.load(), 1);
  EXPECT_TRUE(observer.expired());
}

TEST_F(P2pSignalingClientTest, WithTheSdkThreadStoppedNothingIsCalled) {
  // Taken before the thread stops, because Calls() needs it to run.
  const size_t before = Calls().size();
  SdkThread::Uninit();
  bool called = false;
  client_->MakeCall("c1", Party{"bob", "example.org"}, "audio", "", "sdp", true, true, "",
                    [&] { called = true; }, nullptr);
  client_->KeepCallAlive("c1");
  // The client is still held, so manager_ is still valid.
  EXPECT_EQ(manager_->calls.size(), before);  // the SDK thread is gone: read here
  EXPECT_FALSE(called);
  // Creation has to fail too, since the dialog manager is made on the SDK thread.
  EXPECT_FALSE(P2pSignalingClientImpl::Create(identity_, transport_, observer_, config_));
  client_ = nullptr;
  // 0 and not -1: the manager is still destroyed, on the thread that dropped the client.
  EXPECT_EQ(released_on_sdk_thread_.load(), 0);
  SdkThread::Init();  // for TearDown
}

// Keeps what the transaction layer hands it.
class RecordingTransport : public SignalingTransport {
 public:
  // The receiver is not kept, so no answer ever comes back to the call.
  void SetReceiver(std::weak_ptr<P2pSignalingReceiver>) override {}
  void Send(const SignalingMessage& message, std::function<void()> on_success,
            std::function<void(int32_t, const std::string&)>) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(message);
    }
    // Runs after the block above has released the mutex. std::mutex is not recursive, so a
    // callback leading to another Send on this thread would otherwise lock it twice.
    on_success();
  }
  // Polls up to 500 times at 10 ms, about 5 s in all, and leaves *first untouched when it returns
  // false.
  bool WaitForFirst(SignalingMessage* first) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!sent.empty()) {
          *first = sent.front();
          return true;
        }
      }
      // Sleeps with the mutex released, so that Send can get in between two looks.
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::mutex mutex;
  std::vector<SignalingMessage> sent;
};

// Without an installed maker the client runs over the call dialogs of the
// module; an identity or a transport they refuse gives no client.
TEST(P2pSignalingClientCreateTest, WithoutAMakerTheCallDialogsAreUsed) {
  SdkThread::Init();
  SetDialogManagerMaker(nullptr);
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kError);
  auto transport = std::make_shared<RecordingTransport>();
  auto observer = std::make_shared<P2pSignalingObserver>();
  auto config = std::make_shared<vela::media::MvxConfig>();
  // The transport is valid here and the identity stops at the domain. The next Create has a did
  // but a null transport, so the two refusals are tested apart.
  EXPECT_FALSE(P2pSignalingClientImpl::Create(Party{"alice", "example.org"}, transport, observer, config));
  EXPECT_TRUE(log.Contains("P2pSignalingClientImpl::Create: no dialog manager"));
  EXPECT_FALSE(P2pSignalingClientImpl::Create(Party{"alice", "example.org", "", "d1"}, nullptr, observer,
                                              config));

  const Party alice{"alice", "example.org", "Alice", "d1", "vela/1"};
  auto client = P2pSignalingClientImpl::Create(alice, transport, observer, config);
  ASSERT_TRUE(client);
  Delivery delivery;
  client->MakeCall("c1", Party{"bob", "example.org"}, "audio", "", "offer-sdp", false, false, "",
                   [&] { delivery.Add("made"); },
                   [&](int32_t code, const std::string& text) { delivery.Add(std::to_string(code) + text); });
  // No response can come back through this transport, so "made" cannot depend on an answer from
  // the peer.
  ASSERT_TRUE(delivery.WaitFor(1));
  {
    std::lock_guard<std::mutex> lock(delivery.mutex);
    EXPECT_EQ(delivery.events, (std::vector<std::string>{"made"}));
  }
  SignalingMessage invite;
  ASSERT_TRUE(transport->WaitForFirst(&invite));
  EXPECT_EQ(SignalingMessageName(invite), "invite_req");
  EXPECT_EQ(invite.call_id, "c1");
  EXPECT_EQ(invite.from, alice);
  EXPECT_EQ(GetSignalingHeader(invite.headers, kHeaderSdp), "offer-sdp");
  // Released by hand while the SDK thread still runs. Left to the end of the scope, the client
  // would also outlive `delivery`, which its callbacks refer to.
  client = nullptr;
  SdkThread::Uninit();
}

TEST(P2pSignalingClientCreateTest, FactoryHandsOutClientsOnlyWhileInitialised) {
  zuv::base::ZuvFactory::EnableMultiInst(true);
  auto factory = zuv::base::ZuvFactory::Create();
  std::shared_ptr<vela::media::MvxConfig> seen_config;
  SetDialogManagerMaker([&](const Party&, std::shared_ptr<SignalingTransport>,
                            std::weak_ptr<DialogManagerObserver>, std::weak_ptr<P2pStatistics>,
                            std::shared_ptr<vela::media::MvxConfig> config) {
    seen_config = config;
    // Static because the manager's destructor writes to it long after this lambda has returned.
    static std::atomic<int> released{0};
    return std::make_shared<FakeDialogManager>(&released);
  });
  auto observer = std::make_shared<P2pSignalingObserver>();
  // The maker is already installed, so the missing init is what gives no client here.
  EXPECT_FALSE(MakeP2pSignalingClient(*factory, Party{"a", "b"}, nullptr, observer));
  ASSERT_EQ(factory->init(zuv::base::InitOptions{5, false}), 0);
  auto client = MakeP2pSignalingClient(*factory, Party{"a", "b"}, nullptr, observer);
  EXPECT_TRUE(client);
  // Compares pointers: the maker must receive the factory's own configuration object, not an equal
  // copy.
  EXPECT_EQ(seen_config, factory->mvx_config());
  client = nullptr;
  ASSERT_EQ(factory->Uninit(), 0);
  EXPECT_FALSE(MakeP2pSignalingClient(*factory, Party{"a", "b"}, nullptr, observer));
  // The maker captures a local of this test by reference, so it must not stay installed after the
  // return.
  SetDialogManagerMaker(nullptr);
  zuv::base::ZuvFactory::EnableMultiInst(false);
}

}  // namespace
}  // namespace signaling_client_test
}  // namespace zuv::p2p

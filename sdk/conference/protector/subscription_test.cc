#include "sdk/conference/protector/subscription.h"

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conference/protector/observer_proxy_test_util.h"

namespace zuv::conference {
namespace {

using test::CallbackProbe;
using test::EventLog;
using test::FakeObjectClient;
using test::FlushAppQueue;
using test::FlushSdkThread;
using test::OnSdkThread;

class RecordingSubscriptionObserver : public ConferenceSubscriptionObserver {
 public:
  RecordingSubscriptionObserver(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnEnded() override { log_->Add(name_ + ":ended"); }
  void OnMute(TrackKind kind) override { log_->Add(name_ + ":mute " + std::to_string(static_cast<int>(kind))); }
  void OnUnmute(TrackKind kind) override {
    log_->Add(name_ + ":unmute " + std::to_string(static_cast<int>(kind)));
  }

 private:
  EventLog* log_;
  std::string name_;
};

class SubscriptionTest : public test::SdkRuntimeTest {
 protected:
  void SetUp() override {
    test::SdkRuntimeTest::SetUp();
    client_ = std::make_shared<FakeObjectClient>();
  }
  void TearDown() override {
    subscription_.reset();
    test::SdkRuntimeTest::TearDown();
  }
  void Make(bool async) {
    client_->allow_any_thread_unsubscribe = async;
    subscription_ = OnSdkThread(
        [&] { return ConferenceSubscriptionImpl::Create(client_, "sub-1", "remote-1", async); });
    ASSERT_TRUE(subscription_);
    client_->log.Clear();
  }
  std::vector<std::string> ClientCalls() const {
    std::vector<std::string> calls;
    for (const std::string& c : client_->calls())
      if (c.find("StreamObserver") == std::string::npos) calls.push_back(c);
    return calls;
  }

  std::shared_ptr<FakeObjectClient> client_;
  std::shared_ptr<ConferenceSubscriptionImpl> subscription_;
  EventLog app_;
};

TEST_F(SubscriptionTest, CreateRegistersWithTheClientOrYieldsNothingWithoutOne) {
  Make(false);
  EXPECT_EQ(client_->stream_observers().size(), 1u);
  EXPECT_EQ(subscription_->SessionId(), "sub-1");
  EXPECT_FALSE(subscription_->IsEnded());
  std::weak_ptr<ConferenceObjectClient> gone;
  {
    auto temporary = std::make_shared<FakeObjectClient>();
    gone = temporary;
  }
  auto none = OnSdkThread([&] { return ConferenceSubscriptionImpl::Create(gone, "s", "r", false); });
  EXPECT_EQ(none, nullptr);
}

using SubscriptionOperation = std::function<void(ConferenceSubscription&, CallbackProbe&)>;

struct SubscriptionOp {
  const char* name;
  SubscriptionOperation call;
  const char* client_call;
};

std::vector<SubscriptionOp> SubscriptionOps() {
  return {
      {"Mute", [](ConferenceSubscription& s, CallbackProbe& c) { s.Mute(TrackKind::kAudio, c.success(), c.failure()); },
       "Mute sub-1 1 options:0"},
      {"Unmute with options",
       [](ConferenceSubscription& s, CallbackProbe& c) {
         s.Unmute(TrackKind::kVideo, c.success(), c.failure(), SignalingRequestOptions{{5}, 1});
       },
       "Unmute sub-1 2 options:1"},
      {"ApplyOptions",
       [](ConferenceSubscription& s, CallbackProbe& c) {
         SubscriptionUpdateOptions options;
         options.width = 640;
         options.height = 360;
         s.ApplyOptions(options, c.success(), c.failure());
       },
       "UpdateSubscription sub-1 remote-1 640x360"},
  };
}

TEST_F(SubscriptionTest, ForwardedOperationsFailWithSessionEndedWhenEndedOrOrphaned) {
  for (const char* state : {"active", "stopped", "client gone"}) {
    SCOPED_TRACE(state);
    Make(false);
    if (std::string(state) == "stopped") subscription_->Stop(nullptr, nullptr);
    if (std::string(state) == "client gone") client_.reset();
    for (const SubscriptionOp& op : SubscriptionOps()) {
      app_.Clear();
      if (client_) client_->log.Clear();
      CallbackProbe probe(&app_, op.name);
      std::thread caller([&] { op.call(*subscription_, probe); });
      caller.join();
      FlushAppQueue();
      if (std::string(state) == "active") {
        EXPECT_EQ(ClientCalls(), std::vector<std::string>{op.client_call});
        EXPECT_EQ(app_.entries().back(), std::string(op.name) + ":ok");
      } else {
        if (client_) {
          EXPECT_TRUE(ClientCalls().empty());
        }
        EXPECT_EQ(app_.entries(), std::vector<std::string>{std::string(op.name) + ":fail 3003 Session ended."});
      }
    }
    if (!client_) client_ = std::make_shared<FakeObjectClient>();
  }
}

TEST_F(SubscriptionTest, MuteObserversAreQueuedBeforeTheSuccessCallback) {
  Make(false);
  auto a = std::make_shared<RecordingSubscriptionObserver>(&app_, "a");
  auto b = std::make_shared<RecordingSubscriptionObserver>(&app_, "b");
  subscription_->AddObserver(a);
  subscription_->AddObserver(b);
  CallbackProbe mute(&app_, "Mute");
  CallbackProbe unmute(&app_, "Unmute");
  subscription_->Mute(TrackKind::kVideo, mute.success(), mute.failure());
  subscription_->Unmute(TrackKind::kAudio, unmute.success(), unmute.failure());
  client_->FailNext("Mute", 3001, "Invalid session id or track kind.");
  subscription_->Mute(TrackKind::kVideo, mute.success(), mute.failure());
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{
                                "a:mute 2", "b:mute 2", "Mute:ok", "a:unmute 1", "b:unmute 1", "Unmute:ok",
                                // Client failures reach only the failure callback.
                                "Mute:fail 3001 Invalid session id or track kind."}));
  EXPECT_EQ(client_->sdk_thread_violations(), 0);
}

// A client that keeps the mute answer for later.
class DeferringClient : public FakeObjectClient {
 public:
  void Mute(const std::string& session_id, TrackKind kind, SuccessCallback on_success,
            FailureCallback on_failure, const SignalingRequestOptions& options) override {
    pending = std::move(on_success);
  }
  SuccessCallback pending;
};

TEST_F(SubscriptionTest, MuteAnsweredAfterTheEndReachesOnlyTheApplication) {
  auto client = std::make_shared<DeferringClient>();
  client_ = client;
  Make(false);
  auto a = std::make_shared<RecordingSubscriptionObserver>(&app_, "a");
  subscription_->AddObserver(a);
  CallbackProbe mute(&app_, "Mute");
  subscription_->Mute(TrackKind::kAudio, mute.success(), mute.failure());
  subscription_->Stop(nullptr, nullptr);
  OnSdkThread([&] { client->pending(); });
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{"a:ended", "Mute:ok"}));
}

TEST_F(SubscriptionTest, StopUnsubscribesOnceAndNeverReportsSuccessWithoutTheWork) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    Make(async);
    app_.Clear();
    auto a = std::make_shared<RecordingSubscriptionObserver>(&app_, "a");
    auto b = std::make_shared<RecordingSubscriptionObserver>(&app_, "b");
    subscription_->AddObserver(a);
    subscription_->AddObserver(b);
    CallbackProbe first(&app_, "Stop1");
    CallbackProbe second(&app_, "Stop2");
    subscription_->Stop(first.success(), first.failure());
    EXPECT_TRUE(subscription_->IsEnded());
    subscription_->Stop(second.success(), second.failure());
    FlushSdkThread();
    FlushAppQueue();
    EXPECT_EQ(ClientCalls(), std::vector<std::string>{"UnSubscribe sub-1 callbacks"});
    std::vector<std::string> entries = app_.entries();
    // The client answered the first Stop; the second has nothing to do.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Stop1:ok"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Stop2:fail 3003 Session ended."), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "a:ended"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "b:ended"), 1);
    EXPECT_LT(std::find(entries.begin(), entries.end(), "a:ended"),
              std::find(entries.begin(), entries.end(), "b:ended"));
    subscription_.reset();
    // Ended subscriptions are not unsubscribed again on destruction.
    FlushSdkThread();
    EXPECT_EQ(ClientCalls(), std::vector<std::string>{"UnSubscribe sub-1 callbacks"});
  }
}

TEST_F(SubscriptionTest, StopWithoutClientFailsAndStaysActive) {
  for (bool async : {false, true}) {
    Make(async);
    app_.Clear();
    client_.reset();
    CallbackProbe stop(&app_, "Stop");
    subscription_->Stop(stop.success(), stop.failure());
    FlushSdkThread();
    FlushAppQueue();
    EXPECT_EQ(app_.entries(), std::vector<std::string>{"Stop:fail 3003 Session ended."});
    EXPECT_FALSE(subscription_->IsEnded());
    client_ = std::make_shared<FakeObjectClient>();
  }
}

TEST_F(SubscriptionTest, StreamEventsOfThisStream) {
  Make(false);
  auto a = std::make_shared<RecordingSubscriptionObserver>(&app_, "a");
  auto b = std::make_shared<RecordingSubscriptionObserver>(&app_, "b");
  subscription_->AddObserver(a);
  subscription_->AddObserver(b);
  client_->RaiseMute("sub-1", TrackKind::kAudio, true);  // the session id is not the stream id
  client_->RaiseMute("remote-1", TrackKind::kAudio, false);
  client_->RaiseRemoved("other");
  client_->RaiseRemoved("remote-1");
  client_->RaiseMute("remote-1", TrackKind::kVideo, true);  // ended: ignored
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{"a:unmute 1", "b:unmute 1", "a:ended", "b:ended"}));
  EXPECT_TRUE(subscription_->IsEnded());
  // Stop hands its (wrapped, empty) callbacks on.
  EXPECT_EQ(ClientCalls(), std::vector<std::string>{"UnSubscribe sub-1 callbacks"});
}

TEST_F(SubscriptionTest, ObserverListRules) {
  Make(false);
  auto a = std::make_shared<RecordingSubscriptionObserver>(&app_, "a");
  auto b = std::make_shared<RecordingSubscriptionObserver>(&app_, "b");
  subscription_->AddObserver(a);
  subscription_->AddObserver(a);
  subscription_->AddObserver(b);
  client_->RaiseMute("remote-1", TrackKind::kAudio, true);
  FlushAppQueue();
  subscription_->RemoveObserver(a);
  b.reset();
  client_->RaiseMute("remote-1", TrackKind::kAudio, false);
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{"a:mute 1", "b:mute 1"}));
}

TEST_F(SubscriptionTest, ResultOperationsAndSwitches) {
  Make(false);
  EXPECT_EQ(subscription_->SetStreamVolumeGain(2.0f), 7);
  EXPECT_EQ(subscription_->EnableStreamVadChangedNotifier(true), 8);
  subscription_->SetSwitchNetworkSmartlyEnable(true);
  subscription_->SetNetowrkDualChannelEnable(true);
  subscription_->Stop(nullptr, nullptr);
  // Ended subscriptions still forward these.
  EXPECT_EQ(subscription_->SetStreamVolumeGain(1.0f), 7);
  subscription_->SetSwitchNetworkSmartlyEnable(false);
  EXPECT_EQ(ClientCalls(), (std::vector<std::string>{
                               "SetStreamVolumeGain sub-1 2", "EnableStreamVadChangedNotifier sub-1 1",
                               "SetSwitchNetworkSmartlyEnable sub-1 1", "SetNetowrkDualChannelEnable sub-1 1",
                               "UnSubscribe sub-1 callbacks", "SetStreamVolumeGain sub-1 1",
                               "SetSwitchNetworkSmartlyEnable sub-1 0"}));
  client_.reset();
  EXPECT_EQ(subscription_->SetStreamVolumeGain(1.0f), -1);
  EXPECT_EQ(subscription_->EnableStreamVadChangedNotifier(false), -1);
}

TEST_F(SubscriptionTest, SuperResolutionConfig) {
  Make(false);
  EXPECT_EQ(subscription_->super_resolution_config().isdegrade_, 255);
  subscription_->SetVideoSuperResolutionConfig({true, "sr-model", 1});
  EXPECT_EQ(ClientCalls(), std::vector<std::string>{"SetVideoSuperResolutionConfig sub-1 1 sr-model 1"});
  auto stored = OnSdkThread([&] { return subscription_->super_resolution_config(); });
  EXPECT_TRUE(stored.enable_video_super_resolution_);
  EXPECT_EQ(stored.config_text_, "sr-model");
  client_.reset();
  subscription_->SetVideoSuperResolutionConfig({false, "other", 0});
  stored = OnSdkThread([&] { return subscription_->super_resolution_config(); });
  EXPECT_EQ(stored.config_text_, "sr-model");  // unchanged without a client
}

TEST_F(SubscriptionTest, AsynchronousOperationsReturnBeforeTheClientIsCalled) {
  Make(true);
  // Hold the SDK thread so that the queued work cannot run yet.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  zuv::base::SdkThread::Post(RTC_FROM_HERE, [open] { open.wait(); });
  CallbackProbe apply(&app_, "ApplyOptions");
  {
    SubscriptionUpdateOptions options;
    options.width = 320;
    options.height = 180;
    subscription_->ApplyOptions(options, apply.success(), apply.failure());
  }  // the caller's record is gone before the task runs
  subscription_->SetVideoSuperResolutionConfig({true, "x", 0});
  EXPECT_TRUE(ClientCalls().empty());
  gate->set_value();
  FlushSdkThread();
  FlushAppQueue();
  EXPECT_EQ(ClientCalls(), (std::vector<std::string>{"UpdateSubscription sub-1 remote-1 320x180",
                                                     "SetVideoSuperResolutionConfig sub-1 1 x 0"}));
  EXPECT_EQ(app_.entries(), std::vector<std::string>{"ApplyOptions:ok"});
}

TEST_F(SubscriptionTest, DestructionUnsubscribesWithoutCallbacksAndUnregisters) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    Make(async);
    auto a = std::make_shared<RecordingSubscriptionObserver>(&app_, "a");
    subscription_->AddObserver(a);
    app_.Clear();
    subscription_.reset();
    FlushSdkThread();
    FlushAppQueue();
    EXPECT_EQ(ClientCalls(), std::vector<std::string>{"UnSubscribe sub-1 no-callbacks"});
    EXPECT_EQ(client_->calls().back(), "RemoveStreamObserver expired");
    EXPECT_TRUE(client_->stream_observers().empty());
    EXPECT_TRUE(app_.entries().empty());
  }
  EXPECT_EQ(client_->sdk_thread_violations(), 0);
}

TEST_F(SubscriptionTest, StreamEventsOffTheSdkThreadAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make(false);
  EXPECT_DEATH(subscription_->OnStreamRemoved("remote-1"), "sdk_thread::IsCurrent\\(\\)");
}

}  // namespace
}  // namespace zuv::conference

// Listener callbacks against registration and destruction, with the real
// event dispatcher behind a test engine: a callback may call any slot while
// another thread registers a listener or destroys the engine, and may itself
// register a listener or destroy the engine. None of these may hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper.h"
#include "src/api/engine_wrapper_test_support.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {
namespace {

using ::testing::NiceMock;
using testing::MockEngineCore;
using testing::MockRtmClient;

// Long enough for a thread that is about to wait to be waiting.
constexpr auto kSettle = std::chrono::milliseconds(100);

// Runs `scenario` and fails the whole binary when it does not finish in time:
// a deadlock cannot be unwound.
void WithinDeadline(const char* what, const std::function<void()>& scenario) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread runner([scenario, done] {
    scenario();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    fprintf(stderr, "DEADLOCK: %s did not finish\n", what);
    fflush(stderr);
    _Exit(2);
  }
  runner.join();
}

// The messaging client of the test engine: its listener registration is the
// dispatcher's, which waits for a messaging delivery in progress.
class DispatchingRtmClient : public NiceMock<MockRtmClient> {
 public:
  explicit DispatchingRtmClient(EventDispatcher* dispatcher) : dispatcher_(dispatcher) {
    ON_CALL(*this, SetListener).WillByDefault([this](RtmEventListener* l) { dispatcher_->SetRtmEventListener(l); });
  }

 private:
  EventDispatcher* const dispatcher_;
};

// An engine whose listener registrations and shutdown are those of a real
// event dispatcher, as the engine core's are.
class DispatchingEngine : public NiceMock<MockEngineCore> {
 public:
  DispatchingEngine() : dispatcher_(std::make_unique<EventDispatcher>()), rtm_(dispatcher_.get()) {
    ON_CALL(*this, SetEngineEventListener).WillByDefault([this](RtcEngineEventListener* l) {
      dispatcher_->SetEventListener(l);
      return 0;
    });
    ON_CALL(*this, SetEngineEventListenerExt).WillByDefault([this](RtcEngineEventListenerExt* l) {
      dispatcher_->SetEventListenerExt(l);
      return 0;
    });
    ON_CALL(*this, GetRtmClient).WillByDefault(::testing::Return(&rtm_));
    ON_CALL(*this, Shutdown).WillByDefault([this] {
      ++shutdowns;
      dispatcher_->Stop();
    });
    ON_CALL(*this, ResetSelfHandle).WillByDefault([this] { self.reset(); });
  }

  EventDispatcher& dispatcher() { return *dispatcher_; }

 private:
  std::unique_ptr<EventDispatcher> dispatcher_;
  DispatchingRtmClient rtm_;
};

class CallbackListener : public RtcEngineEventListener, public RtcEngineEventListenerExt, public RtmEventListener {
 public:
  std::function<void()> on_join;
  std::function<void()> on_ext;
  std::function<void()> on_session;
  std::promise<void> entered;

  void OnJoinChannelResult(int, const char*, const char*, int) override { Run(on_join); }
  void OnRemoteUserAudioSubscribeStateChanged(const char*, int) override { Run(on_ext); }
  void OnJoinSessionResult(const String&, int) override { Run(on_session); }

 private:
  void Run(const std::function<void()>& body) {
    const bool has_body = static_cast<bool>(body);
    entered.set_value();  // the test may go on and end: touch nothing after it
    if (has_body) body();
  }
};

class DeadlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    engine_ = std::make_shared<DispatchingEngine>();
    engine_->self = engine_;
    wrapper_ = std::make_unique<RtcEngineWrapper>();
    wrapper_->SetEngine(engine_);
    weak_engine_ = engine_;
    dispatcher_ = &engine_->dispatcher();
    engine_.reset();  // the wrapper and the engine's self reference hold it
  }
  void TearDown() override { RtcEngine::Destroy(wrapper_.get()); }

  void PostJoinResult() { dispatcher_->OnJoinChannelResult(RTC_FROM_HERE, 0, "room", "me", 10); }

  // Members, so they outlive the engine that TearDown destroys.
  CallbackListener first, second, listener;
  std::shared_ptr<DispatchingEngine> engine_;
  std::weak_ptr<DispatchingEngine> weak_engine_;
  EventDispatcher* dispatcher_ = nullptr;
  std::unique_ptr<RtcEngineWrapper> wrapper_;
};

TEST_F(DeadlockTest, CallbackCallsASlotWhileAnotherThreadRegistersAListener) {
  std::atomic<int> slot_result{-2};
  first.on_join = [&] {
    // The registration task is queued behind this callback: the other thread
    // now waits for this thread.
    while (dispatcher_->PendingCount() == 0) std::this_thread::yield();
    slot_result = wrapper_->MuteLocalAudio(true);
  };
  ASSERT_EQ(wrapper_->SetEngineEventListener(&first), 0);
  PostJoinResult();
  first.entered.get_future().wait();
  WithinDeadline("listener registration during a callback", [&] {
    EXPECT_EQ(wrapper_->SetEngineEventListener(&second), 0);
  });
  EXPECT_EQ(slot_result.load(), 0);  // reached the (live) engine
}

TEST_F(DeadlockTest, CallbackCallsASlotWhileAnotherThreadDestroysTheEngine) {
  std::atomic<int> slot_result{-2};
  listener.on_join = [&] {
    // The engine has left the wrapper: the other thread is in the shutdown,
    // which waits for this callback.
    while (wrapper_->HoldsEngine()) std::this_thread::yield();
    slot_result = wrapper_->JoinChannel(RtcEngineAuthInfo(), "bob");
  };
  ASSERT_EQ(wrapper_->SetEngineEventListener(&listener), 0);
  PostJoinResult();
  listener.entered.get_future().wait();
  WithinDeadline("destruction during a callback", [&] { RtcEngine::Destroy(wrapper_.get()); });
  EXPECT_EQ(slot_result.load(), -1);  // the engine was already gone for the callback
  EXPECT_TRUE(weak_engine_.expired());
  EXPECT_TRUE(wrapper_->IsFree());
}

TEST_F(DeadlockTest, CallbackDestroysItsOwnEngine) {
  std::atomic<bool> destroyed{false};
  listener.on_join = [&] {
    RtcEngine::Destroy(wrapper_.get());
    destroyed = true;
  };
  ASSERT_EQ(wrapper_->SetEngineEventListener(&listener), 0);
  WithinDeadline("destruction from a callback", [&] {
    PostJoinResult();
    listener.entered.get_future().wait();
    while (!destroyed) std::this_thread::yield();
    while (!wrapper_->IsFree()) std::this_thread::yield();
  });
  EXPECT_FALSE(wrapper_->IsInCall());
  EXPECT_EQ(wrapper_->SetEngineEventListener(nullptr), -1);
}

TEST_F(DeadlockTest, CallbackRegistersAListenerWhileAnotherThreadCallsSlots) {
  std::atomic<bool> registered{false};
  first.on_join = [&] {
    EXPECT_EQ(wrapper_->SetEngineEventListener(&second), 0);
    registered = true;
  };
  ASSERT_EQ(wrapper_->SetEngineEventListener(&first), 0);
  WithinDeadline("registration from a callback", [&] {
    PostJoinResult();
    while (!registered) wrapper_->IsInCall();
  });
  // The new listener receives the next callback.
  PostJoinResult();
  WithinDeadline("delivery to the new listener", [&] { second.entered.get_future().wait(); });
}

TEST_F(DeadlockTest, ExtensionCallbackCallsASlotWhileAnotherThreadReplacesTheExtensionListener) {
  std::atomic<int> slot_result{-2};
  first.on_ext = [&] {
    std::this_thread::sleep_for(kSettle);
    slot_result = wrapper_->LeaveChannel();
  };
  ASSERT_EQ(wrapper_->SetEngineEventListenerExt(&first), 0);
  dispatcher_->OnRemoteUserAudioSubscribeStateChanged(RTC_FROM_HERE, "u-2", 3);
  first.entered.get_future().wait();
  WithinDeadline("extension listener registration during its callback", [&] {
    EXPECT_EQ(wrapper_->SetEngineEventListenerExt(&second), 0);
  });
  EXPECT_EQ(slot_result.load(), 0);
}

TEST_F(DeadlockTest, MessagingCallbackCallsASlotWhileAnotherThreadReplacesTheMessagingListener) {
  std::atomic<int> slot_result{-2};
  first.on_session = [&] {
    std::this_thread::sleep_for(kSettle);
    slot_result = wrapper_->GetRtmClient()->JoinSession(String("s-2"));
  };
  RtmClient* rtm = wrapper_->GetRtmClient();
  rtm->SetListener(&first);
  dispatcher_->OnJoinSessionResult(RTC_FROM_HERE, "s-1", 0);
  first.entered.get_future().wait();
  WithinDeadline("messaging listener registration during its callback", [&] { rtm->SetListener(&second); });
  EXPECT_EQ(slot_result.load(), 0);
}

}  // namespace
}  // namespace vela::rtc

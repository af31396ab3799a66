// The private interface object over a real EventDispatcher, without an
// engine: the order and thread of listener calls, what a cleared listener or
// a destroyed object receives, listener registration during and beside a
// call, RunOnDispatcherThread, and the table of engine events.
#include "src/private/rtc_private_interface_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/private/recording_private_listener.h"

namespace vela::rtc::priv {
namespace {

using testing::RecordingPrivateListener;

// Linux keeps 15 characters of a thread's name.
const std::string kCallbackThread = std::string(EventDispatcher::kThreadName).substr(0, 15);

constexpr char kBroadcastText[] = "OnChannelBroadcastMessage(pid-alice,hi\0!,4)";

// Holds the dispatcher thread inside a task until Open().
class Gate {
 public:
  void Close(EventDispatcher& dispatcher) {
    ASSERT_TRUE(dispatcher.PostTask(::rtc::Location("Gate", "test"), [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }));
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [this] { return entered_; }));
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Waits until everything posted to `dispatcher` before it ran.
void Flush(EventDispatcher& dispatcher) {
  std::promise<void> done;
  ASSERT_TRUE(dispatcher.PostTask(::rtc::Location("Flush", "test"), [&done] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

class PrivateInterfaceTest : public ::testing::Test {
 protected:
  PrivateInterfaceTest() {
    RtcPrivateInterfaceImpl::Host host;
    host.dispatcher = [this] { return dispatcher_; };
    host.enable_async_execute = [this](bool enabled) {
      std::lock_guard<std::mutex> lock(mutex_);
      async_switches_.push_back(enabled);
    };
    impl_ = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
  }
  ~PrivateInterfaceTest() override {
    if (dispatcher_) dispatcher_->Stop();
  }
  std::vector<bool> async_switches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return async_switches_;
  }

  std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  std::shared_ptr<RtcPrivateInterfaceImpl> impl_;
  RecordingPrivateListener listener_;
  std::mutex mutex_;
  std::vector<bool> async_switches_;
};

TEST_F(PrivateInterfaceTest, EventsFromFourThreadsArriveOnTheCallbackThreadInEachThreadsOrder) {
  impl_->SetPrivateEventListener(&listener_);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) impl_->HandleTrackPublishResult(t, 2, i, "OK");
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(listener_.WaitForCount(kThreads * kPerThread, 20000));
  Flush(*dispatcher_);

  std::vector<RecordingPrivateListener::Call> calls = listener_.calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kPerThread));
  std::map<int, int> next;
  for (const auto& call : calls) {
    ASSERT_EQ(call.thread, kCallbackThread);
    int track = -1, seq = -1;
    ASSERT_EQ(sscanf(call.text.c_str(), "OnVideoTrackPublishResult(%d,%d,OK)", &track, &seq), 2) << call.text;
    ASSERT_EQ(seq, next[track]) << "thread " << track << " out of order";
    ++next[track];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST_F(PrivateInterfaceTest, ListenerClearedBeforeItsTasksRunGetsNothing) {
  impl_->SetPrivateEventListener(&listener_);
  Gate gate;
  gate.Close(*dispatcher_);
  for (int i = 0; i < 100; ++i) impl_->HandleLeaveChannelWrongState();
  impl_->SetPrivateEventListener(nullptr);
  gate.Open();
  Flush(*dispatcher_);
  EXPECT_EQ(listener_.size(), 0u);
  // Nothing is posted at all while none is registered.
  const size_t before = dispatcher_->PendingCount();
  impl_->HandleLeaveChannelWrongState();
  EXPECT_EQ(dispatcher_->PendingCount(), before);
}

TEST_F(PrivateInterfaceTest, ObjectDestroyedWithThousandEventsQueuedCallsNothing) {
  impl_->SetPrivateEventListener(&listener_);
  Gate gate;
  gate.Close(*dispatcher_);
  for (int i = 0; i < 1000; ++i) impl_->HandleOnRemoteControlLocalCandidateUpdated("candidate " + std::to_string(i));
  EXPECT_GE(dispatcher_->PendingCount(), 1000u);
  std::weak_ptr<RtcPrivateInterfaceImpl> weak = impl_;
  impl_.reset();
  EXPECT_TRUE(weak.expired()) << "queued events must not keep the object alive";
  gate.Open();
  Flush(*dispatcher_);
  EXPECT_EQ(listener_.size(), 0u);
}

TEST_F(PrivateInterfaceTest, ListenerReplacedFromInsideItsOwnCallReturnsAtOnce) {
  RecordingPrivateListener second;
  impl_->SetPrivateEventListener(&listener_);
  listener_.set_hook([&](const std::string&) { impl_->SetPrivateEventListener(&second); });
  impl_->HandleOnRemoteControlStopped();
  ASSERT_TRUE(listener_.WaitForCount(1));
  impl_->HandleOnRemoteControlStopped();
  ASSERT_TRUE(second.WaitForCount(1));
  Flush(*dispatcher_);
  EXPECT_EQ(listener_.size(), 1u);
  EXPECT_EQ(second.texts(), std::vector<std::string>{"OnRemoteControlStopped()"});
}

TEST_F(PrivateInterfaceTest, ListenerClearedFromAnotherThreadWaitsForTheCallInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_call{false};
  listener_.set_hook([&](const std::string&) {
    in_call = true;
    entered.set_value();
    released.wait();
    in_call = false;
  });
  impl_->SetPrivateEventListener(&listener_);
  impl_->HandleOnRemoteControlStopped();
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  listener_.set_hook(nullptr);
  // Queued behind the call in progress; may still reach it before the
  // clearing below returns, never after.
  impl_->HandleOnRemoteControlStopped();

  std::atomic<bool> returned{false};
  bool call_over_at_return = false;
  size_t calls_at_return = 0;
  std::thread clearer([&] {
    impl_->SetPrivateEventListener(nullptr);
    call_over_at_return = !in_call;
    calls_at_return = listener_.size();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "returned while the listener was still being called";
  release.set_value();
  clearer.join();
  EXPECT_TRUE(call_over_at_return);
  for (int i = 0; i < 10; ++i) impl_->HandleOnRemoteControlStopped();
  Flush(*dispatcher_);
  EXPECT_EQ(listener_.size(), calls_at_return);
}

TEST_F(PrivateInterfaceTest, SettingAListenerSwitchesDeviceChangesToTheCallersThreadAndClearingLeavesThem) {
  impl_->SetPrivateEventListener(nullptr);
  EXPECT_TRUE(async_switches().empty());
  impl_->SetPrivateEventListener(&listener_);
  EXPECT_EQ(async_switches(), std::vector<bool>{false});
  impl_->SetPrivateEventListener(nullptr);
  EXPECT_EQ(async_switches(), std::vector<bool>{false});
}

// ---- RunOnDispatcherThread -------------------------------------------------

struct ClosureRecord {
  std::atomic<int> runs{0};
  std::atomic<int> releases{0};
  std::atomic<bool> ran_on_callback_thread{false};
  std::atomic<bool> released_after_run{false};
};

void RunRecord(void* data) {
  auto* r = static_cast<ClosureRecord*>(data);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  r->ran_on_callback_thread = name == kCallbackThread;
  ++r->runs;
}

void ReleaseRecord(void* data) {
  auto* r = static_cast<ClosureRecord*>(data);
  r->released_after_run = r->runs.load() > 0;
  ++r->releases;
}

TEST_F(PrivateInterfaceTest, RunOnDispatcherThreadTable) {
  enum class Setup { kNullRun, kNoDispatcher, kStoppedDispatcher, kNormal, kStoppedWithTaskQueued };
  struct Row {
    const char* name;
    Setup setup;
    int result;
    int runs;
    int releases;
    bool record_nulled;
  };
  const Row rows[] = {
      {"null run", Setup::kNullRun, 0, 0, 0, false},
      {"no dispatcher", Setup::kNoDispatcher, 0, 0, 0, false},
      {"stopped dispatcher", Setup::kStoppedDispatcher, 0, 0, 1, true},
      {"normal", Setup::kNormal, 1, 1, 1, true},
      {"dispatcher stopped with the task queued", Setup::kStoppedWithTaskQueued, 1, 0, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto dispatcher = std::make_shared<EventDispatcher>();
    RtcPrivateInterfaceImpl::Host host;
    if (row.setup != Setup::kNoDispatcher) host.dispatcher = [dispatcher] { return dispatcher; };
    auto impl = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));

    ClosureRecord record;
    DispatcherClosure closure{&record, row.setup == Setup::kNullRun ? nullptr : &RunRecord, &ReleaseRecord};
    const DispatcherClosure before = closure;
    if (row.setup == Setup::kStoppedDispatcher) dispatcher->Stop();
    std::promise<void> stop_now;
    std::shared_future<void> stop_signal = stop_now.get_future().share();
    if (row.setup == Setup::kStoppedWithTaskQueued) {
      // The dispatcher's own task stops it once ours is queued behind it.
      ASSERT_TRUE(dispatcher->PostTask(::rtc::Location("Stopper", "test"), [dispatcher, stop_signal] {
        stop_signal.wait();
        dispatcher->Stop();
      }));
    }

    const int result = impl->RunOnDispatcherThread(&closure);
    EXPECT_EQ(result, row.result);
    if (row.setup == Setup::kStoppedDispatcher) {
      EXPECT_EQ(record.releases.load(), 1) << "release is due at once";
    }
    if (row.setup == Setup::kStoppedWithTaskQueued) stop_now.set_value();
    if (row.setup == Setup::kNormal || row.setup == Setup::kStoppedWithTaskQueued) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (record.releases.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dispatcher->Stop();
    EXPECT_EQ(record.runs.load(), row.runs);
    EXPECT_EQ(record.releases.load(), row.releases);
    if (row.runs > 0) {
      EXPECT_TRUE(record.ran_on_callback_thread);
      EXPECT_TRUE(record.released_after_run);
    }
    if (row.record_nulled) {
      EXPECT_EQ(closure.user_data, nullptr);
      EXPECT_EQ(closure.run, nullptr);
      EXPECT_EQ(closure.release, nullptr);
    } else {
      EXPECT_EQ(closure.user_data, before.user_data);
      EXPECT_EQ(closure.run, before.run);
      EXPECT_EQ(closure.release, before.release);
    }
  }
}

TEST_F(PrivateInterfaceTest, RunOnDispatcherThreadWithoutReleaseRunsOnce) {
  ClosureRecord record;
  DispatcherClosure closure{&record, &RunRecord, nullptr};
  EXPECT_EQ(impl_->RunOnDispatcherThread(&closure), 1);
  Flush(*dispatcher_);
  EXPECT_EQ(record.runs.load(), 1);
  EXPECT_EQ(record.releases.load(), 0);
  EXPECT_EQ(impl_->RunOnDispatcherThread(nullptr), 0);
}

// ---- Engine events ---------------------------------------------------------

TEST_F(PrivateInterfaceTest, EngineEventsReachTheirListenerOperationsWithTheirValues) {
  // Participants the registry knows, for the conversions to user ids.
  impl_->SetLocalUser("me", "pid-me", "ME");
  impl_->AddUser("alice", "pid-alice", "Alice");
  const uint8_t bytes[] = {'h', 'i', 0, '!'};
  struct Row {
    std::function<void(RtcPrivateInterfaceImpl&)> handler;
    std::string expected;
  };
  const Row rows[] = {
      {[](auto& p) { p.HandleLeaveChannelWrongState(); }, "OnLeaveChannelWrongState()"},
      {[](auto& p) { p.HandleLocalVideoRenderBlockChanged(100, 0x1234, true); },
       "OnLocalVideoRenderBlockChanged(100,0x1234,1)"},
      {[](auto& p) { p.HandleLocalVideoRenderBlockChanged(1, 0x10, false); },
       "OnLocalVideoRenderBlockChanged(1,0x10,0)"},
      {[](auto& p) { p.HandleRemoteVideoRenderBlockChanged("alice", 2, 0x20, true); },
       "OnRemoteVideoRenderBlockChanged(alice,2,0x20,1)"},
      {[](auto& p) { p.HandleRemoteVideoRenderBlockChanged("", -1, 0x20, false); },
       "OnRemoteVideoRenderBlockChanged(,-1,0x20,0)"},
      // An item's module is the event's name, its extra the attributes.
      {[](auto& p) {
         p.OnMvxEvent(vela::media::StatsItem("network_status", 2, 7, "net", R"({"quality":3})"));
       },
       R"(OnMvxEvent(network_status,2,7,net,{"quality":3}))"},
      {[](auto& p) { p.OnMvxEvent(vela::media::StatsItem("", 0, 0, "", "")); }, "OnMvxEvent(,0,0,,)"},
      // Video device code 5 (plugged) reads state 1, kind 2.
      {[](auto& p) { p.HandleOnVideoDeviceStateChanged(2, "cam-1", true); }, "OnVideoDeviceStateChanged(2,cam-1,1)"},
      {[](auto& p) { p.HandleOnVideoDeviceStateChanged(2, "cam-1", false); },
       "OnVideoDeviceStateChanged(2,cam-1,0)"},
      {[](auto& p) { p.HandleOnVideoDeviceException(2, 3, -4); }, "OnVideoDeviceException(2,3,-4)"},
      {[](auto& p) { p.HandleOnVideoDeviceEventTracking("open_failed"); },
       "OnVideoDeviceEventTracking(video_device,0,open_failed,)"},
      {[](auto& p) { p.HandleOnRemoteControlStarted("pid-alice", "pid-me"); }, "OnRemoteControlStarted(alice,me)"},
      {[](auto& p) { p.HandleOnRemoteControlStarted("pid-x", "pid-y"); }, "OnRemoteControlStarted(,)"},
      {[](auto& p) { p.HandleOnRemoteControlStopped(); }, "OnRemoteControlStopped()"},
      {[](auto& p) { p.HandleOnRemoteControlLocalCandidateUpdated(""); }, "OnRemoteControlLocalCandidateUpdated()"},
      {[](auto& p) { p.HandleOnRemoteControlLocalCandidateUpdated("cand"); },
       "OnRemoteControlLocalCandidateUpdated(cand)"},
      // The sender's participant id passes unconverted; bytes as they came.
      {[&](auto& p) { p.HandleOnChannelBroadcastMessage("pid-alice", bytes, sizeof(bytes)); },
       std::string(kBroadcastText, sizeof(kBroadcastText) - 1)},
      {[](auto& p) { p.HandleOnChannelBroadcastMessage("pid-alice", nullptr, 0); },
       "OnChannelBroadcastMessage(pid-alice,,0)"},
      {[](auto& p) { p.HandleOnMouseCursorStarted("pid-alice"); }, "OnMouseCursorStarted(alice)"},
      {[](auto& p) { p.HandleOnMouseCursorStarted("pid-x"); }, "OnMouseCursorStarted()"},
      {[](auto& p) { p.HandleOnMouseCursorStopped("pid-me"); }, "OnMouseCursorStopped(me)"},
      {[](auto& p) { p.HandleTrackPublishResult(1, 1, 0, "OK"); }, "OnAudioTrackPublishResult(0,OK)"},
      {[](auto& p) { p.HandleTrackPublishResult(100, 2, 0, "OK"); }, "OnVideoTrackPublishResult(100,0,OK)"},
      {[](auto& p) { p.HandleTrackUnPublishResult(1, 1, 5007, "Local Stream is not published."); },
       "OnAudioTrackUnPublishResult(5007,Local Stream is not published.)"},
      {[](auto& p) { p.HandleTrackUnPublishResult(3, 2, 0, ""); }, "OnVideoTrackUnPublishResult(3,0,)"},
      {[](auto& p) { p.HandleTrackSubscribeResult("alice", 1, 1, 0, "OK"); },
       "OnAudioTrackSubscribeResult(alice,0,OK)"},
      {[](auto& p) { p.HandleTrackSubscribeResult("alice", 2, 2, 6001, "This Stream is already subscribed."); },
       "OnVideoTrackSubscribeResult(alice,2,6001,This Stream is already subscribed.)"},
      {[](auto& p) { p.HandleTrackUnSubscribeResult("alice", 1, 1, 6002, "Remote Stream is not subscribed."); },
       "OnAudioTrackUnSubscribeResult(alice,6002,Remote Stream is not subscribed.)"},
      {[](auto& p) { p.HandleTrackUnSubscribeResult("alice", 1, 2, 0, "OK"); },
       "OnVideoTrackUnSubscribeResult(alice,1,0,OK)"},
      {[](auto& p) { p.HandleMcuStreamSubscribeResult("mix-1", 0, "OK"); }, "OnMcuStreamSubscribeResult(mix-1,0,OK)"},
      {[](auto& p) { p.HandleMcuStreamUnSubscribeResult("mix-1", 5004, "Remote Stream is not exist."); },
       "OnMcuStreamUnSubscribeResult(mix-1,5004,Remote Stream is not exist.)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(0, 1); }, "OnAudioMicMute(1)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(0, 0); }, "OnAudioMicMute(0)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(1, 77); }, "OnAudioMicVol(77)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(2, 1); }, "OnAudioSpeakerMute(1)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(3, 65535); }, "OnAudioSpeakerVol(65535)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(4, 0); }, "OnAudioLoopbackMute(0)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(5, 12); }, "OnAudioLoopbackVol(12)"},
      {[](auto& p) { p.HandleOnAudioDeviceValue(6, 3); }, "OnAudioPlayEnded(3)"},
      {[](auto& p) { p.HandleOnAudioDefaultDeviceChanged(1, ""); }, "OnAudioDefaultDeviceChanged(1,)"},
      {[](auto& p) { p.HandleOnAudioDeviceException(0, "mic", ""); }, "OnAudioDeviceException(0,mic,)"},
  };

  // Without a listener nothing is posted.
  for (const Row& row : rows) row.handler(*impl_);
  EXPECT_EQ(dispatcher_->PendingCount(), 0u);

  impl_->SetPrivateEventListener(&listener_);
  for (const Row& row : rows) {
    const size_t before = listener_.size();
    row.handler(*impl_);
    ASSERT_TRUE(listener_.WaitForCount(before + 1)) << row.expected;
    Flush(*dispatcher_);
    std::vector<RecordingPrivateListener::Call> calls = listener_.calls();
    ASSERT_EQ(calls.size(), before + 1) << "one call per event: " << row.expected;
    EXPECT_EQ(calls.back().text, row.expected);
    EXPECT_EQ(calls.back().thread, kCallbackThread);
  }

  // Kinds other than audio and video reach nothing.
  const size_t before = listener_.size();
  impl_->HandleTrackPublishResult(1, 3, 0, "OK");
  impl_->HandleTrackSubscribeResult("alice", 1, 0, 0, "OK");
  impl_->HandleOnAudioDeviceValue(7, 1);
  Flush(*dispatcher_);
  EXPECT_EQ(listener_.size(), before);
}

// A subscription's size reaches the registry only while a listener is set.
TEST_F(PrivateInterfaceTest, TrackResolutionIsStoredOnlyWhileEnabled) {
  impl_->AddLocalTrack(100, 2);
  uint64_t resolution = 0;
  impl_->UpdateTrackResolution("", 100, 1280, 720);
  ASSERT_EQ(impl_->registry().GetTrackResolution("", 100, &resolution), 0);
  EXPECT_EQ(ResolutionWidth(resolution), 640);
  EXPECT_EQ(ResolutionHeight(resolution), 480);
  impl_->SetPrivateEventListener(&listener_);
  impl_->UpdateTrackResolution("", 100, 1280, 720);
  ASSERT_EQ(impl_->registry().GetTrackResolution("", 100, &resolution), 0);
  EXPECT_EQ(ResolutionWidth(resolution), 1280);
  EXPECT_EQ(ResolutionHeight(resolution), 720);
  impl_->SetPrivateEventListener(nullptr);
  impl_->UpdateTrackResolution("", 100, 320, 180);
  ASSERT_EQ(impl_->registry().GetTrackResolution("", 100, &resolution), 0);
  EXPECT_EQ(ResolutionWidth(resolution), 1280);
}

TEST_F(PrivateInterfaceTest, NothingIsPostedWithoutDispatcherOrOnceItStopped) {
  impl_->SetPrivateEventListener(&listener_);
  dispatcher_->Stop();
  impl_->HandleLeaveChannelWrongState();
  EXPECT_EQ(listener_.size(), 0u);
  dispatcher_.reset();
  impl_->HandleLeaveChannelWrongState();
  EXPECT_EQ(listener_.size(), 0u);
}

}  // namespace
}  // namespace vela::rtc::priv

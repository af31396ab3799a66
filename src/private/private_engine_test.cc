// The private interface of real engines made by VRTC_CreateEngine: one
// object per engine, reached until the engine is released; the listener
// switching the audio device manager to synchronous execution; a leave
// outside a channel; and an engine destroyed with events and a dispatcher
// task queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_private.h"
#include "media_engine/rtc_base/log.h"
#include "src/private/recording_private_listener.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv {
namespace {

using testing::RecordingPrivateListener;

// Runs `f` on the engine's callback thread and waits for it.
void OnCallbackThread(RtcPrivateInterface* priv, std::function<void()> f) {
  struct Data {
    std::function<void()> f;
    std::promise<void> done;
  };
  // On the heap because the wait below can time out and return while the closure is still pending;
  // the release callback is the one that deletes it.
  auto* data = new Data{std::move(f), {}};
  // Taken before the closure is posted, since afterwards `data` may be deleted at any moment. The
  // future keeps the shared state alive by itself.
  std::future<void> done = data->done.get_future();
  DispatcherClosure closure{data, [](void* d) { static_cast<Data*>(d)->f(); },
                            [](void* d) {
                              auto* data = static_cast<Data*>(d);
                              // Signalled from the release and not from the run, so a caller that
                              // gets past the wait knows that `f` has finished.
                              data->done.set_value();
                              delete data;
                            }};
  ASSERT_EQ(priv->RunOnDispatcherThread(&closure), 1);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(PrivateEngineTest, OneInterfacePerEngineReachedUntilTheEngineIsReleased) {
  RtcEngine* first = VRTC_CreateEngine(nullptr);
  ASSERT_NE(first, nullptr);
  RtcEngine* second = VRTC_CreateEngine(nullptr);
  ASSERT_NE(second, nullptr);
  RtcPrivateInterface* a = VRTC_GetRtcPrivateInterface(first);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(VRTC_GetRtcPrivateInterface(first), a);
  RtcPrivateInterface* b = VRTC_GetRtcPrivateInterface(second);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  VRTC_DestroyEngine(first);
  // The released pointer serves only as a key here: the lookup has to answer null for it, while
  // the second engine's entry stays as it was.
  EXPECT_EQ(VRTC_GetRtcPrivateInterface(first), nullptr);
  EXPECT_EQ(VRTC_GetRtcPrivateInterface(second), b);
  VRTC_DestroyEngine(second);
  EXPECT_EQ(VRTC_GetRtcPrivateInterface(second), nullptr);
}

TEST(PrivateEngineTest, ListenerSwitchesTheAudioDeviceManagerToSynchronousAndClearingLeavesIt) {
  base::CapturingLogSink sink;
  // Installed before the engine exists, so that a switch logged during creation would be caught by
  // the first check.
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kInfo);
  RtcEngine* engine = VRTC_CreateEngine(nullptr);
  ASSERT_NE(engine, nullptr);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
  ASSERT_NE(priv, nullptr);
  EXPECT_TRUE(sink.LinesContaining("EnableAsyncExecute, enabled=").empty());
  RecordingPrivateListener listener;
  priv->SetPrivateEventListener(&listener);
  auto lines = sink.LinesContaining("EnableAsyncExecute, enabled=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("EnableAsyncExecute, enabled=0"), std::string::npos) << lines[0];
  priv->SetPrivateEventListener(nullptr);
  EXPECT_EQ(sink.LinesContaining("EnableAsyncExecute, enabled=").size(), 1u) << "clearing switches nothing back";
  VRTC_DestroyEngine(engine);
}

TEST(PrivateEngineTest, LeaveOutsideAChannelReachesTheListenerOnceAndAnswersZero) {
  RtcEngine* engine = VRTC_CreateEngine(nullptr);
  ASSERT_NE(engine, nullptr);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
  RecordingPrivateListener listener;
  priv->SetPrivateEventListener(&listener);
  EXPECT_EQ(engine->LeaveChannel(), 0);
  ASSERT_TRUE(listener.WaitForCount(1));
  // An empty task used as a barrier: a second event queued ahead of it would have arrived before
  // the calls are counted.
  OnCallbackThread(priv, [] {});
  std::vector<RecordingPrivateListener::Call> calls = listener.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "OnLeaveChannelWrongState()");
  // Linux keeps at most 15 characters of a thread name, and this one has exactly 15.
  EXPECT_EQ(calls[0].thread, "kiso-rtc-messag");

  // Without a listener the leave reports nothing.
  priv->SetPrivateEventListener(nullptr);
  EXPECT_EQ(engine->LeaveChannel(), 0);
  // Registered again before the barrier, so that an event wrongly queued by the silent leave would
  // find a listener and raise the count to 2.
  priv->SetPrivateEventListener(&listener);
  OnCallbackThread(priv, [] {});
  EXPECT_EQ(listener.size(), 1u);
  VRTC_DestroyEngine(engine);
}

TEST(PrivateEngineTest, EngineDestroyedWithEventsAndATaskQueuedCallsNothingAndReleasesTheTaskOnce) {
  RtcEngine* engine = VRTC_CreateEngine(nullptr);
  ASSERT_NE(engine, nullptr);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
  // The cast gives access to the handler that raises an event directly, without a channel or a
  // remote side.
  auto* impl = static_cast<RtcPrivateInterfaceImpl*>(priv);
  RecordingPrivateListener listener;
  priv->SetPrivateEventListener(&listener);

  // Holds the callback thread until the engine's destruction is under way.
  std::promise<void> entered;
  std::promise<void> go;
  // Shared so that Hold can keep its own copy; a plain std::future can only be moved.
  std::shared_future<void> go_signal = go.get_future().share();
  struct Hold {
    std::promise<void>* entered;
    std::shared_future<void> go;
  } hold{&entered, go_signal};
  // `hold` lives on this stack frame and needs no release, hence the null last member.
  DispatcherClosure holder{&hold,
                           [](void* d) {
                             auto* h = static_cast<Hold*>(d);
                             h->entered->set_value();
                             h->go.wait();
                           },
                           nullptr};
  ASSERT_EQ(priv->RunOnDispatcherThread(&holder), 1);
  // Once this is signalled the callback thread is parked inside the holder, so whatever is posted
  // from here on stays queued behind it.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  for (int i = 0; i < 1000; ++i) impl->HandleOnRemoteControlLocalCandidateUpdated("queued " + std::to_string(i));
  struct Counts {
    // Atomic because the callbacks may run on another thread than the one that reads the counts.
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
  } counts;
  DispatcherClosure queued{&counts, [](void* d) { ++static_cast<Counts*>(d)->runs; },
                           [](void* d) { ++static_cast<Counts*>(d)->releases; }};
  ASSERT_EQ(priv->RunOnDispatcherThread(&queued), 1);

  // The gate is opened from a second thread because this one is busy in VRTC_DestroyEngine, which
  // could otherwise wait for the parked callback thread forever. The 200 ms let the destruction
  // begin first; opened earlier, the queued events could be delivered normally and the listener
  // count would not be 0.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    go.set_value();
  });
  VRTC_DestroyEngine(engine);
  release.join();
  // None of the 1000 queued events may reach the listener once the destruction has begun.
  EXPECT_EQ(listener.size(), 0u);
  // Exactly one release is what lets a closure's owner free its data there, as OnCallbackThread
  // does: none would leak it, two would delete it twice.
  EXPECT_EQ(counts.releases.load(), 1);
}

}  // namespace
}  // namespace vela::rtc::priv

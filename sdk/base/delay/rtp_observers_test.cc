/*
 * Drives the receiver and sender observers by calling their notifications directly, from the
 * test's own thread or a plain one, and checks what a RecordingStream gets. Each notification goes
 * through the SDK thread's queue before it reaches the stream, so the tests wait for a number of
 * events or flush the queue before they look. The fixture starts the SDK thread before each test
 * and ends it afterwards. The later tests change who is alive when a task runs: the observer, the
 * listener or the SDK thread itself.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "rtc_base/event.h"
#include "sdk/base/delay/recording_stream_test_util.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/delay/rtp_sender_observer.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {
namespace {

class RtpObserversTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
  // Blocks until an empty task has run on the SDK thread. The tests rely on it coming after tasks
  // posted earlier, so an empty event list afterwards means that nothing was raised, not that it
  // is still pending.
  void Flush() { SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Flush"), [] {}); }

  std::shared_ptr<RtpObserverListener> listener_ = std::make_shared<RtpObserverListener>();
  std::shared_ptr<RecordingStream> stream_ = std::make_shared<RecordingStream>();
};

struct MediaTypeCase {
  cricket::MediaType type;
  int32_t kind;
};

TEST_F(RtpObserversTest, FirstPacketsReachTheStreamOnTheSdkThreadWithTheirKind) {
  // Kinds are two-valued: data is not audio, so it is expected as 2, like video.
  const std::vector<MediaTypeCase> cases = {
      {cricket::MEDIA_TYPE_AUDIO, 1},
      {cricket::MEDIA_TYPE_VIDEO, 2},
      {cricket::MEDIA_TYPE_DATA, 2},
  };
  auto receiver = RtpReceiverObserver::Create(listener_, stream_);
  auto sender = RtpSenderObserver::Create(listener_, stream_);
  std::vector<std::string> expected;
  // Both observers post from this one thread, so their events must interleave exactly as called:
  // received 1, sent 1, received 2, sent 2 and so on. Three cases give six events, and the video
  // frame makes seven.
  for (const auto& c : cases) {
    receiver->OnFirstPacketReceived(c.type);
    sender->OnFirstPacketSent(c.type);
    expected.push_back("received " + std::to_string(c.kind));
    expected.push_back("sent " + std::to_string(c.kind));
  }
  receiver->OnFirstVideoFrameReceived();
  expected.push_back("video frame");
  ASSERT_TRUE(stream_->WaitFor(expected.size()));
  // WaitFor returns at the seventh event; the flush lets a surplus task run too, so that a
  // duplicate would show in the comparison.
  Flush();
  EXPECT_EQ(stream_->events(), expected);
  EXPECT_TRUE(stream_->all_on_sdk_thread());
}

TEST_F(RtpObserversTest, NotificationsFromMediaThreadsArriveInPostingOrderUnfiltered) {
  auto receiver = RtpReceiverObserver::Create(listener_, stream_);
  auto sender = RtpSenderObserver::Create(listener_, stream_);
  // One thread makes all four calls, which fixes their order across both observers. The second
  // video notification repeats the first and must still arrive, hence "received 2" twice.
  std::thread media([&] {
    receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_AUDIO);
    receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_VIDEO);
    receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_VIDEO);
    sender->OnFirstPacketSent(cricket::MEDIA_TYPE_AUDIO);
  });
  media.join();
  ASSERT_TRUE(stream_->WaitFor(4));
  EXPECT_EQ(stream_->events(), (std::vector<std::string>{"received 1", "received 2", "received 2", "sent 1"}));
  EXPECT_TRUE(stream_->all_on_sdk_thread());
}

TEST_F(RtpObserversTest, ObserverReleasedBeforeItsTaskRunsRaisesNothing) {
  auto receiver = RtpReceiverObserver::Create(listener_, stream_);
  auto sender = RtpSenderObserver::Create(listener_, stream_);
  rtc::Event held, release;
  // Occupies the SDK thread until release is set, so the notifications below stay queued while
  // their observers are destroyed. The task uses both events by reference; the Flush at the end
  // also makes sure it has finished with them.
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("Hold"), [&] {
    held.Set();
    release.Wait(rtc::Event::kForever);
  });
  // Without this wait the notifications could be posted before the blocking task has started.
  ASSERT_TRUE(held.Wait(webrtc::TimeDelta::Seconds(5)));
  receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_AUDIO);
  receiver->OnFirstVideoFrameReceived();
  sender->OnFirstPacketSent(cricket::MEDIA_TYPE_VIDEO);
  // Drops the only strong references while the three tasks still wait, so their weak references
  // can no longer be locked.
  receiver.reset();
  sender.reset();
  // The observers kept the stream alive; now only the test holds it.
  EXPECT_EQ(stream_.use_count(), 1);
  release.Set();
  Flush();
  EXPECT_TRUE(stream_->events().empty());
}

TEST_F(RtpObserversTest, ObserversKeepTheirStreamAndOutliveTheirListener) {
  std::weak_ptr<RecordingStream> weak_stream = stream_;
  // Moves the fixture's pointer out, which leaves the observer as the stream's sole owner; the
  // weak pointer only watches.
  auto receiver = RtpReceiverObserver::Create(listener_, std::exchange(stream_, nullptr));
  // The observer holds the listener weakly and delivers without it, so the event must still
  // arrive.
  listener_.reset();
  ASSERT_FALSE(weak_stream.expired());
  receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_VIDEO);
  Flush();
  EXPECT_EQ(weak_stream.lock()->events(), (std::vector<std::string>{"received 2"}));
}

TEST_F(RtpObserversTest, NotificationsWithoutAnSdkThreadAreDropped) {
  auto receiver = RtpReceiverObserver::Create(listener_, stream_);
  SdkThread::Uninit();
  receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_AUDIO);
  // Flush needs a running SDK thread, and so does the check that the earlier notification does not
  // turn up late on the new one.
  SdkThread::Init();
  Flush();
  EXPECT_TRUE(stream_->events().empty());
}

}  // namespace
}  // namespace zuv::base

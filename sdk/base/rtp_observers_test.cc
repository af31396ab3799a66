/*
 * Checks how first-packet and first-frame notifications travel from the RTP receiver and sender
 * observers to a local stream. The observers are called on the test's own thread or on a media
 * thread, the work is posted to the SDK thread, and a recording stream stores each event as text
 * and notes whether it came on that thread. Tests wait for a number of events or flush the SDK
 * thread before comparing the whole list.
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
#include "sdk/base/rtp_receiver_observer.h"
#include "sdk/base/rtp_sender_observer.h"
#include "sdk/base/sdk_thread.h"

namespace zuv::base {
namespace {

// A stream that records its first-packet events and whether they came on
// the SDK thread.
class EventRecordingStream : public LocalStream {
 public:
  std::string Id() const override { return "s1"; }
  std::pair<int32_t, int32_t> Source() const override { return {1, 1}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  int32_t DegradationPreference() const override { return 0; }
  void SetDegradationPreference(int32_t) override {}

  void TriggerOnStreamFirstPacketReceived(int32_t kind) override { Add("received " + std::to_string(kind)); }
  void TriggerOnStreamFirstPacketSent(int32_t kind) override { Add("sent " + std::to_string(kind)); }
  void TriggerOnStreamFirstVideoFrameReceived() override { Add("video frame"); }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Starts true and turns false for good after one event off the SDK thread, so it means something
  // only when events were recorded.
  bool all_on_sdk_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_on_sdk_thread_;
  }
  // Returns false if fewer than n events arrive within five seconds. More than n also satisfies
  // it, so callers compare the full list to catch extras.
  bool WaitFor(size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    all_on_sdk_thread_ = all_on_sdk_thread_ && SdkThread::IsCurrent();
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  bool all_on_sdk_thread_ = true;
};

class RtpObserversTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }
  // Blocks until the SDK thread has run an empty closure; the tests count on tasks posted earlier
  // having run by then.
  void Flush() { SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Flush"), [] {}); }

  std::shared_ptr<RtpObserverListener> listener_ = std::make_shared<RtpObserverListener>();
  std::shared_ptr<EventRecordingStream> stream_ = std::make_shared<EventRecordingStream>();
};

struct MediaTypeCase {
  cricket::MediaType type;
  int32_t kind;
};

TEST_F(RtpObserversTest, FirstPacketsReachTheStreamOnTheSdkThreadWithTheirKind) {
  // Data is reported with the same kind as video, 2. Three types through two observers plus the
  // video frame make seven expected events.
  const std::vector<MediaTypeCase> cases = {
      {cricket::MEDIA_TYPE_AUDIO, 1},
      {cricket::MEDIA_TYPE_VIDEO, 2},
      {cricket::MEDIA_TYPE_DATA, 2},
  };
  auto receiver = RtpReceiverObserver::Create(listener_, stream_);
  auto sender = RtpSenderObserver::Create(listener_, stream_);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    receiver->OnFirstPacketReceived(c.type);
    sender->OnFirstPacketSent(c.type);
    expected.push_back("received " + std::to_string(c.kind));
    expected.push_back("sent " + std::to_string(c.kind));
  }
  receiver->OnFirstVideoFrameReceived();
  expected.push_back("video frame");
  ASSERT_TRUE(stream_->WaitFor(expected.size()));
  // Gives an unexpected eighth event the chance to arrive before the exact comparison.
  Flush();
  EXPECT_EQ(stream_->events(), expected);
  EXPECT_TRUE(stream_->all_on_sdk_thread());
}

TEST_F(RtpObserversTest, NotificationsFromMediaThreadsArriveInPostingOrderUnfiltered) {
  auto receiver = RtpReceiverObserver::Create(listener_, stream_);
  auto sender = RtpSenderObserver::Create(listener_, stream_);
  std::thread media([&] {
    receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_AUDIO);
    receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_VIDEO);
    receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_VIDEO);
    sender->OnFirstPacketSent(cricket::MEDIA_TYPE_AUDIO);
  });
  media.join();
  ASSERT_TRUE(stream_->WaitFor(4));
  // The second video packet yields its own "received 2": repeated notifications are passed on, not
  // merged.
  EXPECT_EQ(stream_->events(), (std::vector<std::string>{"received 1", "received 2", "received 2", "sent 1"}));
  EXPECT_TRUE(stream_->all_on_sdk_thread());
}

TEST_F(RtpObserversTest, ObserverReleasedBeforeItsTaskRunsRaisesNothing) {
  auto receiver = RtpReceiverObserver::Create(listener_, stream_);
  auto sender = RtpSenderObserver::Create(listener_, stream_);
  rtc::Event held, release;
  // Blocks the SDK thread so that the notifications below stay queued while their observers are
  // released.
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("Hold"), [&] {
    held.Set();
    release.Wait(rtc::Event::kForever);
  });
  ASSERT_TRUE(held.Wait(webrtc::TimeDelta::Seconds(5)));
  receiver->OnFirstPacketReceived(cricket::MEDIA_TYPE_AUDIO);
  receiver->OnFirstVideoFrameReceived();
  sender->OnFirstPacketSent(cricket::MEDIA_TYPE_VIDEO);
  // The queued tasks must not hold the stream either, or the use count checked below would stay
  // above 1.
  receiver.reset();
  sender.reset();
  // The observers kept the stream alive; now only the test holds it.
  EXPECT_EQ(stream_.use_count(), 1);
  release.Set();
  Flush();
  EXPECT_TRUE(stream_->events().empty());
}

TEST_F(RtpObserversTest, ObserversKeepTheirStreamAndOutliveTheirListener) {
  std::weak_ptr<EventRecordingStream> weak_stream = stream_;
  // Hands over the fixture's own reference, leaving the observer to keep the stream alive. stream_
  // is null from here on, so the test relies on Flush() and the weak pointer instead of WaitFor().
  auto receiver = RtpReceiverObserver::Create(listener_, std::exchange(stream_, nullptr));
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
  // A fresh SDK thread shows that the notification was dropped rather than held for later, and
  // leaves TearDown() one to shut down.
  SdkThread::Init();
  Flush();
  EXPECT_TRUE(stream_->events().empty());
}

}  // namespace
}  // namespace zuv::base

// The media-extension queue: repeats, capacity, the refusals, the reset
// through the dependency factory; and two factories on a call, the messages
// of one reaching the other where the descriptions carry the extension.
#include "sdk/base/audio_engine/media_extension_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/pc/loopback_call.h"
#include "sdk/base/audio_engine/audio_call_test_util.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/sdp_utils/sdp_utils.h"

namespace zuv::base {
namespace {

// Distinct non-zero values, so zero padding shows up in a comparison, and `kBytes + 4` (5, 6, 7,
// 8) can't be mistaken for the start of the array.
const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Takes the whole array and not just `length` bytes, so the comparisons below also check that the
// bytes past the length are zero.
std::vector<uint8_t> Payload(const MediaExtensionMessage& m) { return {m.payload.begin(), m.payload.end()}; }

TEST(MediaExtensionQueueTest, RepeatsFillPacketsInOrderThenNone) {
  MediaExtensionQueue queue;
  MediaExtensionMessage read;
  EXPECT_FALSE(queue.Read(&read)) << "read before any write";
  // Three copies are queued as three entries, and the second message waits behind all of them:
  // four reads succeed and the fifth returns false.
  ASSERT_EQ(queue.Write(kBytes, 3, 3), MediaExtensionQueue::kQueued);
  ASSERT_EQ(queue.Write(kBytes + 4, 4, 1), MediaExtensionQueue::kQueued);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.Read(&read)) << i;
    EXPECT_EQ(Payload(read), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read.length, 3u);
    // The copies carry the count given to Write; it does not go down from one read to the next.
    EXPECT_EQ(read.repeat_count, 3u);
  }
  ASSERT_TRUE(queue.Read(&read));
  EXPECT_EQ(Payload(read), (std::vector<uint8_t>{5, 6, 7, 8, 0, 0, 0, 0}));
  EXPECT_FALSE(queue.Read(&read));
  // The queue is already empty here, so this covers a null target with nothing to read.
  EXPECT_FALSE(queue.Read(nullptr));
  // An empty message carries eight zero bytes.
  ASSERT_EQ(queue.Write(nullptr, 0, 1), MediaExtensionQueue::kQueued);
  ASSERT_TRUE(queue.Read(&read));
  EXPECT_EQ(Payload(read), std::vector<uint8_t>(8, 0));
}

// Invalid writes leave the queue as it was, while a write that runs out of room keeps what fitted,
// so the two kinds of refusal differ in what a caller finds queued afterwards.
TEST(MediaExtensionQueueTest, RefusalsAndCapacity) {
  MediaExtensionQueue queue;
  // One byte more than kMaxLength; the data pointer is valid, so the length alone causes the
  // refusal.
  const uint8_t nine[9] = {};
  EXPECT_EQ(queue.Write(kBytes, 8, 0), MediaExtensionQueue::kInvalid);
  EXPECT_EQ(queue.Write(nine, 9, 1), MediaExtensionQueue::kInvalid);
  EXPECT_EQ(queue.Write(nullptr, 4, 1), MediaExtensionQueue::kInvalid);
  EXPECT_EQ(queue.size(), 0u);
  for (size_t i = 0; i < MediaExtensionQueue::kCapacity; ++i) ASSERT_EQ(queue.Write(kBytes, 8, 1), 0) << i;
  EXPECT_EQ(queue.Write(kBytes, 8, 1), MediaExtensionQueue::kFull);
  // Returns the 128 dropped entries and leaves the queue empty, which the oversized write below
  // starts from.
  EXPECT_EQ(queue.Clear(), MediaExtensionQueue::kCapacity);
  // A repeat longer than the queue: the copies that fit stay.
  EXPECT_EQ(queue.Write(kBytes, 8, 130), MediaExtensionQueue::kFull);
  // Of the 130 copies asked for, 128 are queued and the last two are not, although the result is
  // kFull.
  EXPECT_EQ(queue.size(), MediaExtensionQueue::kCapacity);
}

TEST(MediaExtensionQueueTest, FactoryResetDropsWhatWaits) {
  PcFactoryEnvironment env;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  auto factory = PeerConnectionDependencyFactory::Create(kAudioDeviceDummy, false,
                                                         std::make_shared<vela::media::MvxConfig>(), env);
  ASSERT_TRUE(factory);
  // One message repeated five times makes five entries, which is the count the log line below must
  // report.
  ASSERT_EQ(factory->media_extension_queue().Write(kBytes, 8, 5), 0);
  {
    // The capture is opened after the write and closed before the next one, so the line counted
    // belongs to the reset.
    vela::media::testing::LogCapture log;
    factory->ResetRtpMediaExtension();
    EXPECT_EQ(log.Count(" left element count: 5"), 1u);
  }
  MediaExtensionMessage read;
  EXPECT_FALSE(factory->media_extension_queue().Read(&read));
  ASSERT_EQ(factory->media_extension_queue().Write(kBytes, 2, 1), 0) << "usable after the reset";
  EXPECT_TRUE(factory->media_extension_queue().Read(&read));
}

// What a factory's receiver got: each message with its stream's SSRC.
class Received {
 public:
  // Called through the callee's receiver while the test thread may be in WaitFor, hence the lock.
  // The bytes are copied into a vector, so `data` is not needed after the call.
  void Add(const uint8_t* data, size_t size, uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(std::vector<uint8_t>(data, data + size), ssrc);
    changed_.notify_all();
  }
  // Returns a copy of what has arrived once `count` messages are there or the timeout ends, so the
  // result can be shorter or longer than `count` and the caller has to check its size. With a
  // timeout of 0 ms it is a snapshot.
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> messages_;
};

// Two factories over the hardware-free device on a loopback call; with
// `negotiate` the caller's offer carries the extension and the answer takes
// its id, as the clients' descriptions do. Both sides route their streams.
class MediaExtensionCallTest : public ::testing::Test {
 protected:
  static std::shared_ptr<PeerConnectionDependencyFactory> MakeFactory() {
    PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = vela::media::AudioDeviceChoice::kTest;
    return PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false,
                                                   std::make_shared<vela::media::MvxConfig>(), env);
  }

  // The receiver is set before the call starts, so an early message is not lost. Routing comes
  // after it, because it needs the connections that the call creates.
  void Start(bool negotiate) {
    caller_ = MakeFactory();
    callee_ = MakeFactory();
    ASSERT_TRUE(caller_ && callee_);
    callee_->SetMediaExtensionReceiver(
        [this](const uint8_t* data, size_t size, uint32_t ssrc) { received_.Add(data, size, ssrc); });
    ASSERT_NO_FATAL_FAILURE(testing::StartAudioCall(*caller_, *callee_, call_, [negotiate](auto& config) {
      if (!negotiate) return;
      config.rewrite_offer = [](const std::string& offer) { return SdpUtils::AddMediaExtension(offer); };
      // The answer is rewritten with the offer at hand, since the id it uses for the extension is
      // the one the offer chose.
      config.rewrite_answer = [](const std::string& answer, const std::string& offer) {
        return SdpUtils::AddMediaExtension(answer, offer);
      };
    }));
    caller_->RouteMediaExtension(call_->caller_connection().get());
    callee_->RouteMediaExtension(call_->callee_connection().get());
    // Finds the SSRC the caller's audio is sent with, to compare with the one reported on the
    // callee's side. Zero stands for "not found" and fails the setup.
    for (const auto& sender : call_->caller_connection()->GetSenders()) {
      if (sender->media_type() != cricket::MEDIA_TYPE_AUDIO) continue;
      const auto encodings = sender->GetParameters().encodings;
      if (!encodings.empty() && encodings[0].ssrc) caller_ssrc_ = *encodings[0].ssrc;
    }
    ASSERT_NE(caller_ssrc_, 0u);
  }

  // The call ends while both factories still exist. callee_ is released here because its receiver
  // writes to received_ through `this`: received_ is declared later, so plain member destruction
  // would take it first. call_ is null if Start failed early.
  void TearDown() override {
    if (call_) call_->Stop();
    call_.reset();
    caller_.reset();
    callee_.reset();
  }

  std::shared_ptr<PeerConnectionDependencyFactory> caller_;
  std::shared_ptr<PeerConnectionDependencyFactory> callee_;
  std::unique_ptr<vela::media::LoopbackCall> call_;
  Received received_;
  uint32_t caller_ssrc_ = 0;
};

TEST_F(MediaExtensionCallTest, MessagesRideOnTheNextAudioPacketsInOrder) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(Start(true));
  MediaExtensionQueue& queue = caller_->media_extension_queue();
  const uint8_t ab[2] = {'A', 'B'};
  ASSERT_EQ(queue.Write(kBytes, 8, 3), 0);
  ASSERT_EQ(queue.Write(ab, 2, 1), 0);
  ASSERT_EQ(queue.Write(nullptr, 0, 1), 0);
  // Three copies, one two-byte message and one empty message make five; the wait ends as soon as
  // the fifth arrives.
  const auto messages = received_.WaitFor(5, 5s);
  const std::vector<uint8_t> eight(kBytes, kBytes + 8);
  const std::vector<std::vector<uint8_t>> expected = {
      eight, eight, eight, {'A', 'B', 0, 0, 0, 0, 0, 0}, std::vector<uint8_t>(8, 0)};
  // Must stop the test on a mismatch: after a timeout `messages` may be shorter, and the loop
  // indexes it by the expected size.
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].first, expected[i]);
    EXPECT_EQ(messages[i].second, caller_ssrc_);
  }
  EXPECT_EQ(queue.size(), 0u);
  // The packets after carry none.
  std::this_thread::sleep_for(300ms);
  // Asks for a sixth message without waiting; getting five back shows that no packet in the pause
  // repeated an old message.
  EXPECT_EQ(received_.WaitFor(6, 0ms).size(), 5u);
}

// Without the extension in the descriptions nothing is written: the sender
// takes the messages and drops them, the call goes on.
TEST_F(MediaExtensionCallTest, NotNegotiatedNothingIsWrittenAndTheCallGoesOn) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(Start(false));
  MediaExtensionQueue& queue = caller_->media_extension_queue();
  // Taken before the messages are queued, so that the growth checked at the end shows audio still
  // arriving after they were dropped.
  const uint64_t bytes_before = call_->GetStats().audio_bytes_received;
  ASSERT_EQ(queue.Write(kBytes, 8, 3), 0);
  // The queue has no signal for becoming empty, so its size is polled, for at most five seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (queue.size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue.size(), 0u) << "taken by the sender";
  // Leaves time for a wrongly sent message to reach the callee before its absence is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(received_.WaitFor(1, 0ms).empty());
  EXPECT_GT(call_->GetStats().audio_bytes_received, bytes_before);
}

}  // namespace
}  // namespace zuv::base

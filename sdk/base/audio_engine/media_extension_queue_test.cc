// The media-extension queue: repeats, capacity, the refusals, the reset
// through the dependency factory.
#include "sdk/base/audio_engine/media_extension_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {
namespace {

const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

std::vector<uint8_t> Payload(const MediaExtensionMessage& m) { return {m.payload.begin(), m.payload.end()}; }

TEST(MediaExtensionQueueTest, RepeatsFillPacketsInOrderThenNone) {
  MediaExtensionQueue queue;
  MediaExtensionMessage read;
  EXPECT_FALSE(queue.Read(&read)) << "read before any write";
  ASSERT_EQ(queue.Write(kBytes, 3, 3), MediaExtensionQueue::kQueued);
  ASSERT_EQ(queue.Write(kBytes + 4, 4, 1), MediaExtensionQueue::kQueued);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(queue.Read(&read)) << i;
    EXPECT_EQ(Payload(read), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read.length, 3u);
    EXPECT_EQ(read.repeat_count, 3u);
  }
  ASSERT_TRUE(queue.Read(&read));
  EXPECT_EQ(Payload(read), (std::vector<uint8_t>{5, 6, 7, 8, 0, 0, 0, 0}));
  EXPECT_FALSE(queue.Read(&read));
  EXPECT_FALSE(queue.Read(nullptr));
  // An empty message carries eight zero bytes.
  ASSERT_EQ(queue.Write(nullptr, 0, 1), MediaExtensionQueue::kQueued);
  ASSERT_TRUE(queue.Read(&read));
  EXPECT_EQ(Payload(read), std::vector<uint8_t>(8, 0));
}

TEST(MediaExtensionQueueTest, RefusalsAndCapacity) {
  MediaExtensionQueue queue;
  const uint8_t nine[9] = {};
  EXPECT_EQ(queue.Write(kBytes, 8, 0), MediaExtensionQueue::kInvalid);
  EXPECT_EQ(queue.Write(nine, 9, 1), MediaExtensionQueue::kInvalid);
  EXPECT_EQ(queue.Write(nullptr, 4, 1), MediaExtensionQueue::kInvalid);
  EXPECT_EQ(queue.size(), 0u);
  for (size_t i = 0; i < MediaExtensionQueue::kCapacity; ++i) ASSERT_EQ(queue.Write(kBytes, 8, 1), 0) << i;
  EXPECT_EQ(queue.Write(kBytes, 8, 1), MediaExtensionQueue::kFull);
  EXPECT_EQ(queue.Clear(), MediaExtensionQueue::kCapacity);
  // A repeat longer than the queue: the copies that fit stay.
  EXPECT_EQ(queue.Write(kBytes, 8, 130), MediaExtensionQueue::kFull);
  EXPECT_EQ(queue.size(), MediaExtensionQueue::kCapacity);
}

TEST(MediaExtensionQueueTest, FactoryResetDropsWhatWaits) {
  PcFactoryEnvironment env;
  env.audio_device = vela::media::AudioDeviceChoice::kTest;
  auto factory = PeerConnectionDependencyFactory::Create(kAudioDeviceDummy, false,
                                                         std::make_shared<vela::media::MvxConfig>(), env);
  ASSERT_TRUE(factory);
  ASSERT_EQ(factory->media_extension_queue().Write(kBytes, 8, 5), 0);
  {
    vela::media::testing::LogCapture log;
    factory->ResetRtpMediaExtension();
    EXPECT_EQ(log.Count(" left element count: 5"), 1u);
  }
  MediaExtensionMessage read;
  EXPECT_FALSE(factory->media_extension_queue().Read(&read));
  ASSERT_EQ(factory->media_extension_queue().Write(kBytes, 2, 1), 0) << "usable after the reset";
  EXPECT_TRUE(factory->media_extension_queue().Read(&read));
}

}  // namespace
}  // namespace zuv::base

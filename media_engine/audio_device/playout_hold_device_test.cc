/*
 * Checks the playout hold on WebRTC's test device, which needs no hardware. The fixture wraps that
 * device in a PlayoutHoldDevice and registers a transport that counts the blocks pulled from it,
 * so Pulls can tell whether playout is really running and not just reported. The parameterised
 * test sets a starting state, holds playout, makes playout calls and releases, then compares the
 * result with the last state asked for.
 */
#include "media_engine/audio_device/playout_hold_device.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/task_queue/default_task_queue_factory.h"
#include "media_engine/audio_device/extended_audio_device_module.h"
#include "modules/audio_device/include/test_audio_device.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;

// Counts the blocks the device pulls from its transport.
class PullCountingTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples, size_t bytes_per_frame, size_t, uint32_t, void* out, size_t& samples_out,
                           int64_t*, int64_t*) override {
    std::memset(out, 0, samples * bytes_per_frame);
    samples_out = samples;
    // Counted on the device's thread and read by the test, hence atomic.
    ++pulls;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  std::atomic<int> pulls{0};
};

class MonoSilentRenderer : public webrtc::TestAudioDeviceModule::Renderer {
 public:
  int SamplingFrequency() const override { return 48000; }
  int NumChannels() const override { return 1; }
  // Returning true tells the test device to go on rendering.
  bool Render(rtc::ArrayView<const int16_t>) override { return true; }
};

class PlayoutHoldDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = PlayoutHoldDevice::Create(webrtc::TestAudioDeviceModule::Create(
        queues_.get(), nullptr, std::make_unique<MonoSilentRenderer>()));
    ASSERT_TRUE(device_);
    ASSERT_EQ(device_->Init(), 0);
    ASSERT_EQ(device_->RegisterAudioCallback(&transport_), 0);
  }
  // Ends the pulling before the fixture's members are destroyed. The pointer is null if SetUp
  // failed to create the device.
  void TearDown() override {
    if (device_) device_->StopPlayout();
  }

  // Whether the device pulled a block within |wait|.
  bool Pulls(std::chrono::milliseconds wait = 300ms) {
    // Only blocks beyond this count matter, so earlier playout cannot give a false yes. A yes
    // returns early, while a no takes the full wait.
    const int before = transport_.pulls.load();
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      if (transport_.pulls.load() > before) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The members are destroyed in reverse order: the device goes first, while the transport it
  // calls and the queue factory it was given still exist.
  std::unique_ptr<webrtc::TaskQueueFactory> queues_ = webrtc::CreateDefaultTaskQueueFactory();
  PullCountingTransport transport_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> device_;
};

TEST_F(PlayoutHoldDeviceTest, TheDeviceControlFindsTheHold) {
  // device_ is a plain module pointer without hold methods, so the hold is reached through
  // ExtensionsOf.
  AudioDeviceExtensions& extensions = ExtensionsOf(device_.get());
  EXPECT_FALSE(extensions.PlayoutHeld());
  EXPECT_EQ(extensions.SetPlayoutHold(true), 0);
  EXPECT_TRUE(extensions.PlayoutHeld());
  EXPECT_EQ(extensions.SetPlayoutHold(true), 0);  // twice: no change
  EXPECT_EQ(extensions.SetPlayoutHold(false), 0);
  EXPECT_FALSE(extensions.PlayoutHeld());
  EXPECT_EQ(extensions.PlayTone(kBuiltInToneType), -1);  // as before the hold existed
}

TEST(PlayoutHoldDeviceCreate, NoModuleGivesNone) { EXPECT_EQ(PlayoutHoldDevice::Create(nullptr), nullptr); }

// While held the device pulls nothing, whatever the engine asks (its audio
// state starts playout for every new receiving stream); the release applies
// the last wish.
struct HoldCase {
  const char* name;
  bool playing_before;
  std::vector<std::string> asked;  // "init", "start", "stop" while held
  bool playing_after;
};

class PlayoutHoldCaseTest : public PlayoutHoldDeviceTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(PlayoutHoldCaseTest, HeldPlayoutPullsNothingAndTheReleaseAppliesTheLastWish) {
  const HoldCase& c = GetParam();
  if (c.playing_before) {
    ASSERT_EQ(device_->InitPlayout(), 0);
    ASSERT_EQ(device_->StartPlayout(), 0);
    // Makes sure blocks really flow first; otherwise the silence during the hold would prove
    // nothing.
    ASSERT_TRUE(Pulls());
  }
  AudioDeviceExtensions& extensions = ExtensionsOf(device_.get());
  ASSERT_EQ(extensions.SetPlayoutHold(true), 0);
  for (const std::string& call : c.asked) {
    // A string other than init or start counts as a stop.
    const int32_t answer = call == "init"    ? device_->InitPlayout()
                           : call == "start" ? device_->StartPlayout()
                                             : device_->StopPlayout();
    EXPECT_EQ(answer, 0) << call;
  }
  // The hold answers 0 to a start, but the state reported is still that of the stopped module.
  EXPECT_FALSE(device_->Playing());
  // A block may have been under way as the hold came.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(Pulls(150ms)) << "a held device pulled playout audio";

  ASSERT_EQ(extensions.SetPlayoutHold(false), 0);
  EXPECT_EQ(device_->Playing(), c.playing_after);
  // Checks the blocks as well as the reported state, since a device could claim to play and pull
  // nothing.
  EXPECT_EQ(Pulls(), c.playing_after);
}

// In the last case the wish begins as playing, goes to stopped, then initialised, then playing, so
// the release initialises and starts the module. In StartedThenStopped it ends at stopped and the
// release leaves the module alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlayoutHoldCaseTest,
    ::testing::Values(HoldCase{"PlayingNothingAsked", true, {}, true},
                      HoldCase{"StoppedNothingAsked", false, {}, false},
                      HoldCase{"StoppedThenAStreamArrives", false, {"init", "start"}, true},
                      HoldCase{"PlayingThenStopped", true, {"stop"}, false},
                      HoldCase{"StartedThenStopped", false, {"start", "stop"}, false},
                      HoldCase{"StoppedThenStartedAgain", true, {"stop", "init", "start"}, true}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::media

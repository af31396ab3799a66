// AudioDeviceDataObserverImpl: levels on every tenth block and their age on
// an injected clock, the capture mute, the sinks and the level reports.
#include "sdk/base/audio_transport/audio_device_data_observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "system_wrappers/include/clock.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;

// samples holds the size of the last block, not a running total: a mono render block of 160 frames
// leaves 160 however many were sent.
class CountingSink : public AudioDeviceDataSink {
 public:
  void OnData(const void*, size_t spc, size_t, size_t channels, uint32_t) override {
    ++calls;
    samples = spc * channels;
  }
  std::atomic<int> calls{0};
  size_t samples = 0;
};

class LevelRecorder : public AudioLevelObserver {
 public:
  void OnLevel(int32_t level) override {
    // last is stored before calls goes up, so a test that has seen calls reach 3 finds a reported
    // level in last, not the initial -1.
    last = level;
    ++calls;
  }
  std::atomic<int32_t> last{-1};
  std::atomic<int> calls{0};
};

class AudioDeviceDataObserverTest : public ::testing::Test {
 protected:
  // clock_ is declared before observer_ because the observer is built with a pointer to it and has
  // to be destroyed first.
  AudioDeviceDataObserverTest() : clock_(1000000), observer_(nullptr, Options(&clock_)) {}
  static AudioDeviceDataObserverImpl::Options Options(webrtc::Clock* clock) {
    AudioDeviceDataObserverImpl::Options options;
    options.clock = clock;
    options.level_report_interval_ms = 5;
    return options;
  }
  void Capture(int16_t peak, int blocks = 1) {
    // 960 samples are 480 stereo frames, 10 ms at 48 kHz, and the 4 passed as bytes per sample
    // covers both channels. A single non-zero sample fixes the block's peak.
    std::vector<int16_t> block(960, 0);
    block[123] = peak;
    for (int i = 0; i < blocks; ++i) observer_.OnCaptureData(block.data(), 480, 4, 2, 48000);
  }
  void Render(int16_t peak, int blocks = 1) {
    std::vector<int16_t> block(160, 0);
    // Negated so that a level taken from the signed maximum would fail: -1234 must read as 1234.
    block[7] = static_cast<int16_t>(-peak);
    for (int i = 0; i < blocks; ++i) observer_.OnRenderData(block.data(), 160, 2, 1, 16000);
  }

  webrtc::SimulatedClock clock_;
  AudioDeviceDataObserverImpl observer_;
};

TEST_F(AudioDeviceDataObserverTest, LevelOnTheTenthBlockAndUntil550Ms) {
  Capture(9000, 9);
  EXPECT_EQ(observer_.GetCaptureLevel(), 0);
  Capture(9000);
  EXPECT_EQ(observer_.GetCaptureLevel(), 9000);
  struct Age {
    int64_t ms;
    int32_t level;
  };
  // The steps add up to ages of 500, 550, 551 and 601 ms, so 550 is still fresh and 551 is the
  // first to read 0.
  for (const Age& age : {Age{500, 9000}, Age{50, 9000}, Age{1, 0}, Age{50, 0}}) {
    clock_.AdvanceTimeMilliseconds(age.ms);
    EXPECT_EQ(observer_.GetCaptureLevel(), age.level) << "after +" << age.ms;
  }
  // The render side measures the same way, its absolute peak.
  Render(1234, 10);
  EXPECT_EQ(observer_.GetRenderLevel(), 1234);
  clock_.AdvanceTimeMilliseconds(551);
  EXPECT_EQ(observer_.GetRenderLevel(), 0);
}

TEST_F(AudioDeviceDataObserverTest, CaptureMuteZeroesTheBlock) {
  Capture(5000, 10);
  ASSERT_EQ(observer_.GetCaptureLevel(), 5000);
  observer_.SetCaptureMute(true);
  std::vector<int16_t> block(960, 777);
  observer_.OnCaptureData(block.data(), 480, 4, 2, 48000);
  EXPECT_EQ(block, std::vector<int16_t>(960, 0));
  // This was the eleventh block, not a measuring one, so the 0 must come from the mute itself.
  EXPECT_EQ(observer_.GetCaptureLevel(), 0);
  // Malformed blocks are ignored.
  observer_.OnCaptureData(nullptr, 480, 4, 2, 48000);
  // 7681 is one above the 7680 samples an AudioFrame holds; the vector has 960, so the size has to
  // be refused before the block is touched.
  observer_.OnCaptureData(block.data(), 7681, 2, 1, 48000);
}

TEST_F(AudioDeviceDataObserverTest, RenderSinkGetsEveryBlock) {
  CountingSink sink;
  EXPECT_EQ(observer_.SetRenderDataSink(&sink), 0);
  Render(1, 13);
  EXPECT_EQ(sink.calls.load(), 13);
  EXPECT_EQ(sink.samples, 160u);
  observer_.SetRenderDataSink(nullptr);
  Render(1, 3);
  EXPECT_EQ(sink.calls.load(), 13);
  // The capture sink only with capture forwarding (off by default).
  EXPECT_FALSE(observer_.capture_forwarding());
  observer_.SetCaptureDataSink(&sink);
  Capture(1, 3);
  EXPECT_EQ(sink.calls.load(), 13);
  observer_.SetCaptureDataSink(nullptr);
}

TEST_F(AudioDeviceDataObserverTest, LevelReportsReachTheObserverUntilCleared) {
  LevelRecorder recorder;
  Capture(4321, 10);
  EXPECT_EQ(observer_.SetAudioLevelObserver(&recorder), 0);
  observer_.EnableAudioLevelObserver(true);
  observer_.EnableAudioLevelObserver(true);  // one queue
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (recorder.calls.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(recorder.calls.load(), 3);
  EXPECT_EQ(recorder.last.load(), 4321);
  observer_.SetAudioLevelObserver(nullptr);
  // Read after the clearing, so the count is final and 30 ms, six intervals of 5 ms, must not
  // change it.
  const int calls = recorder.calls.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(recorder.calls.load(), calls);
  observer_.EnableAudioLevelObserver(false);
}

}  // namespace
}  // namespace zuv::base

/*
 * Plays a constant source through a PlayoutGainMixer wrapped around the real WebRTC mixer and
 * compares samples of the resulting frame. A constant input makes the expected output a single
 * number per case. The inner mixer fades a new source in, so the tests mix once or more before the
 * frame they check.
 */
#include "sdk/base/audio_engine/playout_gain_mixer.h"

#include <gtest/gtest.h>

#include <vector>

#include "api/make_ref_counted.h"
#include "modules/audio_mixer/audio_mixer_impl.h"

namespace zuv::base {
namespace {

// A mono 48 kHz source playing a constant sample value.
class ConstantSource : public webrtc::AudioMixer::Source {
 public:
  explicit ConstantSource(int16_t value) : value_(value) {}
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
    // One block is 10 ms of audio: 48000 / 100 = 480 samples, the frame size the first test
    // asserts.
    const size_t samples = static_cast<size_t>(sample_rate_hz / 100);
    const std::vector<int16_t> data(samples, value_);
    frame->UpdateFrame(0, data.data(), samples, sample_rate_hz, webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive, 1);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 1; }
  int PreferredSampleRate() const override { return 48000; }

 private:
  const int16_t value_;
};

struct GainCase {
  int16_t source;
  int32_t volume;
  bool mute;
  int16_t expected;
};

TEST(PlayoutGainMixerTest, ScalesTheMixedFrameWithSaturationAndMutes) {
  const GainCase cases[] = {
      {1000, 100, false, 1000},     // unity
      {1000, 50, false, 500},       //
      {1000, 0, false, 0},          // silence
      {1000, 200, false, 2000},     // +6 dB
      {20000, 200, false, 32767},   // saturates
      {-20000, 200, false, -32768}, // saturates below
      {1000, 150, true, 0},         // render mute, whatever the volume
  };
  for (const GainCase& c : cases) {
    // A new mixer for each case, so neither volume, mute nor the fade-in state carries over.
    auto mixer = rtc::make_ref_counted<PlayoutGainMixer>(webrtc::AudioMixerImpl::Create());
    ConstantSource source(c.source);
    ASSERT_TRUE(mixer->AddSource(&source));
    mixer->SetVolume(c.volume);
    mixer->SetMute(c.mute);
    webrtc::AudioFrame frame;
    // The engine's mixer ramps a new source in over its first frame.
    mixer->Mix(1, &frame);
    mixer->Mix(1, &frame);
    ASSERT_EQ(frame.samples_per_channel(), 480u);
    const int16_t* data = frame.data();
    // First, middle and last sample: a fade still in progress would make them differ.
    for (size_t i : {size_t{0}, size_t{240}, size_t{479}})
      EXPECT_EQ(data[i], c.expected) << c.source << " at " << c.volume << (c.mute ? " muted" : "") << " [" << i << "]";
    // The mixer holds a plain pointer to `source`, a local of this iteration.
    mixer->RemoveSource(&source);
  }
}

TEST(PlayoutGainMixerTest, VolumeIsClampedAndMuteIsUndone) {
  auto mixer = rtc::make_ref_counted<PlayoutGainMixer>(webrtc::AudioMixerImpl::Create());
  // Out-of-range values are pulled to the nearest limit, not ignored: 500 is stored as 200 and -3
  // as 0.
  mixer->SetVolume(500);
  EXPECT_EQ(mixer->volume(), 200);
  mixer->SetVolume(-3);
  EXPECT_EQ(mixer->volume(), 0);
  ConstantSource source(1000);
  ASSERT_TRUE(mixer->AddSource(&source));
  mixer->SetVolume(100);
  mixer->SetMute(true);
  webrtc::AudioFrame frame;
  mixer->Mix(1, &frame);
  mixer->Mix(1, &frame);
  EXPECT_EQ(frame.data()[479], 0);
  mixer->SetMute(false);
  // One Mix is enough here: the inner mixer kept running while muted, so the fade-in is already
  // over and the full 1000 returns at once.
  mixer->Mix(1, &frame);
  EXPECT_EQ(frame.data()[479], 1000);
  mixer->RemoveSource(&source);
}

}  // namespace
}  // namespace zuv::base

// VoiceDetectionImpl2 on vowels and noise through capture buffers at every
// capture rate and through its raw-frame entry, its refusals and its edges.
#include "media_engine/audio_processing/detectors/voice_detection_impl2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/audio_processing/detectors/detectors_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

using testing::CaptureFrames;
using testing::Concat;
using testing::Noise;
using testing::Vowel;
using vela::testing::LineRecorder;

constexpr double kLead = 0.5;  // seconds of noise before the vowel

// A detector initialised at the module's split rate for `capture_rate`
// (8 kHz for 8 kHz capture, 16 kHz above) and enabled.
struct Rig {
  explicit Rig(int capture_rate) : split_rate(capture_rate == 8000 ? 8000 : 16000), vad(&lock) {
    init_result = vad.Initialize(split_rate);
    vad.Enable(true);
  }
  std::recursive_mutex lock;
  int split_rate;
  VoiceDetectionImpl2 vad;
  int init_result;
};

// Activity values per capture frame.
struct Activities {
  std::vector<int> first, second;
};

Activities RunCapture(VoiceDetectionImpl2& vad, CaptureFrames& capture, const std::vector<int16_t>& signal,
                      bool invert_second = false) {
  Activities out;
  for (size_t f = 0; f < capture.frames_in(signal); ++f) {
    AudioBufferExt* buffer = capture.Load(signal, f, invert_second);
    buffer->set_activity(-7);
    buffer->set_second_activity(-7);
    vad.ProcessCaptureAudio(buffer);
    out.first.push_back(buffer->activity());
    out.second.push_back(buffer->second_activity());
  }
  return out;
}

// Vowels of 120 and 220 Hz at peaks 3000 and 16000 after quiet noise, mono
// and stereo: from 16 kHz capture up both activities are passive in the
// noise, active within 0.2 s of the onset and to the vowel's end. At 8 kHz
// the split rate is refused (the engine's -2 logged, Initialize -1) and
// every buffer is left as it was.
TEST(VoiceDetectionImpl2Test, CaptureActivityFollowsVowelsAtEveryRate) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (size_t channels : {size_t{1}, size_t{2}}) {
      for (double f0 : {120.0, 220.0}) {
        for (double amplitude : {3000.0, 16000.0}) {
          SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " ch, f0 " << f0 << ", peak "
                                            << amplitude);
          LineRecorder log;
          Rig rig(rate);
          CaptureFrames capture(rate, channels);
          const std::vector<int16_t> signal =
              Concat(Noise(kLead, rate, 30, 3), Vowel(1.0, f0, rate, amplitude));
          const Activities a = RunCapture(rig.vad, capture, signal);
          if (rate == 8000) {
            EXPECT_EQ(rig.init_result, -1);
            EXPECT_EQ(log.Count("oryx vad initialized fail, result: -2"), 2u) << "Initialize and Enable";
            EXPECT_EQ(std::count(a.first.begin(), a.first.end(), -7), static_cast<long>(a.first.size()));
            EXPECT_EQ(std::count(a.second.begin(), a.second.end(), -7), static_cast<long>(a.second.size()));
            continue;
          }
          EXPECT_EQ(rig.init_result, 0);
          EXPECT_EQ(log.Count("oryx vad Initialize succeed. sample_rate: 16000"), 2u);
          const size_t onset = static_cast<size_t>(kLead * 100);
          for (const std::vector<int>* values : {&a.first, &a.second}) {
            for (size_t f = 0; f < onset; ++f) ASSERT_EQ((*values)[f], kActivityPassive) << "noise frame " << f;
            size_t first = onset;
            while (first < values->size() && (*values)[first] != kActivityActive) ++first;
            EXPECT_LE(first - onset, 20u) << "first active frame after the onset";
            for (size_t f = first; f < values->size(); ++f) ASSERT_EQ((*values)[f], kActivityActive) << f;
          }
        }
      }
    }
  }
}

// Four seconds of white noise from faint to loud: the activity stays
// passive at every capture rate above 8 kHz.
TEST(VoiceDetectionImpl2Test, NoiseLeavesActivityPassive) {
  for (int rate : {16000, 32000, 48000}) {
    for (double rms : {10.0, 500.0, 5000.0}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, rms " << rms);
      Rig rig(rate);
      CaptureFrames capture(rate, 1);
      const Activities a = RunCapture(rig.vad, capture, Noise(4.0, rate, rms, 11));
      EXPECT_EQ(std::count(a.first.begin(), a.first.end(), kActivityPassive), static_cast<long>(a.first.size()));
    }
  }
}

// The raw-frame entry at 16 and 48 kHz, 10 and 20 ms: all three decisions
// false in the noise, true within 0.2 s of a vowel and to its end. A 20 ms
// frame both of whose blocks are voice is voice.
TEST(VoiceDetectionImpl2Test, RawFramesSetAllThreeDecisions) {
  for (int rate : {16000, 48000}) {
    for (int frame_ms : {10, 20}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << frame_ms << " ms");
      std::recursive_mutex lock;
      VoiceDetectionImpl2 vad(&lock);
      ASSERT_EQ(vad.set_frame_size_ms(frame_ms), 0);
      ASSERT_EQ(vad.Initialize(rate), 0);
      vad.Enable(true);
      const size_t length = static_cast<size_t>(rate * frame_ms / 1000);
      const std::vector<int16_t> signal = Concat(Noise(kLead, rate, 30, 5), Vowel(1.0, 150, rate, 8000));
      const size_t onset = static_cast<size_t>(kLead * 1000 / frame_ms);
      size_t first = 0;
      for (size_t f = 0; f < signal.size() / length; ++f) {
        vad.ProcessRawFrame(&signal[f * length], length);
        const VoiceDetection::VoiceFlags flags = vad.voice_flags();
        EXPECT_EQ(vad.stream_has_voice(), flags[0] != 0);
        if (f < onset) {
          ASSERT_EQ(flags, (VoiceDetection::VoiceFlags{0, 0, 0})) << "noise frame " << f;
        } else if (first == 0 && flags == VoiceDetection::VoiceFlags{1, 1, 1}) {
          first = f;
        } else if (first != 0) {
          ASSERT_EQ(flags, (VoiceDetection::VoiceFlags{1, 1, 1})) << f;
        }
      }
      ASSERT_NE(first, 0u) << "never voice";
      EXPECT_LE(static_cast<double>(first - onset) * frame_ms / 1000.0, 0.2);
    }
  }
}

// Initialize's results and lines: only 16 and 48 kHz, 10 or 20 ms frames.
TEST(VoiceDetectionImpl2Test, InitializeRefusalsAreLoggedWithTheEngineResult) {
  struct Case {
    int rate;
    int frame_ms;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {16000, 10, 0, "oryx vad Initialize succeed. sample_rate: 16000"},
      {48000, 20, 0, "oryx vad Initialize succeed. sample_rate: 48000"},
      {8000, 10, -1, "oryx vad initialized fail, result: -2"},
      {32000, 10, -1, "oryx vad initialized fail, result: -2"},
      {44100, 10, -1, "oryx vad initialized fail, result: -2"},
      {16000, 30, -1, "oryx vad initialized fail, result: -3"},
      {16000, 5, -1, "oryx vad initialized fail, result: -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frame_ms << " ms");
    std::recursive_mutex lock;
    VoiceDetectionImpl2 vad(&lock);
    LineRecorder log;
    EXPECT_EQ(vad.set_frame_size_ms(c.frame_ms), 0);  // at rate 0: refused, logged
    log.Clear();
    EXPECT_EQ(vad.Initialize(c.rate), c.result);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
}

// The engine's own checks, and its stereo downmix: a vowel against its
// negative averages to silence, never voice; the same vowel on both sides
// is voice.
TEST(VoiceDetectionImpl2Test, EngineChecksAndDownmix) {
  struct Case {
    int rate, length, channels, result;
  };
  const Case cases[] = {{16000, 160, 1, 0},  {48000, 960, 2, 0}, {16000, 320, 2, 0},  {32000, 320, 1, -2},
                        {8000, 80, 1, -2},   {16000, 480, 1, -3}, {48000, 240, 1, -3}, {16000, 160, 3, -4},
                        {16000, 160, 0, -4}};
  for (const Case& c : cases) {
    OryxVadEngine engine;
    EXPECT_EQ(engine.Init(c.rate, c.length, c.channels), c.result) << c.rate << " " << c.length << " " << c.channels;
  }
  OryxVadEngine idle;
  bool voice = true;
  EXPECT_EQ(idle.Process(nullptr), -1);
  EXPECT_EQ(idle.GetDecision(&voice, 2), -1) << "no record before Init";

  const std::vector<int16_t> vowel = Vowel(1.0, 150, 16000, 8000);
  for (bool opposite : {true, false}) {
    OryxVadEngine engine;
    ASSERT_EQ(engine.Init(16000, 160, 2), 0);
    int voiced = 0;
    std::vector<int16_t> frame(320);
    for (size_t f = 0; f < vowel.size() / 160; ++f) {
      for (size_t i = 0; i < 160; ++i) {
        const int16_t s = vowel[f * 160 + i];
        frame[2 * i] = s;
        frame[2 * i + 1] = static_cast<int16_t>(opposite ? -s : s);
      }
      ASSERT_EQ(engine.Process(frame.data()), 0);
      ASSERT_EQ(engine.GetDecision(&voice, 2), 0);
      voiced += voice;
    }
    if (opposite) {
      EXPECT_EQ(voiced, 0);
    } else {
      EXPECT_GT(voiced, 80);
    }
  }
}

// Likelihoods map to the engine's modes only while enabled (0, 0, 1, 2;
// anything else 2); re-enabling re-applies the stored one.
TEST(VoiceDetectionImpl2Test, LikelihoodSelectsTheEngineMode) {
  struct Case {
    int likelihood, mode;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{7, 2}, Case{-1, 2}}) {
    SCOPED_TRACE(c.likelihood);
    std::recursive_mutex lock;
    VoiceDetectionImpl2 vad(&lock);
    ASSERT_EQ(vad.Initialize(16000), 0);
    vad.set_likelihood(static_cast<VoiceDetection::Likelihood>(c.likelihood == 0 ? 1 : 0));
    vad.Enable(true);
    EXPECT_EQ(vad.set_likelihood(static_cast<VoiceDetection::Likelihood>(c.likelihood)), 0);
    EXPECT_EQ(vad.engine_mode(), c.mode);
    EXPECT_EQ(static_cast<int>(vad.likelihood()), c.likelihood);
    // Disabled, a new likelihood is stored but leaves the mode; enabling
    // applies it.
    vad.Enable(false);
    vad.set_likelihood(static_cast<VoiceDetection::Likelihood>(c.likelihood == 3 ? 0 : 3));
    EXPECT_EQ(vad.engine_mode(), c.mode);
    vad.Enable(true);
    EXPECT_EQ(vad.engine_mode(), c.likelihood == 3 ? 0 : 2);
  }
}

// Buffers the detector must leave untouched, and the decisions capture
// never changes: d0 and d1 keep what set_stream_has_voice and construction
// gave while d2 follows the vowel.
TEST(VoiceDetectionImpl2Test, CaptureLeavesOtherBuffersAndD0D1Alone) {
  struct Case {
    const char* name;
    int rate;
    size_t channels;
    int frame_ms;
    bool enable;
  };
  const Case cases[] = {
      {"3 channels", 16000, 3, 10, true},
      {"disabled", 16000, 1, 10, false},
      {"20 ms frames", 16000, 1, 20, true},
  };
  const std::vector<int16_t> vowel16 = Vowel(0.5, 150, 16000, 8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::recursive_mutex lock;
    VoiceDetectionImpl2 vad(&lock);
    vad.set_frame_size_ms(c.frame_ms);
    ASSERT_EQ(vad.Initialize(16000), 0);
    vad.Enable(c.enable);
    CaptureFrames capture(c.rate, c.channels);
    const Activities a = RunCapture(vad, capture, vowel16);
    EXPECT_EQ(std::count(a.first.begin(), a.first.end(), -7), static_cast<long>(a.first.size()));
    EXPECT_EQ(std::count(a.second.begin(), a.second.end(), -7), static_cast<long>(a.second.size()));
    EXPECT_EQ(vad.voice_flags(), (VoiceDetection::VoiceFlags{1, 1, 1}));
  }

  std::recursive_mutex lock;
  VoiceDetectionImpl2 vad(&lock);
  ASSERT_EQ(vad.Initialize(16000), 0);
  vad.Enable(true);
  vad.set_stream_has_voice(false);
  CaptureFrames capture(16000, 1);
  const std::vector<int16_t> noise = Noise(0.5, 16000, 30, 9);
  RunCapture(vad, capture, noise);
  EXPECT_EQ(vad.voice_flags(), (VoiceDetection::VoiceFlags{0, 1, 0}));
  RunCapture(vad, capture, vowel16);
  EXPECT_EQ(vad.voice_flags(), (VoiceDetection::VoiceFlags{0, 1, 1}));
  EXPECT_FALSE(vad.stream_has_voice());
  EXPECT_EQ(vad.ProcessFrame(vowel16.data(), 160), 1.0f);

  // Two channels are averaged: a vowel against its inverse is silence.
  VoiceDetectionImpl2 fresh(&lock);
  ASSERT_EQ(fresh.Initialize(16000), 0);
  fresh.Enable(true);
  CaptureFrames stereo(48000, 2);
  const Activities opposite = RunCapture(fresh, stereo, Vowel(0.5, 150, 48000, 8000), true);
  EXPECT_EQ(std::count(opposite.first.begin(), opposite.first.end(), kActivityPassive),
            static_cast<long>(opposite.first.size()));
}

}  // namespace
}  // namespace vela::media::apm

/*
 * Drives the voice, voice-field and music detectors against a fake inference library, with
 * synthetic vowels, noise and tones in place of recordings. A detector is built by Make, set up
 * with Initialize, switched on with Enable and then fed 10 ms hops, mostly through Probabilities.
 * The tests and the detectors meet in the fake's shared state: knobs such as no_state are set
 * before Initialize, and counters, the last input and the last model path are read after the
 * frames. The cases cover the spectrum handed to the model, the probabilities returned, refused
 * frames, repeated initialization and failed initialization.
 */
#include "media_engine/audio_processing/neural/neural_detectors.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media_engine/audio_processing/neural/neural_test_support.h"
#include "media_engine/rtc_base/log.h"
#include "testing/qorv_se_fake/qorv_se_fake_handle.h"

namespace vela::media::apm {
namespace {

using test::FakeLibraryConfig;
using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;


// A vowel: harmonics of 140 Hz from 420 to 3220 Hz under two formant bumps,
// the pitch wandering a little; peak about 12000.
std::vector<int16_t> Vowel(int rate, size_t count) {
  std::vector<int16_t> out(count);
  double phase = 0;
  for (size_t i = 0; i < count; ++i) {
    const double f0 = 140 * (1 + 0.03 * sin(2 * M_PI * 3 * double(i) / rate));
    // The phase is summed sample by sample instead of computed from i, so the wandering pitch
    // bends the wave smoothly and leaves no jumps.
    phase += 2 * M_PI * f0 / rate;
    double v = 0;
    // h runs from 3 (420 Hz) to 23 (3220 Hz). The bump weights use the nominal 140 Hz, so loudness
    // per harmonic stays fixed while the pitch moves.
    for (int h = 3; h * 140 <= 3220; ++h) {
      const double f = h * 140.0;
      v += (exp(-pow((f - 700) / 300, 2)) + 0.6 * exp(-pow((f - 1800) / 500, 2)) + 0.05) * sin(h * phase);
    }
    out[i] = int16_t(std::lround(4000 * v));
  }
  return out;
}

// The generator is seeded by the caller, so the same seed repeats the same samples. `amplitude`
// has to stay within the int16_t range, because the cast below does not clamp.
std::vector<int16_t> Noise(size_t count, unsigned seed, int amplitude = 3000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> out(count);
  for (auto& s : out)
    s = int16_t(d(rng));
  return out;
}

std::vector<int16_t> Tone(int rate, double hz, size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = int16_t(std::lround(10000 * sin(2 * M_PI * hz * double(i) / rate)));
  return out;
}

enum Kind { kFieldCapture, kFieldRender, kVoice16k, kMusic };

// kMusic leaves the switch and shares the final return, which also gives the compiler a return on
// the path after the switch.
std::unique_ptr<NeuralDetector> Make(Kind kind, std::shared_ptr<MvxConfig> config) {
  switch (kind) {
    case kFieldCapture:
      return std::make_unique<VoiceFieldDetectionImpl>(config, VoiceFieldDetectionImpl::kCapture);
    case kFieldRender:
      return std::make_unique<VoiceFieldDetectionImpl>(config, VoiceFieldDetectionImpl::kRender);
    case kVoice16k:
      return std::make_unique<VoiceDetectionImpl3>(config);
    case kMusic:
      break;
  }
  return std::make_unique<MusicDetectionCore>(config);
}

class NeuralDetectorsTest : public test::FakeLibraryTest {
 protected:
  // The model folder is the one SetUp filled for this test, so a test can rewrite a model file
  // there before it initializes a detector.
  std::shared_ptr<MvxConfig> Config(const std::string& library = test::kFakeFolder) { return FakeLibraryConfig(library, dir_); }
  // Probabilities of `signal` in 10 ms frames.
  static std::vector<float> Probabilities(NeuralDetector& d, const std::vector<int16_t>& signal, size_t hop) {
    std::vector<float> out;
    // A tail shorter than one hop is dropped: 1600 samples at a hop of 320 give exactly 5 values,
    // 1700 would give 5 as well.
    for (size_t at = 0; at + hop <= signal.size(); at += hop)
      out.push_back(d.ProcessFrame(&signal[at], hop));
    return out;
  }
};

// The model's input holds the spectrum of the square-root-Hann frame of the
// previous and the new hop, real parts then imaginary, after the state.
TEST_F(NeuralDetectorsTest, SpectrumEqualsNumpysRfft) {
  struct Case {
    const char* name;
    bool field;  // VoiceFieldDetectionImpl at 48 kHz, else VoiceDetectionImpl3 at 16 kHz
    bool no_state;
  } cases[] = {{"field, 960", true, false}, {"16 kHz, 320", false, false}, {"field, no inputbuffer", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set ahead of Initialize, since the detector's state size is checked right after it and must
    // be 0 for the case without a state.
    fake().no_state = c.no_state;
    const int rate = c.field ? 48000 : 16000;
    // At 48 kHz this is a hop of 480, a frame of 960 and 481 bins; at 16 kHz 160, 320 and 161. The
    // bin counts match those written into the fake model files.
    const size_t hop = rate / 100, n = 2 * hop, bins = hop + 1;
    std::unique_ptr<NeuralDetector> d = Make(c.field ? kFieldCapture : kVoice16k, Config());
    ASSERT_EQ(d->Initialize(rate), NeuralDetector::kOk);
    d->Enable(true);
    EXPECT_EQ(d->state_bytes(), c.no_state ? 0u : size_t(kQorvFakeStateBytes));
    // Vowel, noise and an asymmetric click, so a reversed hop order, a
    // symmetric window or swapped parts change the numbers.
    std::vector<int16_t> signal = Vowel(rate, 3 * hop);
    const std::vector<int16_t> noise = Noise(2 * hop, 7, 20000);
    signal.insert(signal.end(), noise.begin(), noise.end());
    signal.push_back(32767);
    signal.push_back(-32768);
    // Three hops of vowel and two of noise are followed by the two click samples, and zeros fill
    // up to seven hops. The click opens the sixth hop, so it is seen first as the new half of a
    // frame and then as the old half of the next.
    signal.resize(7 * hop, 0);
    std::vector<float> got;
    for (size_t at = 0; at < signal.size(); at += hop) {
      ASSERT_GE(d->ProcessFrame(&signal[at], hop), 0.0f);
      // Real and imaginary parts are 4-byte floats, so the spectrum takes 2 * 481 * 4 = 3848 bytes
      // at 48 kHz and 1288 at 16 kHz, on top of the state.
      ASSERT_EQ(fake().last_input_bytes, int(d->state_bytes() + 2 * bins * 4));
      // last_input is indexed in floats while state_bytes() counts bytes, hence the division by 4.
      const float* spectrum = fake().last_input + d->state_bytes() / 4;
      got.insert(got.end(), spectrum, spectrum + 2 * bins);
    }
    const std::string in = dir_ + "/hops.s16", out = dir_ + "/spectra.f32";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the Python process opens the file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(signal.data()), signal.size() * 2);
    const std::string command = std::string(VELA_TEST_PYTHON3) + " -B " + VELA_SPECTRUM_REFERENCE + " " + in + " " +
                                out + " " + std::to_string(n);
    ASSERT_EQ(system(command.c_str()), 0) << command;
    std::vector<float> want(got.size());
    std::ifstream file(out, std::ios::binary);
    file.read(reinterpret_cast<char*>(want.data()), want.size() * 4);
    // A reference with fewer frames than were collected fails here instead of being compared as
    // zeros.
    ASSERT_EQ(file.gcount(), std::streamsize(want.size() * 4));
    // Within 1e-4 of each frame's largest part.
    float worst_ratio = 0;
    for (size_t frame = 0; frame < got.size() / (2 * bins); ++frame) {
      // The floor of 1e-3 on the peak keeps a nearly silent frame from demanding an exact match:
      // the allowed error never falls below 1e-7. It also keeps the ratio below from dividing by
      // zero.
      float peak = 0, worst = 0;
      for (size_t k = 0; k < 2 * bins; ++k) {
        peak = std::max(peak, std::abs(want[frame * 2 * bins + k]));
        worst = std::max(worst, std::abs(got[frame * 2 * bins + k] - want[frame * 2 * bins + k]));
      }
      EXPECT_LE(worst, 1e-4f * std::max(peak, 1e-3f)) << "frame " << frame << ", peak " << peak;
      worst_ratio = std::max(worst_ratio, worst / std::max(peak, 1e-3f));
    }
    char shown[32];
    snprintf(shown, sizeof(shown), "%.2e", double(worst_ratio));
    // The case name is part of the key, so the three cases do not overwrite one another in the
    // test report.
    RecordProperty(std::string("worst_share_of_peak ") + c.name, shown);
  }
}

// The fake's voice model smooths the band share through the state: vowels
// stay high and noise low only when the state is fed back.
TEST_F(NeuralDetectorsTest, VowelsHighNoiseLow) {
  struct Case {
    const char* name;
    Kind kind;
    int rate;
    bool no_state;
  } cases[] = {
      {"field 16 kHz", kFieldCapture, 16000, false}, {"field 32 kHz", kFieldCapture, 32000, false},
      {"field 48 kHz", kFieldCapture, 48000, false}, {"field render 48 kHz", kFieldRender, 48000, false},
      {"16 kHz detector", kVoice16k, 16000, false}, {"field, no inputbuffer", kFieldCapture, 48000, true},
      {"16 kHz, no inputbuffer", kVoice16k, 16000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().no_state = c.no_state;
    std::unique_ptr<NeuralDetector> d = Make(c.kind, Config());
    ASSERT_EQ(d->Initialize(c.rate), NeuralDetector::kOk);
    d->Enable(true);
    const size_t hop = c.rate / 100;
    // Both signals go through the same detector, vowel first, so the noise run starts from a state
    // that is still high and has to come down. Two seconds make 200 frames, of which 180 must be
    // on the right side.
    for (const bool vowel : {true, false}) {
      const std::vector<float> p = Probabilities(*d, vowel ? Vowel(c.rate, 2 * c.rate) : Noise(2 * c.rate, 3), hop);
      // The `v >= 0` test matters for noise: a refused frame returns a negative value, which would
      // otherwise pass as a low probability.
      const size_t good = std::count_if(p.begin(), p.end(), [&](float v) { return vowel ? v > 0.8f : v < 0.2f && v >= 0; });
      EXPECT_GE(good, p.size() * 9 / 10) << (vowel ? "vowel" : "noise") << ": " << good << " of " << p.size();
      EXPECT_EQ(d->last_result(), p.back());
    }
    // The model file depends on the detector kind alone: the capture field detector loads the same
    // file at 16, 32 and 48 kHz. Comparing the ending leaves out the temporary folder's random
    // name.
    EXPECT_TRUE(std::string(fake().last_path).ends_with(c.kind == kVoice16k      ? "/qorv/qorv_det_voice.nn"
                                                        : c.kind == kFieldRender ? "/qorv/qorv_voice_field_render.nn"
                                                                      : "/qorv/qorv_voice_field_rawinput_v1.0.nn"));
  }
}

// The music model can answer outside 0..1; the core clamps.
TEST_F(NeuralDetectorsTest, MusicProbabilityClamped) {
  MusicDetectionCore d(Config());
  ASSERT_EQ(d.Initialize(48000), NeuralDetector::kOk);
  d.Enable(true);
  const std::vector<float> tone = Probabilities(d, Tone(48000, 1000, 48000), 480);
  const std::vector<float> noise = Probabilities(d, Noise(48000, 5), 480);
  EXPECT_EQ(tone.back(), 1.0f);   // the model says 1.1
  EXPECT_EQ(noise.back(), 0.0f);  // and -0.1
  for (float v : tone)
    EXPECT_TRUE(v >= 0 && v <= 1) << v;
  for (float v : noise)
    EXPECT_TRUE(v >= 0 && v <= 1) << v;

  // A scripted model's values, frame by frame.
  std::ofstream(dir_ + "/qorv/music_v1.0_48k.nn") << "script 481 0.25 -0.5 1.75 0.85\n";
  // A new core is needed because `d` has already loaded the earlier model file; this one reads the
  // script when it initializes.
  MusicDetectionCore scripted(Config());
  ASSERT_EQ(scripted.Initialize(32000), NeuralDetector::kOk);
  scripted.Enable(true);
  // Five frames run against four scripted values, so the fifth wraps round to 0.25. On the way
  // -0.5 becomes 0 and 1.75 becomes 1, while 0.85 passes unchanged.
  EXPECT_EQ(Probabilities(scripted, Tone(32000, 1000, 1600), 320), (std::vector<float>{0.25f, 0.0f, 1.0f, 0.85f, 0.25f}));
}

TEST_F(NeuralDetectorsTest, FramesNotProcessed) {
  VoiceDetectionImpl3 vad(Config());
  VoiceFieldDetectionImpl field(Config(), VoiceFieldDetectionImpl::kCapture);
  // 960 samples cover the longest count tried below, 480, so the accepted frames stay inside the
  // vector.
  const std::vector<int16_t> vowel = Vowel(48000, 960);
  // Before Initialize and before Enable.
  EXPECT_EQ(vad.ProcessFrame(vowel.data(), 160), NeuralDetector::kNoResult);
  ASSERT_EQ(vad.Initialize(16000), NeuralDetector::kOk);
  ASSERT_EQ(field.Initialize(16000), NeuralDetector::kOk);
  EXPECT_EQ(vad.ProcessFrame(vowel.data(), 160), NeuralDetector::kNoResult);
  EXPECT_EQ(field.ProcessFrame(vowel.data(), 160), NeuralDetector::kNoResult);
  vad.Enable(true);
  field.Enable(true);
  // The 16 kHz detector takes exactly 160 samples. The field detector was initialized at 16 kHz
  // too, yet accepts 10 ms of 16, 32 or 48 kHz audio; 441 and 159 match none of these.
  struct Case {
    NeuralDetector* d;
    const int16_t* samples;
    size_t count;
    bool processed;
  } cases[] = {
      {&vad, vowel.data(), 160, true},  {&vad, vowel.data(), 159, false}, {&vad, vowel.data(), 161, false},
      {&vad, nullptr, 160, false},      {&field, vowel.data(), 160, true}, {&field, vowel.data(), 320, true},
      {&field, vowel.data(), 480, true}, {&field, vowel.data(), 441, false}, {&field, vowel.data(), 159, false},
      {&field, nullptr, 160, false},
  };
  for (const Case& c : cases) {
    // The counter belongs to the fake and is shared by both detectors, so the difference over one
    // call is what tells whether the model ran.
    const int runs = fake().runs;
    const float p = c.d->ProcessFrame(c.samples, c.count);
    EXPECT_EQ(p >= 0, c.processed) << c.count << (c.d == &vad ? " (16 kHz)" : " (field)");
    EXPECT_EQ(fake().runs - runs, c.processed ? 1 : 0) << c.count;
  }
}

// Initialize again: at the same rate only a reset (the state is zeroed, the
// model kept); the 48 kHz members keep the model at a new rate too.
TEST_F(NeuralDetectorsTest, InitializeAgainResets) {
  // The sink takes lines down to verbose, because the reset and success messages checked below are
  // not errors.
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
  VoiceFieldDetectionImpl field(Config(), VoiceFieldDetectionImpl::kCapture);
  ASSERT_EQ(field.Initialize(48000), NeuralDetector::kOk);
  field.Enable(true);
  const std::vector<int16_t> vowel = Vowel(48000, 48000);
  const std::vector<float> first = Probabilities(field, vowel, 480);
  ASSERT_EQ(field.Initialize(48000), NeuralDetector::kOk);
  EXPECT_EQ(field.last_result(), 0.0f);
  EXPECT_TRUE(sink.Contains("qorv field vad reset, samplerate: 48000."));
  // The state is zeroed: the smoothing climbs again from nothing (kept, it
  // would answer 1 at once). The transformer keeps its last hop.
  ASSERT_EQ(first.back(), 1.0f);
  const std::vector<float> again = Probabilities(field, vowel, 480);
  EXPECT_LT(again[0], 0.2f);
  EXPECT_LT(again[1], 0.8f);
  EXPECT_EQ(again[5], 1.0f);
  // A third Initialize, now with a new rate. The single create counted below shows that the loaded
  // model survives both the reset and the rate change.
  ASSERT_EQ(field.Initialize(16000), NeuralDetector::kOk);
  EXPECT_EQ(field.sample_rate(), 16000);
  EXPECT_GT(field.ProcessFrame(Vowel(16000, 160).data(), 160), -1.0f);
  EXPECT_EQ(fake().creates, 1);
  EXPECT_EQ(sink.LinesContaining("qorv field vad initialize succeed. sample_rate: 48000").size(), 1u);
  // Frames were processed after all three Initialize calls, yet the line appears once, so a
  // repeated Initialize does not bring it back.
  EXPECT_EQ(sink.LinesContaining("qorv field vad is processed. Current mode is:0").size(), 1u);

  VoiceDetectionImpl3 vad(Config());
  ASSERT_EQ(vad.Initialize(16000), NeuralDetector::kOk);
  ASSERT_EQ(vad.Initialize(16000), NeuralDetector::kOk);
  // 8000 Hz is refused even though the detector is already running at 16000 Hz.
  EXPECT_EQ(vad.Initialize(8000), NeuralDetector::kError);
  EXPECT_TRUE(sink.Contains("qorv vad reset, samplerate: 16000."));
  EXPECT_TRUE(sink.Contains("unsupported sample rate."));
  // One create for the field detector and one for this one: neither its repeated Initialize nor
  // the refused rate made another.
  EXPECT_EQ(fake().creates, 2);
}

TEST_F(NeuralDetectorsTest, FailuresSayWhyOnceAndProcessNothing) {
  const std::string& without_destroy = test::kFakeWithoutDestroyFolder;
  struct Case {
    const char* name;
    Kind kind;
    std::string library;
    int rate;
    // Pointer to the member of the fake's state that provokes the failure; null where the library
    // path or the rate is the cause. `value` is what gets stored, and for model load failures it
    // must turn up in the logged line.
    int QorvFakeState::*knob;
    int value;
    std::string line;
  } cases[] = {
      {"library missing", kFieldCapture, "/nonexistent", 48000, nullptr, 0, "qorv dnn inference func load error"},
      {"entry missing", kVoice16k, without_destroy, 16000, nullptr, 0, "qorv dnn inference func load error"},
      {"create fails", kMusic, test::kFakeFolder, 48000, &QorvFakeState::fail_create, 1, "qorv dnn inference create error."},
      {"model load fails", kFieldCapture, test::kFakeFolder, 32000, &QorvFakeState::fail_model_load, 7,
       "qorv nnvad model load error, result: 7 ,model path: " + dir_ + "/qorv/qorv_voice_field_rawinput_v1.0.nn."},
      {"music model load fails", kMusic, test::kFakeFolder, 16000, &QorvFakeState::fail_model_load, 3,
       "qorv music detect model load error, result: 3 ,model path: " + dir_ + "/qorv/music_v1.0_48k.nn."},
      {"input smaller than written", kFieldCapture, test::kFakeFolder, 48000, &QorvFakeState::short_input_bytes, 4,
       "tensor or transformer new failed."},
      {"16 kHz output smaller than read", kVoice16k, test::kFakeFolder, 16000, &QorvFakeState::short_output_bytes, 4,
       "tensor or transformer new failed."},
      {"input smaller, no state", kMusic, test::kFakeFolder, 48000, &QorvFakeState::short_input_bytes, 4,
       "tensor or transformer new failed."},
      {"output smaller, no state", kFieldRender, test::kFakeFolder, 48000, &QorvFakeState::short_output_bytes, 1,
       "tensor or transformer new failed."},
      {"unsupported rate", kFieldCapture, test::kFakeFolder, 44100, nullptr, 0, "unsupported sample rate:44100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened anew for each case. The table relies on knobs starting from rest: fail_create left
    // set from the third case would hide the model load failure expected in the fourth.
    vela::test::QorvFakeHandle held(test::kFakeFolder);
    if (c.knob)
      held.state()->*c.knob = c.value;
    // The case's name decides this: a name containing "no state" switches the state off, so
    // renaming a case can change what it tests.
    held.state()->no_state = std::string(c.name).find("no state") != std::string::npos;
    {
      CapturingLogSink sink;
      ScopedLogSink scoped(&sink, LogSeverity::kWarning);
      // The detector lives in this inner block so that its destructor has run before creates and
      // destroys are compared below.
      std::unique_ptr<NeuralDetector> d = Make(c.kind, Config(c.library));
      EXPECT_EQ(d->Initialize(c.rate), NeuralDetector::kError);
      EXPECT_EQ(sink.LinesContaining(c.line).size(), 1u) << c.line;
      d->Enable(true);
      // At 44100 Hz a 10 ms frame would have 441 samples and be refused for its length. Sending
      // 480 makes the refusal come from the failed Initialize.
      const int rate = c.rate == 44100 ? 48000 : c.rate;
      const std::vector<int16_t> vowel = Vowel(rate, rate / 100);
      EXPECT_EQ(d->ProcessFrame(vowel.data(), vowel.size()), NeuralDetector::kNoResult);
      if (c.library == "/nonexistent") {
        EXPECT_EQ(sink.LinesContaining("qorv dll load error,lib path:/nonexistent/libqorv_se.so").size(), 1u);
      }
    }
    // No model may run after a failed Initialize, even though the detector was enabled and given a
    // frame of valid length.
    EXPECT_EQ(held.state()->runs, 0);
    if (c.library != without_destroy) {
      EXPECT_EQ(held.state()->destroys, held.state()->creates);
    }
  }
}

}  // namespace
}  // namespace vela::media::apm

#include "speech/pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "speech/pipeline_components.h"
#include "speech/speech_test_util.h"
#include "speech/test_signals.h"
#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

using test::ErrorOf;
using test::Harmonic;
using test::IsToolkitError;

// The pitch component at 16 kHz with 10 ms hops, the raw log pitch added
// (the fourth value), fed hop by hop as the pipeline does.
struct PitchRig {
  explicit PitchRig(int32_t frames_per_chunk) {
    pitch.input_dim = 160;
    pitch.pitch_options.frames_per_chunk = frames_per_chunk;
    pitch.post_options.add_raw_log_pitch = true;
    FrontendComponent::Connect(&pitch, nullptr);
    FrontendComponent::Connect(&sink, &pitch);
    pitch.Init();
    sink.Init();
  }
  void PushHops(const std::vector<float>& audio, size_t first, size_t count) {
    for (size_t h = first; h < first + count; ++h) {
      ASSERT_TRUE(pitch.Push(nullptr, audio.data() + h * 160, 160));
      pitch.Process();
      sink.Process();
    }
  }
  const std::vector<std::vector<float>>& Run(const std::vector<float>& audio) {
    PushHops(audio, 0, audio.size() / 160);
    pitch.Flush();
    sink.Process();
    return sink.frames;
  }
  FrontendComponent_Waveform2Pitch pitch;
  test::FrameCollector sink;
};

TEST(PitchTrackerTest, TracksHarmonicSignalsCleanAndInNoise) {
  test::QuietToolkitLog quiet;
  struct Case {
    double start, end;
  } contours[] = {{80, 80}, {150, 150}, {250, 250}, {350, 350}, {80, 350}, {350, 80}};
  const double seconds = 2.0;
  for (const Case& c : contours)
    for (double snr : {double{INFINITY}, 10.0})
      for (int32_t chunk : {1, 10, 25}) {
        SCOPED_TRACE(::testing::Message() << c.start << "->" << c.end << " Hz, SNR " << snr << " dB, chunk " << chunk);
        const std::vector<float> audio = Harmonic(seconds, c.start, c.end, snr);
        PitchRig rig(chunk);
        const auto& frames = rig.Run(audio);
        // Frames of 25 ms every 10 ms that fit in the audio.
        ASSERT_EQ(frames.size(), static_cast<size_t>((seconds * 1000 - 25) / 10) + 1);
        size_t good = 0;
        for (size_t t = 0; t < frames.size(); ++t) {
          const double centre = (t * 0.010 + 0.0125) / seconds;
          const double f0 = c.start + (c.end - c.start) * centre;
          const double tracked = std::exp(double{frames[t][3]});
          good += std::fabs(tracked - f0) <= 0.02 * f0;
        }
        EXPECT_GE(good, static_cast<size_t>(std::ceil(0.95 * frames.size())));
      }
}

// The voicing feature of harmonic frames lies below every noise-only frame's.
TEST(PitchTrackerTest, VoicingFeatureSeparatesHarmonicFromNoise) {
  test::QuietToolkitLog quiet;
  std::vector<float> audio = Harmonic(1.0, 180, 180, INFINITY);
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 2000.0f);
  for (int i = 0; i < 16000; ++i) audio.push_back(std::round(noise(gen)));
  PitchRig rig(10);
  const auto& frames = rig.Run(audio);
  ASSERT_GT(frames.size(), 190u);
  float voiced_max = -10.0f, noise_min = 10.0f;
  for (size_t t = 5; t < 90; ++t) voiced_max = std::max(voiced_max, frames[t][0]);
  for (size_t t = 110; t < frames.size(); ++t) noise_min = std::min(noise_min, frames[t][0]);
  EXPECT_LT(voiced_max, noise_min);
}

// Hops go to the tracker in chunks of frames-per-chunk hops; what is left
// goes at Flush.
TEST(PitchComponentTest, HandsHopsOverInChunks) {
  test::QuietToolkitLog quiet;
  const std::vector<float> audio = Harmonic(0.25, 200, 200, INFINITY);
  PitchRig rig(10);
  rig.PushHops(audio, 0, 9);
  EXPECT_EQ(rig.pitch.source()->accepted(), 0);
  rig.PushHops(audio, 9, 1);
  EXPECT_EQ(rig.pitch.source()->accepted(), 1600);
  rig.PushHops(audio, 10, 15);
  EXPECT_EQ(rig.pitch.source()->accepted(), 3200);
  EXPECT_EQ(rig.pitch.inputs[0].count, 5u);
  const size_t before = rig.sink.frames.size();
  rig.pitch.Flush();
  rig.sink.Process();
  // 250 ms: (250 - 25) / 10 + 1 frames, the last ones only once the input ended.
  EXPECT_EQ(rig.sink.frames.size(), 23u);
  EXPECT_LT(before, 23u);
  EXPECT_EQ(rig.pitch.source()->accepted(), 0);  // a new tracker
}

TEST(PitchComponentTest, RefusesOptionsItCannotRun) {
  struct Case {
    const char* name;
    std::function<void(FrontendComponent_Waveform2Pitch&)> set;
    const char* message;
  } cases[] = {
      {"no chunk", [](auto& p) { p.pitch_options.frames_per_chunk = 0; }, "frames-per-chunk must be at least 1"},
      {"window shift of no sample", [](auto& p) { p.pitch_options.frame_shift_ms = 0.1f; },
       "Waveform2Pitch::frame-shift"},
      {"window of no sample", [](auto& p) { p.pitch_options.frame_length_ms = 0.2f; },
       "Waveform2Pitch::frame-length"},
      {"hop other than the pipeline's", [](auto& p) { p.pitch_options.samp_freq = 8000.0f; },
       "gives hops of 80 samples; the pipeline cuts hops of 160"},
      {"cutoff above the analysis Nyquist", [](auto& p) { p.pitch_options.lowpass_cutoff = 2500.0f; },
       "Waveform2Pitch::lowpass-cutoff"},
      {"empty search range", [](auto& p) { p.pitch_options.min_f0 = 500.0f; }, "Waveform2Pitch::min-f0"},
      {"lag grid without steps", [](auto& p) { p.pitch_options.delta_pitch = 0.0f; }, "Waveform2Pitch::delta-pitch"},
      {"lag grid too fine", [](auto& p) { p.pitch_options.delta_pitch = 1e-7f; }, "Waveform2Pitch::delta-pitch"},
      {"no feature", [](auto& p) {
         p.post_options.add_pov_feature = p.post_options.add_normalized_log_pitch = false;
         p.post_options.add_delta_pitch = false;
       }, "no pitch feature"},
      {"negative context", [](auto& p) { p.post_options.normalization_right_context = -1; },
       "Waveform2Pitch::normalization-left-context"},
      {"delta window 0", [](auto& p) { p.post_options.delta_window = 0; }, "Waveform2Pitch::delta-window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontendComponent_Waveform2Pitch pitch;
    pitch.input_dim = 160;
    pitch.pitch_options.frames_per_chunk = 10;
    c.set(pitch);
    FrontendComponent::Connect(&pitch, nullptr);
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { pitch.Init(); }), "Init", c.message));
  }
}

// ---------------------------------------------------------------------------
// The Viterbi step.

TEST(ViterbiFrameTest, EqualPreviousCostsKeepTheirOwnState) {
  PitchOptions opts;
  const std::vector<float> lags = BuildLagGrid(opts.min_f0, opts.max_f0, opts.delta_pitch);
  ASSERT_EQ(lags.size(), 417u);
  const size_t q = lags.size();
  std::vector<float> nccf(q, 0.3f), prev(q, 2.0f), cur;
  ViterbiFrame::Bounds bounds;
  ViterbiFrame f(static_cast<int32_t>(q));
  f.Advance(opts, nccf.data(), lags, prev, &bounds, &cur);
  for (size_t i = 0; i < q; ++i) {
    ASSERT_EQ(f.states()[i].back, static_cast<int32_t>(i)) << i;
    ASSERT_FLOAT_EQ(cur[i], 2.0f + 1.0f - 0.3f + opts.soft_min_f0 * lags[i] * 0.3f) << i;
  }
  // One state: the only predecessor.
  ViterbiFrame one(1);
  std::vector<float> single_lag{lags[0]}, single_nccf{0.5f}, single_prev{1.0f};
  bounds.clear();
  one.Advance(opts, single_nccf.data(), single_lag, single_prev, &bounds, &cur);
  EXPECT_EQ(one.states()[0].back, 0);
}

// The bounded search finds each state's cheapest predecessor, as the full
// search over every pair does, for forward costs of the shapes the tracker
// meets (a valley with a few rival valleys and ripple).
TEST(ViterbiFrameTest, BoundedSearchFindsTheCheapestPredecessor) {
  PitchOptions opts;
  const std::vector<float> lags = BuildLagGrid(opts.min_f0, opts.max_f0, opts.delta_pitch);
  const int32_t q = static_cast<int32_t>(lags.size());
  const float factor = static_cast<float>(std::pow(std::log(1.0 + double{opts.delta_pitch}), 2.0)) * opts.penalty_factor;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  ViterbiFrame::Bounds bounds;
  for (int round = 0; round < 50; ++round) {
    std::vector<float> prev(static_cast<size_t>(q)), nccf(static_cast<size_t>(q)), cur;
    const float centre = u(gen) * q, rival = u(gen) * q;
    for (int32_t j = 0; j < q; ++j) {
      const float a = (j - centre) / q, b = (j - rival) / q;
      prev[static_cast<size_t>(j)] = std::min(20.0f * a * a, 0.3f + 20.0f * b * b) + 0.05f * u(gen);
      nccf[static_cast<size_t>(j)] = u(gen);
    }
    ViterbiFrame f(q);
    f.Advance(opts, nccf.data(), lags, prev, &bounds, &cur);
    for (int32_t i = 0; i < q; ++i) {
      float best = INFINITY;
      for (int32_t j = 0; j < q; ++j)
        best = std::min(best, static_cast<float>((j - i) * (j - i)) * factor + prev[static_cast<size_t>(j)]);
      const float local = 1.0f - nccf[static_cast<size_t>(i)] + opts.soft_min_f0 * lags[static_cast<size_t>(i)] * nccf[static_cast<size_t>(i)];
      ASSERT_FLOAT_EQ(cur[static_cast<size_t>(i)], best + local) << "round " << round << " state " << i;
    }
  }
}

TEST(PitchTrackerTest, GeometryOfTheDefaults) {
  PitchTracker tracker{PitchOptions{}};
  EXPECT_EQ(tracker.window_shift(), 40);
  EXPECT_EQ(tracker.window_size(), 100);
  EXPECT_EQ(tracker.first_lag(), 8);
  EXPECT_EQ(tracker.last_lag(), 82);
  EXPECT_EQ(tracker.lags().size(), 417u);
  // 182 samples at 4 kHz are 728 at 16 kHz: the first frame needs them all.
  test::QuietToolkitLog quiet;
  const std::vector<float> audio = Harmonic(0.1, 200, 200, INFINITY);
  tracker.AcceptSamples(audio.data(), 720);
  EXPECT_EQ(tracker.FramesReady(), 0);
  tracker.AcceptSamples(audio.data() + 720, 800 - 720);
  EXPECT_EQ(tracker.FramesReady(), 1);
  tracker.AcceptSamples(audio.data() + 800, 1600 - 800);
  EXPECT_EQ(tracker.FramesReady(), 1 + (400 - 182) / 40);
  // At the end, frames need only the 100-sample window.
  tracker.InputFinished();
  EXPECT_EQ(tracker.FramesReady(), (400 - 100) / 40 + 1);
  EXPECT_TRUE(tracker.IsFinalFrame(tracker.FramesReady() - 1));
  float frame[2];
  EXPECT_FALSE(ErrorOf([&] { tracker.ReadFrame(tracker.FramesReady(), frame); }).empty());
}

// The search drops the records of frames before the point where every path
// has merged: the path it reports is the same as the full search's, and it
// holds a few frames however long the input. A short merge limit bounds it
// tighter still, also after the first merge: the syllables of the vowel
// sequence merge often, but at times only some 140 frames back.
TEST(PitchTrackerTest, PruningKeepsThePathAndBoundsTheSearch) {
  test::QuietToolkitLog quiet;
  std::vector<int16_t> vowels = test::VowelSequence().Next(20 * 16000);
  const struct {
    const char* name;
    std::vector<float> audio;
  } signals[] = {{"glide", Harmonic(6.0, 90, 300, 10.0)}, {"vowels", std::vector<float>(vowels.begin(), vowels.end())}};
  PitchOptions opts;
  opts.recompute_frame = 0;  // no early re-scoring: pruning from the start
  struct Run {
    bool prune;
    int32_t merge_limit;
  } runs[] = {{false, 1000}, {true, 1000}, {true, 4}, {true, 20}};
  for (const auto& signal : signals) {
    const std::vector<float>& audio = signal.audio;
    const size_t frames = audio.size() / 160;
    std::vector<std::vector<float>> paths;
    for (const Run& r : runs) {
      SCOPED_TRACE(::testing::Message() << signal.name << " " << r.prune << "," << r.merge_limit);
      PitchFeatureSource source(opts);
      source.tracker().set_pruning(r.prune);
      source.tracker().set_merge_limit(r.merge_limit);
      std::vector<float> path;
      size_t most_held = 0;
      int32_t read = 0;
      for (size_t at = 0; at < audio.size(); at += 1600) {
        source.AcceptSamples(audio.data() + at, static_cast<int64_t>(std::min<size_t>(1600, audio.size() - at)));
        most_held = std::max(most_held, source.tracker().held_frames());
        // Read as the post-processor does: each frame once, and tell the
        // tracker what later reads need.
        for (; read < source.FramesReady(); ++read) {
          float frame[2];
          source.ReadFrame(read, frame);
          path.push_back(frame[1]);
          source.tracker().KeepFrom(read + 1);
        }
      }
      // Only a short limit ends a search whose paths have not merged; one of
      // 4 frames is shorter than some merges of either signal.
      if (r.merge_limit >= 1000) {
        EXPECT_EQ(source.tracker().frames_fixed_unmerged(), 0);
      }
      if (r.merge_limit == 4) {
        EXPECT_GT(source.tracker().frames_fixed_unmerged(), 0);
      }
      if (r.prune) {
        EXPECT_LE(most_held, static_cast<size_t>(r.merge_limit < 1000 ? r.merge_limit + 11 : 200));
      } else {
        EXPECT_GE(most_held, frames - 10);
      }
      EXPECT_LE(source.tracker().held_path(), r.prune ? 200u : frames);
      paths.push_back(path);
    }
    // Frames are read as they come, so a later trace-back can still change a
    // frame read before it: only the full search and the merged pruning are
    // comparable, and they must agree exactly.
    EXPECT_EQ(paths[1], paths[0]) << signal.name;
    EXPECT_EQ(paths[2].size(), paths[0].size()) << signal.name;
    EXPECT_EQ(paths[3].size(), paths[0].size()) << signal.name;
  }
}

// ---------------------------------------------------------------------------
// Post-processing over a source of given frames.

class GivenFrames : public PitchFeatureSource {
 public:
  GivenFrames(std::vector<std::pair<float, float>> frames, bool finished)
      : PitchFeatureSource(PitchOptions{}), frames_(std::move(frames)), finished_(finished) {}
  int32_t FramesReady() const override { return static_cast<int32_t>(frames_.size()); }
  bool IsFinalFrame(int32_t t) const override { return finished_ && t + 1 == FramesReady(); }
  void ReadFrame(int32_t t, float* out) const override {
    ToolkitAssert(t >= 0 && t < FramesReady());
    out[0] = frames_[static_cast<size_t>(t)].first;
    out[1] = frames_[static_cast<size_t>(t)].second;
  }

 private:
  std::vector<std::pair<float, float>> frames_;
  bool finished_;
};

TEST(PitchPostTest, VoicingValues) {
  const struct {
    float nccf, pov_feature, probability;
  } cases[] = {
      {1.0f, -1.4976102f, 0.99989897f}, {0.0f, 0.0000300037f, 0.00074826f}, {-1.0f, 0.21915562f, 0.99989897f},
      {0.5f, NAN, 0.0637873f},          {-0.5f, NAN, 0.0637873f},           {1.7f, -1.4976102f, 0.99989897f},
      {-4.0f, 0.21915562f, 0.99989897f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nccf);
    EXPECT_NEAR(VoicingProbability(c.nccf), c.probability, 1e-6);
    if (std::isnan(c.pov_feature)) continue;
    GivenFrames source({{c.nccf, 100.0f}}, true);
    PitchPostProcessor post(PitchPostOptions{}, &source, 1);
    float out[3];
    post.ReadFrame(0, out);
    EXPECT_NEAR(out[0], c.pov_feature, 2e-6);
  }
}

TEST(PitchPostTest, WindowsDelayAndReadiness) {
  std::vector<std::pair<float, float>> frames;
  for (int t = 0; t < 10; ++t) frames.push_back({0.9f, 100.0f * std::pow(1.1f, static_cast<float>(t))});
  PitchPostOptions opts;
  opts.delta_pitch_noise_stddev = 0.0f;
  opts.add_raw_log_pitch = true;
  {
    // Delta of frame 0: frames 0..2, its two left taps on frame 0.
    GivenFrames source(frames, true);
    PitchPostProcessor post(opts, &source, 1);
    ASSERT_EQ(post.Dimension(), 4);
    float out[4];
    post.ReadFrame(0, out);
    const double x0 = std::log(100.0), x1 = std::log(110.0), x2 = std::log(121.0);
    EXPECT_NEAR(out[2], 10.0 * (-0.3 * x0 + 0.1 * x1 + 0.2 * x2), 1e-4);
    EXPECT_NEAR(out[3], x0, 1e-5);
    // All ten frames in the window (contexts of 75): the mean log pitch
    // weighs every frame by the same voicing probability.
    double mean = 0;
    for (int t = 0; t < 10; ++t) mean += std::log(frames[static_cast<size_t>(t)].second) / 10.0;
    EXPECT_NEAR(out[1], 2.0 * (x0 - mean), 1e-4);
  }
  {
    // Finished with fewer frames than the right context: all are ready.
    GivenFrames finished(frames, true), open(frames, false);
    opts.delay = 3;
    PitchPostProcessor post(opts, &finished, 1), waiting(opts, &open, 1);
    EXPECT_EQ(post.FramesReady(), 13);
    EXPECT_EQ(waiting.FramesReady(), 0);
    float first[4], out[4];
    post.ReadFrame(0, first);
    for (int t = 1; t <= 3; ++t) {
      post.ReadFrame(t, out);
      EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(first, first + 4)) << t;
    }
    post.ReadFrame(4, out);
    EXPECT_NE(out[3], first[3]);
  }
}

TEST(PitchPostTest, NoiseIsReproducibleForOneSeed) {
  GivenFrames source({{0.9f, 100.0f}}, true);
  PitchPostProcessor a(PitchPostOptions{}, &source, 11), b(PitchPostOptions{}, &source, 11),
      c(PitchPostOptions{}, &source, 12);
  double sum = 0, sum_sq = 0;
  bool differs = false;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const float x = a.GaussianDraw();
    ASSERT_EQ(x, b.GaussianDraw()) << i;
    differs = differs || x != c.GaussianDraw();
    sum += x;
    sum_sq += double{x} * x;
  }
  EXPECT_TRUE(differs);
  EXPECT_NEAR(sum / n, 0.0, 0.03);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.05);
}

}  // namespace
}  // namespace vela::speech

/*
 * Checks the level meter, activity detector, queues, windowed framer and filter designer of the
 * AEC4 signal helpers against values worked out by hand or from theory. Most tests walk a table of
 * cases, build fresh state for each, set the fields a rule depends on and then compare both the
 * result and the state left behind. Meters and detectors get their channels and rate before
 * Configure, and a detector is also Reset before its first frame. Refused calls are checked twice
 * over: by their return value, and by sentinels or state that must not have moved.
 */
#include "media_engine/audio_processing/aec4/aec4_signal_utils.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vela::media {
namespace {

std::vector<int16_t> Constant(int16_t value, int n) { return std::vector<int16_t>(n, value); }

// Level relative to 32768, so 16384 gives -6.02 dB and 1 gives -90.31 dB. A magnitude of 0 would
// give minus infinity, which the tests check in the table directly.
double Db(int magnitude) { return 20.0 * std::log10(magnitude / 32768.0); }

// The envelope's edges: full scale reads 0 dB (or just below), a zero sample
// lets the envelope decay by exactly `decay` per sample, two channels follow
// the louder sample, and other layouts or over-long calls change nothing.
TEST(Aec4LevelMeterTest, EnvelopeEdges) {
  struct Case {
    const char* name;
    int channels;
    std::vector<int16_t> samples;
    // Holds one value per frame, not per sample: four samples in two channels expect two values.
    // An empty list means the call must write nothing and leave the level at -150.
    std::vector<float> expected;  // per frame, dB
  };
  // 80000 / 4800000 is 1/60 dB per sample, so a fall of 80 dB takes 4800 samples, which is 300 ms
  // at 16 kHz.
  const float decay = 80000.0f / (16000.0f * 300.0f);
  const float half = static_cast<float>(Db(16384));
  const std::vector<Case> cases = {
      {"negative full scale", 1, {-32768}, {0.0f}},
      {"positive full scale", 1, {32767}, {static_cast<float>(Db(32767))}},
      {"zeros decay from the carried level", 1, {16384, 0, 0, 0}, {half, half - decay, half - 2 * decay, half - 3 * decay}},
      {"a louder sample lifts at once", 1, {0, 8192, 16384}, {-150.0f - decay, static_cast<float>(Db(8192)), half}},
      {"two channels take the louder", 2, {100, -16384, 0, 0}, {half, half - decay}},
      {"three channels do nothing", 3, {16384, 16384, 16384}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Aec4LevelMeter meter;
    meter.channels = c.channels;
    meter.rate = 16000;
    Aec4LevelMeter_Configure(&meter);
    EXPECT_FLOAT_EQ(meter.decay, decay);
    // The extra element keeps its marker value unless the meter writes beyond the frames it was
    // given. With two channels the marker checked sits right after the last frame, well inside the
    // buffer.
    std::vector<float> out(c.samples.size() + 1, 12345.0f);
    Aec4LevelMeter_Envelope(&meter, c.samples.data(), static_cast<int>(c.samples.size()), out.data());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-4) << "frame " << i;
    EXPECT_EQ(out[c.expected.size()], 12345.0f) << "wrote past its frames";
    EXPECT_FLOAT_EQ(meter.level, c.expected.empty() ? -150.0f : c.expected.back());
  }
}

TEST(Aec4LevelMeterTest, MeanEnvelopeRefusesWhatItCannotHold) {
  Aec4LevelMeter meter;
  meter.rate = 16000;
  Aec4LevelMeter_Configure(&meter);
  // Sized for the longest call below, the two-channel one that is a single frame over the limit.
  const auto samples = Constant(16384, 2 * kAec4MaxMeterFrames + 2);

  EXPECT_NEAR(Aec4LevelMeter_MeanEnvelope(&meter, samples.data(), kAec4MaxMeterFrames), Db(16384), 1e-4);
  // The accepted call left the level at -6.02 dB. Going back to -150 makes any movement by the
  // refused call visible, since the same samples would lift it again.
  meter.level = -150.0f;
  EXPECT_TRUE(std::isnan(Aec4LevelMeter_MeanEnvelope(&meter, samples.data(), kAec4MaxMeterFrames + 1)));
  EXPECT_EQ(meter.level, -150.0f) << "a refused call moved the envelope";
  EXPECT_TRUE(std::isnan(Aec4LevelMeter_MeanEnvelope(&meter, samples.data(), 0)));

  // Two channels: 2 x 1056 samples are 1056 frames and fit.
  meter.channels = 2;
  EXPECT_NEAR(Aec4LevelMeter_MeanEnvelope(&meter, samples.data(), 2 * kAec4MaxMeterFrames), Db(16384), 1e-4);
  EXPECT_TRUE(std::isnan(Aec4LevelMeter_MeanEnvelope(&meter, samples.data(), 2 * kAec4MaxMeterFrames + 2)));
  // Eight samples are two whole frames of four channels and far below the length limit, so only
  // the channel count can cause this refusal.
  meter.channels = 4;
  EXPECT_TRUE(std::isnan(Aec4LevelMeter_MeanEnvelope(&meter, samples.data(), 8)));
}

// Meters configured on several threads at once all read the complete table.
TEST(Aec4LevelMeterTest, TableIsCompleteForConcurrentFirstConfigurations) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized while they run, so each thread writes its own
  // element without a lock.
  std::vector<float> read(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &read] {
      Aec4LevelMeter meter;
      meter.rate = 8000 + 1000 * t;
      Aec4LevelMeter_Configure(&meter);
      const float* table = Aec4DbTable();
      // Samples both ends and the middle of the table. Entry 32768 is 0 dB, so the sum should be
      // -90.31 - 6.02 = -96.33; an entry not yet filled in would shift it.
      read[t] = table[1] + table[16384] + table[32768];
    });
  }
  // Joining first makes the threads' writes to read visible here and keeps the captured reference
  // valid for as long as they run.
  for (auto& thread : threads) thread.join();
  const float* table = Aec4DbTable();
  EXPECT_TRUE(std::isinf(table[0]) && table[0] < 0);
  EXPECT_EQ(table[32768], 0.0f);
  for (float value : read) EXPECT_NEAR(value, Db(1) + Db(16384), 1e-3);
}

// Returns a detector the caller owns, configured for 16 kHz mono. It starts with its floor at 0 dB
// and its meter at -150 dB; tests that need another state overwrite the fields afterwards, because
// Reset would undo earlier settings.
std::unique_ptr<Aec4ActivityDetector> MakeDetector() {
  auto d = std::make_unique<Aec4ActivityDetector>();
  d->channels = 1;
  d->rate = 16000;
  Aec4ActivityDetector_Configure(d.get());
  Aec4ActivityDetector_Reset(d.get());
  return d;
}

// The floor rules, one frame at a time: frames of constant amplitude after a
// reset meter have their table value as peak and as mean.
TEST(Aec4ActivityDetectorTest, NoiseFloorRules) {
  struct Case {
    const char* name;
    float floor;
    int16_t amplitude;
    int frames;
    float expected_floor;
  };
  const float db104 = static_cast<float>(Db(104));  // -49.97
  // Amplitudes in dB: 1 is -90.31, 20 is -64.29, 33 is -59.94, 104 is -49.97, 1040 is -29.97 and
  // 3000 is -20.77. Against a floor of -50, 20 dips by 14.29 dB and is ignored while 33 dips by
  // 9.94 and is taken. Upwards, 1040 stands 20.03 dB over that floor and counts, 3000 stands 29.23
  // over and does not. A rise from -52 could reach -45, so the peak of -49.97 is the limit
  // instead.
  const std::vector<Case> cases = {
      {"a dip of more than 10 dB under a low floor keeps it", -50.0f, 20, 1, -50.0f},
      {"a dip of just under 10 dB takes it down", -50.0f, 33, 1, static_cast<float>(Db(33))},
      {"a smaller dip takes the floor down", -45.0f, 104, 1, db104},
      {"a dip from a high floor takes it down at once", -30.0f, 104, 1, db104},
      {"a peak under -80 dB sets -80", 0.0f, 1, 1, -80.0f},
      {"99 higher peaks leave the floor", -60.0f, 104, 99, -60.0f},
      {"the 100th raises it by at most 7 dB", -60.0f, 104, 100, -53.0f},
      {"a rise under 7 dB goes to the smallest peak", -52.0f, 104, 100, db104},
      {"a loud peak over a quiet floor is left out", -50.0f, 3000, 100, -50.0f},
      {"a peak under 21 dB over the floor counts", -50.0f, 1040, 100, -43.0f},
      {"a loud peak over a very low floor counts", -60.0f, 3000, 100, -53.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = MakeDetector();
    d->noise = c.floor;
    const auto frame = Constant(c.amplitude, 160);
    float threshold = 0.0f;
    for (int i = 0; i < c.frames; ++i) {
      // Starting below the level of any amplitude in the table lets the first sample set the
      // envelope, so no frame depends on the one before it.
      d->meter.level = -150.0f;
      ASSERT_GE(Aec4ActivityDetector_Process(d.get(), frame.data(), 160, &threshold), 0);
    }
    EXPECT_NEAR(d->noise, c.expected_floor, 1e-4);
  }
}

// Threshold, decision and hang of one frame from a set state: values worked
// out by hand from the detector's rules.
TEST(Aec4ActivityDetectorTest, ThresholdDecisionAndHang) {
  // The first three numbers are the state written into the detector, the two halves shape the
  // frame, and the rest is what one call must return and leave behind. Different halves give a
  // frame whose level changes midway.
  struct Case {
    const char* name;
    float floor;
    int active;
    int hang;
    int16_t first_half;
    int16_t second_half;
    int expected_result;
    float expected_threshold;
    int expected_active;
    int expected_hang;
  };
  // The two cases with 328 show what the hang does: that frame reads -39.99 dB, which is over the
  // threshold of -52.57 with a hang of 11 but under -31.64 when only one frame is left. The rising
  // frame goes from -49.97 to -44.97 dB. A hang in progress drops by one per frame, and the loud
  // frame sets it to 11.
  const std::vector<Case> cases = {
      {"loud over a quiet floor: active, threshold at its lower limit", -60.0f, 0, 0, 1040, 1040, 1, -50.0f, 1, 11},
      {"quiet without hang", -60.0f, 0, 0, 41, 41, 0, -50.0f, 0, 0},
      {"quiet in the hang: the lowered threshold keeps it active", -30.0f, 1, 11, 328, 328, 1, -52.574502f, 0, 10},
      {"the last hang frame decides inactive", -30.0f, 0, 1, 328, 328, 0, -31.641522f, 0, 0},
      {"a rising frame in the hang lowers the threshold further", -48.0f, 1, 11, 104, 185, 1, -54.112545f, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = MakeDetector();
    d->noise = c.floor;
    d->active = c.active;
    d->hang = c.hang;
    std::vector<int16_t> frame = Constant(c.first_half, 80);
    // Growing the vector keeps the first 80 samples and fills only the new 80 with the second
    // amplitude.
    frame.resize(160, c.second_half);
    float threshold = 0.0f;
    EXPECT_EQ(Aec4ActivityDetector_Process(d.get(), frame.data(), 160, &threshold), c.expected_result);
    EXPECT_NEAR(threshold, c.expected_threshold, 2e-4);
    EXPECT_EQ(d->active, c.expected_active);
    EXPECT_EQ(d->hang, c.expected_hang);
  }
}

// After activity the detector holds on for its hang: quiet frames at the
// floor stay active while the hang still lowers the threshold far enough
// (six frames), then it lets go; a loud frame re-arms it.
TEST(Aec4ActivityDetectorTest, HangRunsOutOverQuietFrames) {
  auto d = MakeDetector();
  // By the floor rules the first quiet frame, at -39.99 dB, pulls this floor down to its own
  // level, so later frames sit right at the floor.
  d->noise = -30.0f;
  const auto quiet = Constant(328, 160);  // -40 dB
  std::vector<int> results;
  float threshold = 0.0f;
  for (int i = 0; i < 12; ++i) {
    d->meter.level = -150.0f;
    results.push_back(Aec4ActivityDetector_Process(d.get(), quiet.data(), 160, &threshold));
  }
  // Nothing loud has been fed yet, so the six active results come from the state the detector
  // starts in. Twelve frames are enough for the hang to reach 0 well after the decision has turned
  // inactive.
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d->hang, 0);
  const auto loud = Constant(8192, 160);
  EXPECT_EQ(Aec4ActivityDetector_Process(d.get(), loud.data(), 160, &threshold), 1);
  EXPECT_EQ(d->hang, 11);
}

TEST(Aec4ActivityDetectorTest, RefusesOverlongFrames) {
  auto d = MakeDetector();
  const auto frame = Constant(1000, kAec4MaxMeterFrames + 1);
  // A marker the detector must not overwrite. The frame's level of about -30.3 dB would also pull
  // the floor down from 0 and lift the meter from -150, so the checks below would notice partial
  // processing.
  float threshold = 7.0f;
  EXPECT_EQ(Aec4ActivityDetector_Process(d.get(), frame.data(), kAec4MaxMeterFrames + 1, &threshold), -1);
  EXPECT_EQ(threshold, 7.0f);
  EXPECT_EQ(d->noise, 0.0f);
  EXPECT_EQ(d->meter.level, -150.0f);
}

TEST(Aec4QueueTest, SampleAndValueQueueEdges) {
  auto fifo = std::make_unique<Aec4SampleFifo>();
  const auto ones = Constant(1, kAec4SampleFifoSize);
  const int16_t three[3] = {7, 8, 9};

  // Pushing into a full queue drops the new samples.
  EXPECT_EQ(Aec4SampleFifo_Push(fifo.get(), ones.data(), kAec4SampleFifoSize - 2), kAec4SampleFifoSize - 2);
  // Only two places are free, so 7 and 8 go in, 9 is dropped and the return value is the number
  // stored.
  EXPECT_EQ(Aec4SampleFifo_Push(fifo.get(), three, 3), 2);
  EXPECT_EQ(fifo->count, kAec4SampleFifoSize);
  EXPECT_EQ(fifo->samples[kAec4SampleFifoSize - 1], 8);
  EXPECT_EQ(Aec4SampleFifo_Push(fifo.get(), three, 3), 0);

  // _Pop short changes nothing; a full pop takes from the front.
  Aec4SampleFifo_Clear(fifo.get());
  Aec4SampleFifo_Push(fifo.get(), three, 3);
  int16_t out[4] = {-1, -1, -1, -1};
  // Pop is all or nothing and returns a success flag rather than a count: 0 here with three
  // samples held and four asked for, 1 for the pop of two below.
  EXPECT_EQ(Aec4SampleFifo_Pop(fifo.get(), out, 4), 0);
  EXPECT_EQ(fifo->count, 3);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(Aec4SampleFifo_Pop(fifo.get(), out, 2), 1);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(fifo->count, 1);
  // What remains moves to the front, so the oldest sample is at index 0 after a pop.
  EXPECT_EQ(fifo->samples[0], 9);

  // _Take zero-fills what is missing and empties the queue.
  EXPECT_EQ(Aec4SampleQueue_Take(fifo.get(), out, 4), 3);
  // One sample was held and four were wanted, so the 3 returned by Take counts the zeros it had to
  // add. Unlike Pop, it hands out whatever there is.
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(fifo->count, 0);
  Aec4SampleFifo_Push(fifo.get(), three, 3);
  EXPECT_EQ(Aec4SampleQueue_Take(fifo.get(), out, 2), 0);
  EXPECT_EQ(fifo->count, 1);
  EXPECT_EQ(fifo->samples[0], 9);

  Aec4ValueFifo values;
  std::vector<int> many(kAec4ValueFifoSize + 5);
  // Each value equals its own index, so after dropping three the front must read 3.
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int>(i);
  EXPECT_EQ(Aec4ValueFifo_Push(&values, many.data(), static_cast<int>(many.size())), kAec4ValueFifoSize);
  Aec4ValueFifo_Drop(&values, 3);
  EXPECT_EQ(values.count, kAec4ValueFifoSize - 3);
  EXPECT_EQ(values.values[0], 3);
  // Asks to drop three more than are held; the count must stop at 0 instead of going negative.
  Aec4ValueFifo_Drop(&values, kAec4ValueFifoSize);
  EXPECT_EQ(values.count, 0);
}

TEST(Aec4WindowTest, WindowShapes) {
  struct Case {
    int type;
    int length;
    std::vector<float> expected;
  };
  // The windows are symmetric, with n running over length - 1. For a Hann window of length 4, n =
  // 1 gives 0.5 - 0.5 cos(2 pi / 3) = 0.75; dividing by the length instead would give 0.5. The
  // even lengths therefore have no sample at the peak of 1.
  const std::vector<Case> cases = {
      {kAec4Hann, 5, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
      {kAec4Hamming, 5, {0.08f, 0.54f, 1.0f, 0.54f, 0.08f}},
      {kAec4Triangle, 5, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
      {kAec4Triangle, 4, {0.0f, 2.0f / 3.0f, 2.0f / 3.0f, 0.0f}},
      {kAec4Hann, 4, {0.0f, 0.75f, 0.75f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " length " << c.length);
    Aec4WindowedFramer framer;
    ASSERT_EQ(Aec4WindowedFramer_Init(&framer, c.length, 1, c.type), 0);
    for (int i = 0; i < c.length; ++i) EXPECT_NEAR(framer.window[i], c.expected[i], 1e-6) << i;
  }
  Aec4WindowedFramer framer;
  // Refused in turn: a length of 1, for which length - 1 is zero, a hop longer than the window, a
  // window over the maximum, and an unknown type.
  EXPECT_EQ(Aec4WindowedFramer_Init(&framer, 1, 1, kAec4Hann), -1);
  EXPECT_EQ(Aec4WindowedFramer_Init(&framer, 8, 9, kAec4Hann), -1);
  EXPECT_EQ(Aec4WindowedFramer_Init(&framer, kAec4MaxWindow + 1, 1, kAec4Hann), -1);
  EXPECT_EQ(Aec4WindowedFramer_Init(&framer, 8, 4, 3), -1);
}

// Frames overlap by L - H: each frame is the window over the kept history
// and the new hop, for hops shorter and longer than the history.
TEST(Aec4WindowTest, FramerOverlapsItsHops) {
  struct Case {
    int length;
    int hop;
    std::vector<std::vector<int16_t>> hops;
    std::vector<std::vector<float>> unwindowed;
  };
  // History starts as zeros. With length 4 and hop 1 three samples are kept, so the kept part must
  // itself shift by one each time: 0 0 0 1, then 0 0 1 2. With hop 3 a single sample carries over,
  // and with hop equal to length none does.
  const std::vector<Case> cases = {
      {4, 2, {{1, 2}, {3, 4}, {5, 6}}, {{0, 0, 1, 2}, {1, 2, 3, 4}, {3, 4, 5, 6}}},
      {4, 1, {{1}, {2}, {3}, {4}, {5}}, {{0, 0, 0, 1}, {0, 0, 1, 2}, {0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}}},
      {4, 3, {{1, 2, 3}, {4, 5, 6}}, {{0, 1, 2, 3}, {3, 4, 5, 6}}},
      {3, 3, {{1, 2, 3}, {4, 5, 6}}, {{1, 2, 3}, {4, 5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "L " << c.length << " H " << c.hop);
    Aec4WindowedFramer framer;
    // Hamming ends at 0.08 rather than 0, so a wrong first or last sample still shows in the
    // product; a Hann window would hide it.
    ASSERT_EQ(Aec4WindowedFramer_Init(&framer, c.length, c.hop, kAec4Hamming), 0);
    for (size_t f = 0; f < c.hops.size(); ++f) {
      std::vector<float> out(c.length);
      Aec4WindowedFramer_Next(&framer, c.hops[f].data(), out.data());
      for (int i = 0; i < c.length; ++i) {
        EXPECT_FLOAT_EQ(out[i], framer.window[i] * c.unwindowed[f][i]) << "frame " << f << " sample " << i;
      }
    }
  }
}

TEST(Aec4FilterDesignTest, BilinearTransformOfKnownSections) {
  struct Case {
    const char* name;
    int order;
    std::vector<double> num, den, b, a;
  };
  // Coefficients run in ascending powers of s, so {4, 0, 1} is s^2 + 4. Substituting s = (1 - z) /
  // (1 + z), with z the one-sample delay, and clearing fractions gives (5 + 6z + 5z^2) / (6 - 2z)
  // for the fourth case; dividing by 6 makes a0 equal 1 and yields the listed values.
  const std::vector<Case> cases = {
      {"1 / (s + 1)", 1, {1, 0}, {1, 1}, {0.5, 0.5}, {1, 0}},
      {"s / (s + 1)", 1, {0, 1}, {1, 1}, {0.5, -0.5}, {1, 0}},
      {"1 / (s^2 + s + 1)", 2, {1, 0, 0}, {1, 1, 1}, {1.0 / 3, 2.0 / 3, 1.0 / 3}, {1, 0, 1.0 / 3}},
      {"(s^2 + 4) / (2 s^2 + 3 s + 1)", 2, {4, 0, 1}, {1, 3, 2}, {5.0 / 6, 1.0, 5.0 / 6}, {1, -1.0 / 3, 0}},
      {"a constant", 0, {3}, {2}, {1.5}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> b(c.order + 1), a(c.order + 1);
    ASSERT_EQ(Aec4_BilinearTransform(c.num.data(), c.den.data(), c.order, b.data(), a.data()), 0);
    for (int k = 0; k <= c.order; ++k) {
      EXPECT_NEAR(b[k], c.b[k], 1e-12) << "b" << k;
      EXPECT_NEAR(a[k], c.a[k], 1e-12) << "a" << k;
    }
  }
  // den(s) = 1 - s has its a0 at zero after the substitution: (1 + z) - (1 - z).
  const double num[2] = {1, 0}, den[2] = {1, -1};
  double b[2], a[2];
  EXPECT_EQ(Aec4_BilinearTransform(num, den, 1, b, a), -1);
}

// The cascade's response, evaluated from the coefficients the designer wrote.
double GainDb(const std::vector<double>& b, const std::vector<double>& a, int sections, double f) {
  // f is a fraction of the sampling rate, 0 for DC and 0.5 for Nyquist, and z1 is the delay of one
  // sample at that frequency. Each section takes three consecutive coefficients from b and from a,
  // and the sections multiply.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f);
  std::complex<double> h = 1.0;
  for (int s = 0; s < sections; ++s) {
    h *= (b[3 * s] + b[3 * s + 1] * z1 + b[3 * s + 2] * z1 * z1) /
         (a[3 * s] + a[3 * s + 1] * z1 + a[3 * s + 2] * z1 * z1);
  }
  return 20.0 * std::log10(std::abs(h));
}

// Judged by its own response against the theory of the inverse Chebyshev
// filter: unity gain at DC, the stop band at least A down from fs on, the gain
// at fp that the order and the edge ratio give, and stable sections.
TEST(Aec4FilterDesignTest, Chebyshev2LowpassResponse) {
  struct Case {
    int order;
    double fs;
    double attenuation;
  };
  const std::vector<Case> cases = {
      {12, 1.0 / 6.0, 90.0},    // 48 -> 16 kHz
      {12, 1.0 / 4.0, 90.0},    // 32 -> 16 kHz
      {12, 1.0 / 320.0, 90.0},  // 44.1 -> 48 kHz (160 / 147)
      {7, 0.2, 60.0},           // an odd order
      {1, 0.3, 40.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "order " << c.order << " fs " << c.fs << " A " << c.attenuation);
    const double fp = 0.93 * c.fs;
    // Two orders share a section and an odd one needs its own: order 12 gives 6 sections, order 7
    // gives 4.
    const int expected_sections = (c.order + 1) / 2;
    std::vector<double> b(3 * expected_sections), a(3 * expected_sections);
    ASSERT_EQ(Aec4_DesignChebyshev2Lowpass(c.order, b.data(), a.data(), fp, c.fs, c.attenuation), expected_sections);

    EXPECT_NEAR(GainDb(b, a, expected_sections, 0.0), 0.0, 1e-6);
    double worst = -1000.0;
    // Scans 4001 points from the stop band edge to Nyquist, both included, and keeps the highest
    // gain found. The two limits below hold that peak close to -A, so a design that attenuates far
    // too much fails as well.
    for (int i = 0; i <= 4000; ++i) {
      const double f = c.fs + (0.5 - c.fs) * i / 4000.0;
      worst = std::max(worst, GainDb(b, a, expected_sections, f));
    }
    EXPECT_LE(worst, -c.attenuation + 0.01);
    EXPECT_GE(worst, -c.attenuation - 1.0) << "the stop band is not equiripple at A";

    // |H(fp)|^2 = e^2 T^2 / (1 + e^2 T^2) with T the Chebyshev polynomial of
    // the warped edge ratio and 1 / e^2 = 10^(A/10) - 1.
    const double ratio = std::tan(M_PI * c.fs) / std::tan(M_PI * fp);
    // cosh(n acosh(x)) equals the Chebyshev polynomial for x of 1 or more. The ratio stays above 1
    // because fp lies below fs and the tangent rises up to Nyquist.
    const double t = std::cosh(c.order * std::acosh(ratio));
    const double e2 = 1.0 / (std::pow(10.0, c.attenuation / 10.0) - 1.0);
    const double expected_fp = 10.0 * std::log10(e2 * t * t / (1.0 + e2 * t * t));
    EXPECT_NEAR(GainDb(b, a, expected_sections, fp), expected_fp, 0.05);

    for (int s = 0; s < expected_sections; ++s) {
      EXPECT_DOUBLE_EQ(a[3 * s], 1.0);
      const double a1 = a[3 * s + 1], a2 = a[3 * s + 2];
      // Together these two bounds put both poles of a section inside the unit circle. Where a2 is
      // 0 they reduce to |a1| < 1, the condition for a single pole.
      EXPECT_LT(std::abs(a2), 1.0) << "section " << s;
      EXPECT_LT(std::abs(a1), 1.0 + a2) << "section " << s;
    }
  }
  std::vector<double> b(3), a(3);
  // Order 0 has no section to write, and a stop band edge at 0.5 has no finite warped frequency,
  // since tan(pi / 2) is unbounded.
  EXPECT_EQ(Aec4_DesignChebyshev2Lowpass(0, b.data(), a.data(), 0.1, 0.2, 60), -1);
  EXPECT_EQ(Aec4_DesignChebyshev2Lowpass(2, b.data(), a.data(), 0.1, 0.5, 60), -1);
}

}  // namespace
}  // namespace vela::media

#include "media_engine/audio_processing/stages/eq_processor.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/audio_processing/stages/stage_test_signals.h"
#include "modules/audio_processing/audio_buffer.h"
#include "testing/common/log_lines.h"

namespace vela::media::apm {
namespace {

std::unique_ptr<webrtc::AudioBuffer> Buffer(int rate, size_t channels) {
  return std::make_unique<webrtc::AudioBuffer>(rate, channels, rate, channels, rate, channels);
}

// Runs `signal` (one per channel, whole 10 ms frames) through `eq` frame by
// frame and returns what it made of it.
std::vector<std::vector<float>> Filter(EqProcessor& eq, int rate, std::vector<std::vector<float>> signal) {
  const size_t frame = static_cast<size_t>(rate / 100);
  auto buffer = Buffer(rate, signal.size());
  for (size_t start = 0; start + frame <= signal[0].size(); start += frame) {
    for (size_t ch = 0; ch < signal.size(); ++ch) {
      std::copy(signal[ch].begin() + start, signal[ch].begin() + start + frame, buffer->channels()[ch]);
    }
    eq.Process(buffer.get());
    for (size_t ch = 0; ch < signal.size(); ++ch) {
      std::copy(buffer->channels()[ch], buffer->channels()[ch] + frame, signal[ch].begin() + start);
    }
  }
  return signal;
}

// The magnitude in dB at each of `freqs` of the filter whose impulse
// response (to an impulse of `scale`) is `h`.
std::vector<double> MeasuredDb(const std::vector<float>& h, double scale, int rate, const std::vector<double>& freqs) {
  std::vector<double> db;
  for (double f : freqs) {
    std::complex<double> sum = 0;
    const double w = 2 * M_PI * f / rate;
    for (size_t n = 0; n < h.size(); ++n) sum += static_cast<double>(h[n]) * std::polar(1.0, -w * n);
    db.push_back(20 * std::log10(std::abs(sum) / scale));
  }
  return db;
}

// A query for numpy: `bands` at `rate`, their gains in dB at `freqs`.
struct NumpyQuery {
  std::vector<EqBand> bands;
  int rate;
  std::vector<double> freqs;
};

// numpy's responses (testdata/eq_response.py), one python run for all.
std::vector<std::vector<double>> NumpyDb(const std::vector<NumpyQuery>& queries) {
  char path[] = "/tmp/eq_queries_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  {
    std::ostringstream text;
    text.precision(9);
    for (const NumpyQuery& q : queries) {
      text << q.rate;
      for (const EqBand& b : q.bands) text << " " << b.type << ":" << b.frequency_hz << ":" << b.q << ":" << b.gain_db;
      text << " --";
      for (double f : q.freqs) text << " " << f;
      text << "\n";
    }
    const std::string s = text.str();
    EXPECT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd);
  }
  const std::string command = std::string("/usr/bin/python3 " VELA_APM_STAGES_TESTDATA "/eq_response.py < ") + path;
  std::vector<std::vector<double>> out;
  FILE* p = popen(command.c_str(), "r");
  if (p) {
    char line[65536];
    while (fgets(line, sizeof(line), p)) {
      std::istringstream in(line);
      out.emplace_back(std::istream_iterator<double>(in), std::istream_iterator<double>());
    }
    EXPECT_EQ(pclose(p), 0) << command;
  }
  unlink(path);
  return out;
}

std::vector<double> NumpyDb(const std::vector<EqBand>& bands, int rate, const std::vector<double>& freqs) {
  const auto all = NumpyDb({{bands, rate, freqs}});
  return all.empty() ? std::vector<double>() : all[0];
}

std::vector<float> Impulse(size_t length, float scale) {
  std::vector<float> x(length, 0.0f);
  x[0] = scale;
  return x;
}

// The amplitude at `f` of signals at `rate`: least-squares fits of a sine
// and a cosine at `f`, from `skip` samples on (past the filter's
// transient). Round-off of the recursion spreads over every frequency and
// averages out of the fit, so deep stop bands read true too.
class SineFit {
 public:
  SineFit(int rate, double f, size_t skip, size_t n) : skip_(skip) {
    for (size_t i = skip; i < n; ++i) {
      const double c = std::cos(2 * M_PI * f * i / rate), s = std::sin(2 * M_PI * f * i / rate);
      cos_.push_back(c);
      sin_.push_back(s);
      cc_ += c * c;
      ss_ += s * s;
      cs_ += c * s;
    }
  }
  double Amplitude(const std::vector<float>& x) const {
    double xc = 0, xs = 0;
    for (size_t i = 0; i < cos_.size(); ++i) {
      xc += x[skip_ + i] * cos_[i];
      xs += x[skip_ + i] * sin_[i];
    }
    const double det = cc_ * ss_ - cs_ * cs_;
    return std::hypot((xc * ss_ - xs * cs_) / det, (xs * cc_ - xc * cs_) / det);
  }

 private:
  const size_t skip_;
  std::vector<double> cos_, sin_;
  double cc_ = 0, ss_ = 0, cs_ = 0;
};

// Every band type, alone and in a cascade, at 16 and 48 kHz: the gain of
// the filter as run, measured with a sine at each frequency from 20 Hz to
// 0.45 of the rate, is numpy's response within 0.01 dB, on each of two
// channels.
TEST(EqProcessorTest, ResponseMatchesNumpy) {
  struct Case {
    const char* name;
    std::vector<EqBand> bands;
  };
  const std::vector<Case> cases = {
      {"low shelf", {{0, 200, 0.5f, -6}}},
      {"low shelf boost, steep", {{0, 800, 1.0f, 9}}},
      {"high shelf", {{1, 3000, 0.7f, 6}}},
      {"high shelf cut", {{1, 1500, 1.0f, -12}}},
      {"low pass", {{2, 1000, 0.7071f, 0}}},
      {"low pass resonant", {{2, 2500, 3.0f, 5}}},
      {"high pass", {{3, 150, 0.7071f, 0}}},
      {"high pass, Q 1.5", {{3, 600, 1.5f, -3}}},
      {"peaking boost", {{4, 1000, 2.0f, 8}}},
      {"peaking cut", {{4, 300, 0.8f, -10}}},
      {"cascade",
       {{3, 80, 0.7071f, 0}, {0, 200, 0.5f, -6}, {4, 2000, 1.2f, 4}, {1, 5000, 0.8f, -3}, {2, 7000, 0.7071f, 0}}},
  };
  std::vector<NumpyQuery> queries;
  for (int rate : {16000, 48000}) {
    std::vector<double> freqs;
    for (double f = 20; f < 0.45 * rate; f *= 1.3) freqs.push_back(f);
    for (const Case& c : cases) queries.push_back({c.bands, rate, freqs});
  }
  const std::vector<std::vector<double>> responses = NumpyDb(queries);
  ASSERT_EQ(responses.size(), queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    const int rate = queries[q].rate;
    const std::vector<double>& freqs = queries[q].freqs;
    const std::vector<double>& want = responses[q];
    SCOPED_TRACE(std::string(cases[q % cases.size()].name) + " at " + std::to_string(rate));
    ASSERT_EQ(want.size(), freqs.size());
    for (size_t i = 0; i < freqs.size(); ++i) {
      EqProcessor eq(queries[q].bands);
      eq.Initialize(rate, 2);
      std::vector<float> in(rate + rate / 4);
      for (size_t n = 0; n < in.size(); ++n) in[n] = 16384.0f * std::sin(2 * M_PI * freqs[i] * n / rate);
      const auto out = Filter(eq, rate, {in, in});
      const SineFit fit(rate, freqs[i], rate / 4, in.size());
      const double input = fit.Amplitude(in);
      for (size_t ch = 0; ch < 2; ++ch) {
        EXPECT_NEAR(20 * std::log10(fit.Amplitude(out[ch]) / input), want[i], 0.01)
            << freqs[i] << " Hz, channel " << ch;
      }
    }
  }
}

// The engine's render band (low shelf, 200 Hz, S 0.5, -6 dB) at 48 kHz.
TEST(EqProcessorTest, DefaultRenderBandShelvesTheLowEnd) {
  EqProcessor eq({{0, 200, 0.5f, -6}});
  eq.Initialize(48000, 1);
  const auto out = Filter(eq, 48000, {Impulse(96000, 16384.0f)});
  const std::vector<double> db = MeasuredDb(out[0], 16384.0, 48000, {50, 200, 4000});
  EXPECT_NEAR(db[0], -5.6, 0.05);
  EXPECT_NEAR(db[1], -3.0, 0.05);
  EXPECT_NEAR(db[2], 0.0, 0.1);
}

// Which channels come out exactly as they went in.
TEST(EqProcessorTest, PassThroughCases) {
  struct Case {
    const char* name;
    std::vector<EqBand> bands;
    int rate;
    int init_channels;
    std::vector<bool> unchanged;  // per channel of a two-channel buffer
  };
  const std::vector<Case> cases = {
      // One band above half the rate empties the cascade, earlier bands too.
      {"30 kHz band after a low pass", {{2, 1000, 0.7f, 0}, {4, 30000, 1, 6}}, 48000, 2, {true, true}},
      {"30 kHz band first", {{4, 30000, 1, 6}, {0, 200, 0.5f, -6}}, 48000, 2, {true, true}},
      {"10 kHz band at 16 kHz", {{3, 100, 0.7f, 0}, {1, 10000, 1, 3}}, 16000, 2, {true, true}},
      {"low shelf at 0.005 dB", {{0, 200, 0.5f, 0.005f}}, 48000, 2, {true, true}},
      {"high shelf at -0.005 dB", {{1, 3000, 0.5f, -0.005f}}, 48000, 2, {true, true}},
      {"peaking at 0.005 dB", {{4, 1000, 2, 0.005f}}, 48000, 2, {true, true}},
      {"unknown type", {{7, 1000, 2, 6}}, 48000, 2, {true, true}},
      // Low and high pass are designed whatever their gain.
      {"low pass at 0.005 dB", {{2, 1000, 0.7f, 0.005f}}, 48000, 2, {false, false}},
      {"high pass at 0 dB", {{3, 1000, 0.7f, 0}}, 48000, 2, {false, false}},
      {"shelf at 0.02 dB", {{0, 1000, 0.5f, 0.02f}}, 48000, 2, {false, false}},
      // A buffer of 2 channels through an equaliser made for one.
      {"one cascade", {{4, 1000, 2, 6}}, 48000, 1, {false, true}},
      // Bands that make no stable filter pass through (the others still
      // filter): they would ring up to infinity.
      {"negative frequency", {{0, -200, 0.5f, -6}}, 48000, 2, {true, true}},
      {"Q 0", {{2, 1000, 0, 0}}, 48000, 2, {true, true}},
      {"negative Q", {{4, 1000, -2, 6}}, 48000, 2, {true, true}},
      {"shelf slope 40 at -6 dB", {{0, 200, 40, -6}}, 48000, 2, {true, true}},
      {"NaN gain", {{4, 1000, 2, NAN}}, 48000, 2, {true, true}},
      {"an unstable band beside a good one", {{2, 1000, 0, 0}, {4, 1000, 2, 6}}, 48000, 2, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EqProcessor eq(c.bands);
    eq.Initialize(c.rate, c.init_channels);
    std::vector<std::vector<float>> in(2, std::vector<float>(c.rate / 10));
    for (size_t n = 0; n < in[0].size(); ++n) {
      in[0][n] = 8000.0f * std::sin(2 * M_PI * 1000 * n / c.rate) + 100.0f;
      in[1][n] = 5000.0f * std::sin(2 * M_PI * 700 * n / c.rate) - 50.0f;
    }
    const auto out = Filter(eq, c.rate, in);
    for (size_t ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(out[ch] == in[ch], c.unchanged[ch]) << "channel " << ch;
      const auto wild = std::count_if(out[ch].begin(), out[ch].end(),
                                      [](float v) { return !std::isfinite(v) || std::fabs(v) >= 40000.0f; });
      EXPECT_EQ(wild, 0) << "channel " << ch;
    }
  }
}

// Outputs below 2^-15 in magnitude are exactly 0, larger ones are kept:
// the decaying tail of an impulse ends in zeros, never in denormals.
TEST(EqProcessorTest, TinyOutputsBecomeZero) {
  {
    EqProcessor pass({{4, 1000, 1, 0}});  // a section with b0 = 1 and nothing else
    pass.Initialize(48000, 1);
    std::vector<float> in(480);
    for (size_t n = 0; n < in.size(); ++n) in[n] = (n % 2 ? -1 : 1) * (n < 240 ? 3.0e-5f : 3.1e-5f);
    const auto out = Filter(pass, 48000, {in});
    for (size_t n = 0; n < 240; ++n) ASSERT_EQ(out[0][n], 0.0f) << n;
    for (size_t n = 240; n < 480; ++n) ASSERT_EQ(out[0][n], in[n]) << n;
  }
  EqProcessor eq({{2, 500, 2.0f, 0}, {4, 3000, 1.0f, 6}});
  eq.Initialize(48000, 1);
  const auto out = Filter(eq, 48000, {Impulse(48000, 1000.0f)});
  size_t last_non_zero = 0;
  for (size_t n = 0; n < out[0].size(); ++n) {
    const float y = std::fabs(out[0][n]);
    ASSERT_TRUE(y == 0.0f || y >= 3.0517578e-05f) << n << ": " << y;
    if (y != 0.0f) last_non_zero = n;
  }
  EXPECT_GT(last_non_zero, 100u);
  EXPECT_LT(last_non_zero, out[0].size() - 4800);
}

// A NaN or an infinity in the input spoils its own frame only: the next
// frame filters as a fresh cascade would.
TEST(EqProcessorTest, NonFiniteInputStaysInItsFrame) {
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    SCOPED_TRACE(bad);
    EqProcessor eq({{3, 100, 0.7071f, 0}, {4, 1000, 2, 6}});
    EqProcessor fresh({{3, 100, 0.7071f, 0}, {4, 1000, 2, 6}});
    eq.Initialize(48000, 1);
    fresh.Initialize(48000, 1);
    std::vector<float> frame = test::Tone(48000, 440, 1000, 480);
    frame[100] = bad;
    Filter(eq, 48000, {frame});
    const std::vector<float> next = test::Tone(48000, 440, 1000, 480);
    EXPECT_EQ(Filter(eq, 48000, {next}), Filter(fresh, 48000, {next}));
  }
}

// Initialize designs anew: the old state is gone, the channel count and
// the rate are the new ones.
TEST(EqProcessorTest, InitializeDiscardsStateAndFollowsTheFormat) {
  testing::LineRecorder lines;
  {
    EqProcessor eq({{2, 1000, 0.7071f, 0}});
    EXPECT_EQ(eq.ToString(), "EqProcessor");
    eq.Initialize(48000, 2);
    std::vector<float> loud(480, 20000.0f);
    Filter(eq, 48000, {loud, loud});
    const std::vector<float> silence(480, 0.0f);
    EXPECT_NE(Filter(eq, 48000, {silence})[0], silence);  // the filter still rings
    eq.Initialize(16000, 1);
    EXPECT_EQ(eq.cascades().size(), 1u);
    EXPECT_EQ(eq.sample_rate_hz(), 16000);
    EXPECT_EQ(Filter(eq, 16000, {std::vector<float>(160, 0.0f)})[0], std::vector<float>(160, 0.0f));
    // At 16 kHz the low pass is the 16 kHz design: 1 kHz is 3 dB down.
    const auto out = Filter(eq, 16000, {Impulse(32000, 16384.0f)});
    EXPECT_NEAR(MeasuredDb(out[0], 16384.0, 16000, {1000})[0], NumpyDb({{2, 1000, 0.7071f, 0}}, 16000, {1000})[0],
                0.01);
    EXPECT_EQ(lines.Count("ctor"), 1u);
  }
  EXPECT_EQ(lines.Count("dtor"), 1u);
}

}  // namespace
}  // namespace vela::media::apm

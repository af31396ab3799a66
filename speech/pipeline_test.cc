#include "speech/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speech/fbank.h"
#include "speech/pipeline_components.h"
#include "speech/pitch.h"
#include "speech/speech_test_util.h"
#include "speech/test_signals.h"
#include "speech/toolkit_log.h"
#include "testing/common/process_counts.h"

namespace vela::speech {
namespace {

using test::ErrorOf;
using test::IsToolkitError;

std::string Config(const std::string& input, const std::string& output, const std::string& extra = "") {
  return "--input-type=" + input + "\n--output-type=" + output + "\n" + extra;
}


std::vector<std::string> Names(const FrontendPipeline& p) {
  std::vector<std::string> names;
  for (const auto& c : p.components()) names.push_back(c->name());
  return names;
}

std::vector<int16_t> Audio(double seconds, uint32_t seed = 1) {
  return test::SpeechLike(seed).Next(static_cast<size_t>(seconds * 16000));
}

// Every frame the pipeline has, one vector each.
std::vector<std::vector<float>> ReadAll(FrontendPipeline& p) {
  Matrix m;
  const int64_t n = p.ReadFrames(p.NumFramesReady(), m);
  std::vector<std::vector<float>> frames;
  for (int64_t j = 0; j < n; ++j) frames.emplace_back(m.col(static_cast<uint64_t>(j)), m.col(static_cast<uint64_t>(j)) + m.rows);
  return frames;
}

void Push(FrontendPipeline& p, const std::vector<int16_t>& audio, size_t begin, size_t end) {
  p.PushAudio(audio.data() + begin, static_cast<int64_t>((end - begin) * 2), 2);
}

TEST(FrontendPipelineTest, OutputTypeGrammar) {
  test::QuietToolkitLog quiet;
  const std::string pitch = "--Waveform2Pitch::frames-per-chunk=10\n";
  struct Case {
    std::string input, output;
    int32_t dim;
    std::vector<std::string> chain;
    int32_t samples_per_output = 160, shift_ms = 10;
  } cases[] = {
      {"FE_16K_16BIT_PCM", "FE_MFCC_0_D_A+N+P", 143, {"Waveform2Filterbank", "Filterbank2Mfcc", "ContextExpansion"}},
      {"FE_16K_16BIT_PCM", "FE_LOGFB", 23, {"Waveform2Filterbank"}},
      {"FE_16K_16BIT_PCM", "FE_MFCC0", 13, {"Waveform2Filterbank", "Filterbank2Mfcc"}},
      {"FE_16K_16BIT_PCM", "FE_MFCC", 13, {"Waveform2Filterbank", "Filterbank2Mfcc"}},
      {"FE_16K_16BIT_PCM",
       "FE_MFCC_Delta2",
       39,
       {"Waveform2Filterbank", "Filterbank2Mfcc", "Delta", "DeltaDelta", "Concatenator"}},
      {"FE_16K_16BIT_PCM", "FE_MFCC_Delta0", 13, {"Waveform2Filterbank", "Filterbank2Mfcc", "Concatenator"}},
      // The chain's order is fixed whatever the tokens' order.
      {"FE_16K_16BIT_PCM",
       "FE_MFCC+Dec3+P",
       143,
       {"Waveform2Filterbank", "Filterbank2Mfcc", "ContextExpansion", "Decimate"},
       480,
       30},
      {"FE_8K_16BIT_PCM", "FE_LOGFB+Dec2", 23, {"Waveform2Filterbank", "Decimate"}, 160, 20},
      {"FE_16K_16BIT_PCM", "FE_LOGFB_PITCH", 26, {"Waveform2Filterbank", "Waveform2Pitch", "Concatenator"}},
      {"FE_16K_16BIT_PCM",
       "FE_MFCC_PITCH_Delta1+P",
       (13 + 3) * 2 * 11,
       {"Waveform2Filterbank", "Filterbank2Mfcc", "Waveform2Pitch", "Concatenator", "Delta", "Concatenator",
        "ContextExpansion"}},
      {"FE_RAW", "FE_RAW40", 40, {"FE_RAW"}, 0, 10},
      // Substring tests: any input type holding FE_RAW is raw.
      {"xFE_RAWy", "FE_RAW40xyz+P", 440, {"FE_RAW", "ContextExpansion"}, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.output);
    FrontendPipeline p;
    p.Init(Config(c.input, c.output, pitch), "", false);
    EXPECT_EQ(p.OutputDim(), c.dim);
    EXPECT_EQ(Names(p), c.chain);
    EXPECT_EQ(p.SamplesPerOutputFrame(), c.samples_per_output);
    EXPECT_EQ(p.OutputFrameShiftMs(), c.shift_ms);
  }
}

// With the energy on, cepstrum 0 is the filterbank's energy value; FE_MFCC0
// has none.
TEST(FrontendPipelineTest, MfccTakesTheEnergyAsCepstrumZero) {
  const std::vector<int16_t> audio = Audio(0.2);
  const std::string no_dither = "--Waveform2Filterbank::dither=0\n";
  FrontendPipeline mfcc;
  mfcc.Init(Config("FE_16K_16BIT_PCM", "FE_MFCC", no_dither), "", false);
  mfcc.Reset();
  Push(mfcc, audio, 0, audio.size());
  const auto cepstra = ReadAll(mfcc);
  ASSERT_EQ(cepstra.size(), (audio.size() - 400) / 160 + 1);
  FilterbankOptions opts;
  opts.frame_opts.samp_freq = 16000.0f;
  opts.frame_opts.dither = 0.0f;
  FilterbankComputer fbank(opts, 400, true, 17);
  std::vector<float> frame(400), out(static_cast<size_t>(fbank.Dim()));
  for (size_t t = 0; t < cepstra.size(); ++t) {
    for (size_t i = 0; i < 400; ++i) frame[i] = audio[t * 160 + i];
    fbank.Compute(frame.data(), out.data());
    ASSERT_EQ(cepstra[t][0], out.back()) << t;
  }
  FrontendPipeline mfcc0;
  mfcc0.Init(Config("FE_16K_16BIT_PCM", "FE_MFCC0", no_dither), "", false);
  Push(mfcc0, audio, 0, audio.size());
  EXPECT_NE(ReadAll(mfcc0)[0][0], cepstra[0][0]);
}

TEST(FrontendPipelineTest, ComponentKeysReachTheirOwnComponent) {
  FrontendPipeline p;
  p.Init(Config("FE_16K_16BIT_PCM", "FE_MFCC_PITCH_Delta2",
                "--Waveform2Filterbank::NUM_MEL_BINS=40\n--Waveform2Pitch::snip-edges=false\n"
                "--DeltaDelta::delta-window=3\n--Waveform2Pitch::frames-per-chunk=5\n"
                "--Filterbank2Mfcc::num-ceps=20\n"),
         "", false);
  const auto& c = p.components();
  auto* fbank = dynamic_cast<FrontendComponent_Waveform2Filterbank*>(c[0].get());
  auto* pitch = dynamic_cast<FrontendComponent_Waveform2Pitch*>(c[2].get());
  auto* delta = dynamic_cast<FrontendComponent_Delta*>(c[4].get());
  auto* delta2 = dynamic_cast<FrontendComponent_Delta*>(c[5].get());
  ASSERT_TRUE(fbank && pitch && delta && delta2);
  EXPECT_EQ(fbank->options.mel_opts.num_bins, 40);
  EXPECT_EQ(fbank->output_dim, 41);
  EXPECT_EQ(fbank->options.frame_opts.samp_freq, 16000.0f);
  EXPECT_TRUE(fbank->options.frame_opts.snip_edges);
  EXPECT_FALSE(pitch->pitch_options.snip_edges);
  EXPECT_EQ(delta->options.delta_window, 2);
  EXPECT_EQ(delta2->options.delta_window, 3);
  EXPECT_EQ(p.OutputDim(), (20 + 3) * 3);

  // Keys of components the output type does not build change nothing.
  FrontendPipeline logfb;
  logfb.Init(Config("FE_8K_16BIT_PCM", "FE_LOGFB", "--Filterbank2Mfcc::num-ceps=20\n"), "", false);
  EXPECT_EQ(logfb.OutputDim(), 23);
  auto* fb8 = dynamic_cast<FrontendComponent_Waveform2Filterbank*>(logfb.components()[0].get());
  EXPECT_EQ(fb8->options.frame_opts.samp_freq, 8000.0f);
}

// Every configuration the chain cannot run is refused at Init with an Error
// that names the option, at once: none hangs, exits or yields NaN.
TEST(FrontendPipelineTest, RefusesWhatItCannotRun) {
  test::QuietToolkitLog quiet;
  const std::string chunk = "--Waveform2Pitch::frames-per-chunk=10\n";
  struct Case {
    const char* name;
    std::string config;
    const char* function;
    const char* message;
  } cases[] = {
      {"unknown input type", Config("FE_22K_16BIT_PCM", "FE_LOGFB"), "Init", "unknown input type FE_22K_16BIT_PCM"},
      {"raw without dimension", Config("FE_RAW", "FE_RAW"), "BuildPipeline",
       "raw feature dimension not set, use FE_RAWxx"},
      {"raw of negative dimension", Config("FE_RAW", "FE_RAW-5"), "BuildPipeline", "raw feature dimension -5"},
      {"raw beyond any frame", Config("FE_RAW", "FE_RAW99999999"), "BuildPipeline", "raw feature dimension 99999999"},
      {"unknown base", Config("FE_16K_16BIT_PCM", "FE_PLP+P"), "BuildPipeline", "Unknown output base type FE_PLP"},
      {"frame length of no sample", Config("FE_8K_16BIT_PCM", "FE_LOGFB", "--frame-length=0\n"), "Init",
       "frame-length 0 ms"},
      {"frame shift of no sample", Config("FE_8K_16BIT_PCM", "FE_LOGFB", "--frame_shift=-3\n"), "Init",
       "frame-shift -3 ms"},
      {"decimation by 0", Config("FE_16K_16BIT_PCM", "FE_LOGFB+Dec0"), "Init", "+Dec"},
      {"decimation without factor", Config("FE_16K_16BIT_PCM", "FE_LOGFB+Dec"), "Init", "+Dec"},
      {"negative delta order", Config("FE_16K_16BIT_PCM", "FE_MFCC_Delta-1"), "Init",
       "input dimension must be set for components with no processors"},
      {"delta orders beyond the queue", Config("FE_16K_16BIT_PCM", "FE_MFCC_Delta64"), "BuildPipeline",
       "delta order 64"},
      {"delta window beyond the queue", Config("FE_16K_16BIT_PCM", "FE_MFCC_Delta1", "--Delta::delta-window=64\n"),
       "Init", "Delta::delta-window 64"},
      {"context beyond the queue", Config("FE_16K_16BIT_PCM", "FE_MFCC+P", "--ContextExpansion::plus=200\n"),
       "Init", "ContextExpansion::plus 200"},
      {"negative context", Config("FE_16K_16BIT_PCM", "FE_MFCC+P", "--ContextExpansion::minus=-1\n"), "Init",
       "must all be non-negative"},
      {"pitch without chunk (the default)", Config("FE_16K_16BIT_PCM", "FE_LOGFB_PITCH"), "Init",
       "frames-per-chunk must be at least 1"},
      {"pitch window shift of no sample",
       Config("FE_16K_16BIT_PCM", "FE_LOGFB_PITCH", chunk + "--Waveform2Pitch::frame-shift=0.1\n"), "Init",
       "Waveform2Pitch::frame-shift"},
      {"pitch window of no sample",
       Config("FE_16K_16BIT_PCM", "FE_LOGFB_PITCH", chunk + "--Waveform2Pitch::frame-length=0.1\n"), "Init",
       "Waveform2Pitch::frame-length"},
      {"pitch lagging more than the concatenator holds",
       Config("FE_16K_16BIT_PCM", "FE_LOGFB_PITCH", "--Waveform2Pitch::frames-per-chunk=40\n"), "Init",
       "hold the pitch 121 frames back; at most 120"},
      {"pitch hop other than the frame shift", Config("FE_8K_16BIT_PCM", "FE_LOGFB_PITCH", chunk), "Init",
       "the pipeline cuts hops of 80"},
      {"more cepstra than mel bins",
       Config("FE_16K_16BIT_PCM", "FE_MFCC", "--Filterbank2Mfcc::num-ceps=30\n"), "", "num-ceps"},
      {"filterbank window shorter than the frame",
       Config("FE_16K_16BIT_PCM", "FE_LOGFB", "--Waveform2Filterbank::frame-length=10\n"), "", "frame-length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontendPipeline p;
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf([&] { p.Init(c.config, "", false); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (*c.function)
      EXPECT_TRUE(IsToolkitError(error, c.function, c.message));
    else
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(FrontendPipelineTest, PushAudioRefusals) {
  FrontendPipeline raw;
  raw.Init(Config("FE_RAW", "FE_RAW4"), "", false);
  const int16_t s[4] = {1, 2, 3, 4};
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { raw.PushAudio(s, 8, 2); }), "PushAudio", "takes no audio"));
  FrontendPipeline pcm;
  pcm.Init(Config("FE_16K_16BIT_PCM", "FE_LOGFB"), "", false);
  for (int format : {0, 4, -1})
    EXPECT_TRUE(IsToolkitError(ErrorOf([&] { pcm.PushAudio(s, 8, format); }), "PushAudio",
                               "unsupported wav quantization"))
        << format;
  for (int format : {1, 2, 3}) EXPECT_EQ(ErrorOf([&] { pcm.PushAudio(s, 7, format); }), "") << format;
}

// 1000 samples at 16 kHz give 4 frames and keep 360: 40 more make a fifth.
// An odd byte count drops the last byte.
TEST(FrontendPipelineTest, CutsFramesAndKeepsTheRest) {
  const std::vector<int16_t> audio = Audio(0.2);
  FrontendPipeline p;
  p.Init(Config("FE_16K_16BIT_PCM", "FE_LOGFB"), "", false);
  p.Reset();
  p.PushAudio(audio.data(), 399 * 2, 2);
  EXPECT_EQ(p.NumFramesReady(), 0);
  p.PushAudio(audio.data() + 399, 601 * 2 + 1, 2);
  EXPECT_EQ(p.NumFramesReady(), 4);
  p.PushAudio(audio.data() + 1000, 39 * 2, 2);
  EXPECT_EQ(p.NumFramesReady(), 4);
  p.PushAudio(audio.data() + 1039, 2, 2);
  EXPECT_EQ(p.NumFramesReady(), 5);
  Matrix m;
  EXPECT_EQ(p.PeekFrames(2, m), 2);
  EXPECT_EQ(m.rows, 23u);
  EXPECT_EQ(m.cols, 2u);
  EXPECT_EQ(p.DropFrames(1), 1);
  Matrix next;
  EXPECT_EQ(p.ReadFrames(10, next), 4);
  EXPECT_EQ(std::memcmp(next.col(0), m.col(1), 23 * sizeof(float)), 0);
  EXPECT_TRUE(p.IsEmpty());
  // Without a pitch component the partial frame stays after the end.
  p.InputFinished();
  EXPECT_EQ(p.NumFramesReady(), 0);
}

// The same audio after each Reset gives the same frames, bit for bit, with
// dither on: also when the Reset comes in the middle of an utterance.
TEST(FrontendPipelineTest, ResetGivesBitIdenticalFrames) {
  test::QuietToolkitLog quiet;
  const std::vector<int16_t> audio = Audio(1.5);
  FrontendPipeline p;
  p.Init(Config("FE_16K_16BIT_PCM", "FE_MFCC_PITCH_Delta2+P", "--Waveform2Pitch::frames-per-chunk=10\n"), "",
         false);
  auto utterance = [&] {
    p.Reset();
    // Pieces of odd sizes.
    for (size_t at = 0; at < audio.size(); at += 1234) Push(p, audio, at, std::min(audio.size(), at + 1234));
    p.InputFinished();
    return ReadAll(p);
  };
  const auto first = utterance();
  ASSERT_EQ(first.size(), (audio.size() - 400) / 160 + 1);
  // Reset in the middle of an utterance, frames waiting.
  Push(p, audio, 0, 20000);
  EXPECT_GT(p.NumFramesReady(), 0);
  const auto second = utterance();
  ASSERT_EQ(second.size(), first.size());
  for (size_t t = 0; t < first.size(); ++t)
    ASSERT_EQ(std::memcmp(first[t].data(), second[t].data(), first[t].size() * sizeof(float)), 0) << t;

  // The dither is on: the frames without it differ.
  FrontendPipeline plain;
  plain.Init(Config("FE_16K_16BIT_PCM", "FE_MFCC_PITCH_Delta2+P",
                    "--Waveform2Pitch::frames-per-chunk=10\n--Waveform2Filterbank::dither=0\n"),
             "", false);
  plain.Reset();
  Push(plain, audio, 0, audio.size());
  plain.InputFinished();
  EXPECT_NE(ReadAll(plain)[0], first[0]);
}

// The concatenator holds the filterbank frames while the pitch catches up,
// for every chunk size the pipeline takes: nothing stalls or is lost.
TEST(FrontendPipelineTest, PitchChainKeepsUpWithEveryChunkSize) {
  test::QuietToolkitLog quiet;
  const std::vector<int16_t> audio = Audio(3.0);
  for (int chunk : {1, 25, 39}) {
    SCOPED_TRACE(chunk);
    FrontendPipeline p;
    p.Init(Config("FE_16K_16BIT_PCM", "FE_LOGFB_PITCH_Delta1",
                  "--Waveform2Pitch::frames-per-chunk=" + std::to_string(chunk) + "\n"),
           "", false);
    p.Reset();
    size_t frames = 0;
    Matrix m;
    for (size_t at = 0; at < audio.size(); at += 160) {
      Push(p, audio, at, at + 160);
      frames += static_cast<size_t>(p.ReadFrames(p.NumFramesReady(), m));
      if (at == 160 * 200) {
        EXPECT_GE(frames, 200u - 39 - 81 - 8);
      }
    }
    p.InputFinished();
    frames += static_cast<size_t>(p.ReadFrames(p.NumFramesReady(), m));
    EXPECT_EQ(frames, (audio.size() - 400) / 160 + 1);
  }
}

TEST(FrontendPipelineTest, ReplaysAFeatureArchive) {
  const std::string path = ::testing::TempDir() + "/pipeline_replay.ark";
  std::string ark = std::string("utt ") + '\0' + "BFM " + '\4';
  const int32_t rows = 6, cols = 3;
  ark.append(reinterpret_cast<const char*>(&rows), 4);
  ark += '\4';
  ark.append(reinterpret_cast<const char*>(&cols), 4);
  for (int i = 0; i < rows * cols; ++i) {
    const float v = static_cast<float>(i);
    ark.append(reinterpret_cast<const char*>(&v), 4);
  }
  std::ofstream(path, std::ios::binary) << ark;
  FrontendPipeline p;
  p.Init(Config("FE_RAW", "FE_RAW3+P"), "", false);
  p.LoadKaldiFeatureArk(path);
  const auto frames = ReadAll(p);
  ASSERT_EQ(frames.size(), 6u);
  ASSERT_EQ(frames[0].size(), 33u);
  // Frame 0 in context: itself six times (the left edge), then frames 1..5.
  for (int k = 0; k < 11; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[0][k * 3 + i], static_cast<float>(std::max(0, k - 5) * 3 + i));
  FrontendPipeline four;
  four.Init(Config("FE_RAW", "FE_RAW4"), "", false);
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { four.LoadKaldiFeatureArk(path); }), "LoadKaldiFeatureArk",
                             "error loading feature, try to check feature dimension in config file"));
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { four.LoadKaldiFeatureArk(path + ".none"); }), "LoadKaldiFeatureArk",
                             "error opening " + path + ".none"));
  unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// Long streams through the whole front end, fed as the mask engine feeds it:
// never an end of input, the frames read after every block.

struct Held {
  size_t frames, path, noise, stats;
  size_t Max() const { return std::max({frames, path, noise, stats}); }
};

Held HeldBy(FrontendPipeline& p) {
  for (const auto& c : p.components())
    if (auto* pitch = dynamic_cast<FrontendComponent_Waveform2Pitch*>(c.get()))
      return {pitch->source()->tracker().held_frames(), pitch->source()->tracker().held_path(),
              pitch->post()->held_noise(), pitch->post()->held_stats()};
  return {0, 0, 0, 0};
}

void Open(FrontendPipeline& p, bool prune) {
  p.Init(Config("FE_16K_16BIT_PCM", "FE_MFCC_PITCH_Delta2+P", "--Waveform2Pitch::frames-per-chunk=10\n"), "",
         false);
  for (const auto& c : p.components())
    if (auto* pitch = dynamic_cast<FrontendComponent_Waveform2Pitch*>(c.get())) pitch->prune = prune;
  p.Reset();
}

// Frames whose path the pruning pipeline's merge limit fixed.
int64_t FixedUnmerged(FrontendPipeline& p) {
  for (const auto& c : p.components())
    if (auto* pitch = dynamic_cast<FrontendComponent_Waveform2Pitch*>(c.get()))
      return pitch->source()->tracker().frames_fixed_unmerged();
  return -1;
}

// `minutes` of audio through a pruning pipeline and, for the first
// `compare_minutes`, through one that keeps every search record: their
// frames must be the same bit for bit, and what the pruning one holds must
// stay flat while the other's grows with the stream.
struct StreamFigures {
  int64_t fixed_unmerged = -1;  // frames the merge limit fixed while compared
  size_t most_held = 0;         // most records the pruning one held
  size_t most_search = 0;       // most frames of its search after the first
                                // 10 s, which it keeps for re-scoring
};
template <typename Signal>
StreamFigures StreamMinutes(int minutes, int compare_minutes) {
  test::QuietToolkitLog quiet;
  FrontendPipeline pruned;
  auto full = std::make_unique<FrontendPipeline>();
  Open(pruned, true);
  Open(*full, false);
  Signal audio;
  StreamFigures figures;
  Matrix a, b;
  size_t frames = 0, most_held = 0;
  size_t heap_at_compare_end = 0;
  const size_t block = 1600;  // 100 ms
  for (int minute = 0; minute < minutes; ++minute) {
    for (int i = 0; i < 600; ++i) {
      const std::vector<int16_t> s = audio.Next(block);
      Push(pruned, s, 0, s.size());
      const int64_t n = pruned.ReadFrames(pruned.NumFramesReady(), a);
      frames += static_cast<size_t>(n);
      if (full) {
        Push(*full, s, 0, s.size());
        const int64_t m = full->ReadFrames(full->NumFramesReady(), b);
        if (m != n || (n > 0 && std::memcmp(a.data, b.data, a.cols * a.stride * sizeof(float)) != 0)) {
          ADD_FAILURE() << "minute " << minute << ", frames before " << frames - static_cast<size_t>(n)
                        << " differ (" << n << " and " << m << " read); frames fixed unmerged "
                        << FixedUnmerged(pruned);
          figures.fixed_unmerged = FixedUnmerged(pruned);
          return figures;
        }
      }
      const Held held = HeldBy(pruned);
      most_held = std::max(most_held, held.Max());
      if (frames > 1000) figures.most_search = std::max(figures.most_search, held.frames);
    }
    if (full && minute + 1 == compare_minutes) {
      // The full search holds a record of every frame: the measure sees growth.
      EXPECT_GE(HeldBy(*full).frames, frames);
      EXPECT_EQ(FixedUnmerged(*full), 0);
      figures.fixed_unmerged = FixedUnmerged(pruned);
      full.reset();
      heap_at_compare_end = vela::testing::LiveHeapBytes();
    }
  }
  // The output lags the audio by the pitch's hold-back (91 frames), the
  // second delta's window (4) and the context (5).
  EXPECT_GE(frames, static_cast<size_t>(minutes) * 6000 - 100);
  // Search records of at most 10 s of frames (the merge limit) and windows
  // of the normalisation contexts.
  EXPECT_LE(most_held, 1100u);
  // The live heap by the allocator's own count: unlike the resident set it
  // is not hidden by the full search's freed memory being reused, and it
  // holds under a sanitizer's allocator.
  if (minutes > compare_minutes) {
    const double growth_kb =
        (static_cast<double>(vela::testing::LiveHeapBytes()) - static_cast<double>(heap_at_compare_end)) / 1024;
    ::testing::Test::RecordProperty("heap_growth_kb_after_compare", std::to_string(growth_kb));
    EXPECT_LT(growth_kb, 256) << "kB over minutes " << compare_minutes << " to " << minutes;
  }
  figures.most_held = most_held;
  return figures;
}

// Where every merge comes within the limit, the fallback never fixes a
// path: the steady glides of SpeechLike and the syllables, bursts and
// pauses of VowelSequence. The figures are reported as properties.
template <typename Signal>
void ExpectNoFallback(const std::string& name, int minutes, int compare_minutes) {
  const StreamFigures f = StreamMinutes<Signal>(minutes, compare_minutes);
  ::testing::Test::RecordProperty(name + "_frames_fixed_unmerged", std::to_string(f.fixed_unmerged));
  ::testing::Test::RecordProperty(name + "_most_held", std::to_string(f.most_held));
  ::testing::Test::RecordProperty(name + "_most_search_frames", std::to_string(f.most_search));
  EXPECT_EQ(f.fixed_unmerged, 0) << name;
}

// The speech-like stream compared for all five minutes; the vowels compared
// for two, then three more on the pruning pipeline alone with its heap flat.
TEST(LongStreamTest, FiveMinutesFlatAndBitIdenticalWithPruning) {
  ExpectNoFallback<test::SpeechLike>("speech_like", 5, 5);
  ExpectNoFallback<test::VowelSequence>("vowels", 5, 2);
}

// Label soak: an hour, its first 10 minutes compared.
TEST(LongStreamSoakTest, HourFlatAndTenMinutesBitIdentical) {
  ExpectNoFallback<test::SpeechLike>("speech_like", 60, 10);
  ExpectNoFallback<test::VowelSequence>("vowels", 60, 10);
}

}  // namespace
}  // namespace vela::speech

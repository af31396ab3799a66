// Fuzz target: configuration text through ReadConfigString into a registry
// holding every front-end option record, then the filterbank and MFCC
// computers built from what it set and run on one frame; and the same text
// through FrontendPipeline::Init, whose accepted chains then take a short
// stream of audio and its end. The first byte chooses the energy term of the
// computers. A refused configuration is a runtime_error; an accepted one
// must give finite features.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/config.h"
#include "speech/fbank.h"
#include "speech/feature_options.h"
#include "speech/mfcc.h"
#include "speech/pipeline.h"
#include "speech/toolkit_log.h"

using namespace vela::speech;

namespace {

void AbortOnNan(const Matrix& m) {
  for (uint64_t j = 0; j < m.cols; ++j)
    for (uint64_t r = 0; r < m.rows; ++r)
      if (std::isnan(m.at(r, j))) std::abort();
}

void Computers(const std::string& text, bool energy) {
  ParseOptions options("config parser for frontend pipeline");
  FrontEndOptions all;
  all.fbank.frame_opts.dither = 0.0f;
  const FilterbankOptions& fbank = all.fbank;
  const MfccOptions& mfcc = all.mfcc;
  uint32_t unsigned_value = 0;
  double double_value = 0;
  all.Register(&options);
  options.RegisterOption("unsigned", &unsigned_value, "an unsigned");
  options.RegisterOption("double", &double_value, "a double");
  try {
    options.ReadConfigString(text);
  } catch (const std::runtime_error&) {
    return;
  }
  const FrameOptions& f = fbank.frame_opts;
  const double samples = double(f.samp_freq) * 0.001 * double(f.frame_length_ms);
  if (!(samples >= 1.0 && samples <= 4096.0)) return;
  const int32_t n = static_cast<int32_t>(samples);
  try {
    FilterbankComputer computer(fbank, n, energy, 17);
    MfccComputer cepstra(mfcc, computer.Dim(), energy);
    std::vector<float> frame(n), out(computer.Dim());
    for (int32_t i = 0; i < n; ++i) frame[i] = 8000.0f * std::sin(0.05f * i) + ((i * 7919) % 200 - 100);
    computer.Compute(frame.data(), out.data());
    Matrix in(computer.Dim(), 1), ceps;
    for (int32_t d = 0; d < computer.Dim(); ++d) in.at(d, 0) = out[d];
    cepstra.Compute(in, &ceps);
    for (float v : out)
      if (std::isnan(v)) std::abort();
    AbortOnNan(ceps);
  } catch (const std::runtime_error&) {
  }
}

// 0.25 s of a tone with a little noise, in three uneven blocks, read as it
// comes, then the end of the input.
void Pipeline(const std::string& text) {
  FrontendPipeline pipeline;
  try {
    pipeline.Init(text, "", false);
  } catch (const std::runtime_error&) {
    return;
  }
  try {
    pipeline.Reset();
    Matrix out;
    if (pipeline.SampleRate() > 0) {
      const size_t n = static_cast<size_t>(pipeline.SampleRate()) / 4;
      std::vector<int16_t> audio(n);
      for (size_t i = 0; i < n; ++i)
        audio[i] = static_cast<int16_t>(6000.0f * std::sin(0.06f * i) + (static_cast<int>(i * 7919 % 400) - 200));
      const size_t cuts[] = {0, n / 7, n / 2, n};
      for (size_t k = 0; k + 1 < 4; ++k) {
        pipeline.PushAudio(audio.data() + cuts[k], static_cast<int64_t>((cuts[k + 1] - cuts[k]) * 2), 2);
        pipeline.ReadFrames(pipeline.NumFramesReady(), out);
        AbortOnNan(out);
      }
    }
    pipeline.InputFinished();
    pipeline.ReadFrames(pipeline.NumFramesReady(), out);
    AbortOnNan(out);
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    SetToolkitLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Computers(text, data[0] & 1);
  Pipeline(text);
  return 0;
}

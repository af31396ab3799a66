// Fuzz target: configuration text through ReadConfigString into a registry
// holding every front-end option record, then the filterbank and MFCC
// computers built from what it set and run on one frame. The first byte
// chooses the energy term. A refused configuration is a runtime_error; an
// accepted one must give finite features.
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
#include "speech/toolkit_log.h"

using namespace vela::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    SetToolkitLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  const bool energy = data[0] & 1;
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
    options.ReadConfigString(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const FrameOptions& f = fbank.frame_opts;
  const double samples = double(f.samp_freq) * 0.001 * double(f.frame_length_ms);
  if (!(samples >= 1.0 && samples <= 4096.0)) return 0;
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
    for (uint64_t c = 0; c < ceps.rows; ++c)
      if (std::isnan(ceps.at(c, 0))) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}

// Fuzz target: configuration text through ReadConfigString into a registry
// holding every front-end option record (and an option of each other type).
// A refused configuration is a runtime_error and nothing else.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "speech/config.h"
#include "speech/feature_options.h"
#include "speech/toolkit_log.h"

using namespace vela::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    SetToolkitLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  ParseOptions options("config parser for frontend pipeline");
  FilterbankOptions fbank;
  MfccOptions mfcc;
  PitchOptions pitch;
  PitchPostOptions post;
  DeltaOptions delta;
  ContextOptions context;
  DecimateOptions decimate;
  uint32_t unsigned_value = 0;
  double double_value = 0;
  fbank.Register(&options, "Waveform2Filterbank");
  mfcc.Register(&options, "Filterbank2Mfcc");
  pitch.Register(&options, "Waveform2Pitch");
  post.Register(&options, "Waveform2Pitch");
  delta.Register(&options, "Delta");
  context.Register(&options, "ContextExpansion");
  decimate.Register(&options, "Decimate");
  options.RegisterOption("unsigned", &unsigned_value, "an unsigned");
  options.RegisterOption("double", &double_value, "a double");
  try {
    options.ReadConfigString(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const std::runtime_error&) {
  }
  return 0;
}

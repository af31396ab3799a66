// webrtc::NoiseSuppression: the noise suppressor as the audio processing
// module reaches it, whichever family implements it (the signal-processing
// suppressors, the neural ones, or the proxy choosing among them). The
// module owns exactly one and calls nothing else of it.
//
// The virtual operations keep this order (slots 0-19): a suppressor built
// elsewhere against the same table must be callable through this one.
//
// Threads: every implementation takes the module's recursive lock in its
// operations (the proxy also while it calls the suppressor it owns, which
// takes it again); capture processing (the Analyze*, Process*,
// WantsFullBandAnalysis and SetBandFlags entries) comes from the capture
// thread, the setters from any thread.
//
// Results: every entry returning int returns 0; the four-argument
// Initialize may return another value when the suppressor cannot run (a
// neural one missing its model), which a selector reads as a failed choice.
#pragma once

#include <cstddef>
#include <vector>

namespace webrtc {

class AudioBuffer;

class NoiseSuppression {
 public:
  // A fixed underlying type: set_level stores any int it is given (9 stays
  // 9), so a Level must be able to hold values beyond the four names.
  enum Level : int { kLow = 0, kModerate = 1, kHigh = 2, kVeryHigh = 3 };

  // 0: (re)builds the per-channel state for the capture format.
  virtual int Initialize(size_t num_channels, int sample_rate_hz) = 0;
  // 1: stores the dump settings, then does Initialize.
  virtual int Initialize(size_t num_channels, int sample_rate_hz, bool dump_enabled,
                         const char* dump_folder) = 0;
  // 2: noise analysis of the low band.
  virtual void AnalyzeCaptureAudio(AudioBuffer* audio) = 0;
  // 3: the early analysis the module calls instead of slot 2 when slot 5
  // answers true, before the bands are split.
  virtual void AnalyzeFullBand(AudioBuffer* audio) = 0;
  // 4: suppresses noise in place.
  virtual void ProcessCaptureAudio(AudioBuffer* audio) = 0;
  // 5.
  virtual bool WantsFullBandAnalysis() const = 0;
  // 6, 7.
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // 8, 9: enhanced (neural) suppression wanted.
  virtual int SetEnhanced(bool enhanced) = 0;
  virtual bool is_enhanced() const = 0;
  // 10: pins the suppressor to signal processing (the module's fall-back
  // when capture processing is too slow).
  virtual void ForceDsp(bool force) = 0;
  // 11: whether a full-band suppressor merges the bands into the full band
  // before it processes and splits them again afterwards.
  virtual int SetBandFlags(bool split_after, bool merge_before) = 0;
  // 12-14: aggressiveness; set_level_clamped clamps to kLow..kVeryHigh and
  // calls set_level only when the result differs from level().
  virtual int set_level(Level level) = 0;
  virtual int set_level_clamped(int level) = 0;
  virtual Level level() const = 0;
  // 15, 16: the average prior speech probability and noise spectrum.
  virtual float speech_probability() const = 0;
  virtual std::vector<float> NoiseEstimate() const = 0;
  // 17: gate on ProcessCaptureAudio, true at creation; the module sets it
  // from whether the capture output is used.
  virtual void SetProcessGate(bool open) = 0;
  // 18, 19.
  virtual ~NoiseSuppression();
};

}  // namespace webrtc

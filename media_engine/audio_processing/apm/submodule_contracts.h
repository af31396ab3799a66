// The interfaces through which AudioProcessingModule reaches its
// submodules, so that the pipeline runs before the variants exist and each
// variant plugs in behind its interface later. The noise suppressor's is
// webrtc::NoiseSuppression (noise_suppression/noise_suppression_ext.h), the
// echo controller's ExtendedEchoControl (extended_echo_control.h).
//
// Threads: the module calls every submodule under its capture lock (the
// render-side gain control under its render lock), one thread at a time;
// none of these interfaces takes a lock of its own. Results: int results
// are 0 on success, the release's negative codes otherwise; a gain-control
// error ends the capture frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/array_view.h"
#include "media_engine/audio_processing/apm/apm_info.h"
#include "media_engine/audio_processing/stages/apm_dump_format.h"

namespace webrtc {
class AudioBuffer;
}

namespace vela::media::apm {

class AudioBufferExt;

// A voice detector (the release's, the periodicity one or a neural one).
// It writes its decision into the buffer's activity values and voice
// probability, or keeps it for stream_has_voice.
class VoiceDetection {
 public:
  enum Likelihood : int {
    kVeryLowLikelihood = 0,
    kLowLikelihood = 1,
    kModerateLikelihood = 2,
    kHighLikelihood = 3,
  };
  // The three decisions of the last frame.
  using VoiceFlags = std::array<uint8_t, 3>;

  // The module passes the split rate.
  virtual int Initialize(int sample_rate_hz) = 0;
  virtual void ProcessCaptureAudio(AudioBufferExt* audio) = 0;
  virtual float ProcessFrame(const int16_t* samples, size_t count) = 0;
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  virtual bool stream_has_voice() const = 0;
  virtual VoiceFlags voice_flags() const = 0;
  virtual int set_stream_has_voice(bool has_voice) = 0;
  virtual int set_likelihood(Likelihood likelihood) = 0;
  virtual Likelihood likelihood() const = 0;
  virtual int set_frame_size_ms(int size) = 0;
  virtual int frame_size_ms() const = 0;
  virtual ~VoiceDetection() = default;
};

// A music detector. SetBandConversion says whether the bands were split
// before it runs and will be merged after it.
class MusicDetector {
 public:
  virtual int Initialize(size_t num_channels, int sample_rate_hz) = 0;
  virtual int ProcessCaptureAudio(AudioBufferExt* audio) = 0;
  virtual float ProcessFrame(const int16_t* samples, size_t count) = 0;
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  virtual int SetBandConversion(bool split_after, bool merge_before) = 0;
  virtual void SetCaptureUsed(bool used) = 0;
  virtual ~MusicDetector() = default;
};

// An adaptive gain manager over the gain control (the release's manager
// as changed, or one of ours). Process takes band 0 of the first capture
// channel, its frame count, the band rate and whether to hold the gain.
class AgcManager {
 public:
  virtual ~AgcManager() = default;
  virtual int Initialize() = 0;
  virtual void AnalyzePreProcess(const int16_t* audio, int num_channels, size_t samples_per_channel) = 0;
  virtual void Process(const int16_t* audio, size_t length, int sample_rate_hz, bool hold) = 0;
  virtual void SetCaptureMuted(bool muted) = 0;
  virtual bool capture_muted() const = 0;
  virtual float voice_probability() const = 0;
  virtual void SetVoiceProbability(float probability) = 0;
};

// The gain control's settings in their fixed order, three of them added to
// the release's (voice probability, the three values at once, whether the
// capture output is used).
class GainControl {
 public:
  enum Mode : int { kAdaptiveAnalog = 0, kAdaptiveDigital = 1, kFixedDigital = 2 };

  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  virtual int set_stream_analog_level(int level) = 0;
  virtual int stream_analog_level() const = 0;
  virtual int set_mode(Mode mode) = 0;
  virtual Mode mode() const = 0;
  virtual int set_target_level_dbfs(int level) = 0;
  virtual int target_level_dbfs() const = 0;
  virtual int set_compression_gain_db(int gain) = 0;
  virtual int compression_gain_db() const = 0;
  virtual int set_voice_probability(float probability) = 0;
  virtual int enable_limiter(bool enable) = 0;
  virtual bool is_limiter_enabled() const = 0;
  virtual int set_analog_level_limits(int minimum, int maximum) = 0;
  virtual int analog_level_minimum() const = 0;
  virtual int analog_level_maximum() const = 0;
  virtual int set_target_compression_limiter(int target_dbfs, int compression_db, bool limiter) = 0;
  virtual bool stream_is_saturated() const = 0;
  virtual void set_capture_output_used(bool used) = 0;
  virtual ~GainControl() = default;
};

// The gain control as the pipeline drives it per frame.
class CaptureGainControl : public GainControl {
 public:
  virtual void Initialize(size_t num_proc_channels, int sample_rate_hz) = 0;
  // The split render bands, packed (the release's render queue item).
  virtual void ProcessRenderAudio(rtc::ArrayView<const int16_t> packed_render_audio) = 0;
  virtual void PackRenderAudio(const webrtc::AudioBuffer& render, std::vector<int16_t>* packed) const = 0;
  virtual int AnalyzeCaptureAudio(const webrtc::AudioBuffer& audio) = 0;
  virtual int ProcessCaptureAudio(webrtc::AudioBuffer* audio, bool stream_has_echo) = 0;
};

// The SNR level estimator: voice presence from the signal-to-noise ratio
// of the low band. has_voice is 1 with voice, 0 or less without.
class SnrEstimator {
 public:
  virtual void Initialize(size_t num_channels, int sample_rate_hz) = 0;
  virtual void ProcessCaptureAudio(AudioBufferExt* audio) = 0;
  virtual int has_voice() const = 0;
  virtual float noise_level() const = 0;
  virtual float snr() const = 0;
  virtual ~SnrEstimator() = default;
};

// The voice presence report: frame level (dB below full scale, not
// negative) and the frame's voice flag.
class VoiceReport {
 public:
  virtual void Reset() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void Update(int level_dbfs, int voice) = 0;
  virtual ~VoiceReport() = default;
};

// The capture pre-amplifier: a gain over all channels, adapted from the
// low band and the frame's voice probability.
class PreAmplifier {
 public:
  virtual void ApplyGain(float* const* channels, size_t num_channels, size_t samples_per_channel) = 0;
  virtual int UpdatAdaptivePreGain(const int16_t* samples, size_t count, float voice_probability) = 0;
  virtual void SetGainFactor(float factor) = 0;
  virtual float GetGainFactor() const = 0;
  virtual void ResetTracking() = 0;
  virtual ~PreAmplifier() = default;
};

// The module's dump files: each stream is written in two halves, the
// input before processing and the output after it. SetAudioDump arms or
// stops them (under both module locks); the files open at the next
// OnInitialize while armed.
class ApmDumps {
 public:
  virtual void SetAudioDump(bool /*enabled*/, const char* /*path*/) {}
  virtual void OnInitialize(const ApmDumpFormat& /*format*/) {}
  virtual void CaptureInput(const AudioBufferExt& capture) = 0;
  virtual void PreGainInput(const AudioBufferExt& capture) = 0;
  virtual void PreGainOutput(const AudioBufferExt& capture) = 0;
  virtual void NnVad(const AudioBufferExt& capture) = 0;
  virtual void CaptureOutput(const AudioBufferExt& capture) = 0;
  virtual void LoopbackInput(const AudioBufferExt& render) = 0;
  virtual void LoopbackOutput(const AudioBufferExt& render) = 0;
  virtual ~ApmDumps() = default;
};

// The capture path's timer (made at each initialisation): Start and Stop
// around each timed capture path; the module takes the average of the
// durations every 500th frame (which restarts the sums) and reports the
// last one in its statistics.
class TimingWatchdog {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The mean duration since the last take in ms (0 without one), restarting.
  virtual float TakeAverageMs() { return 0.0f; }
  virtual float last_ms() const { return 0.0f; }
  virtual ~TimingWatchdog() = default;
};

// The module's statistics source: told of the first frame after each
// initialisation and given the record of every capture frame with
// statistics (outside the module's locks); registered under "shared" while
// statistics are on.
class ApmStatisticsSource {
 public:
  virtual void OnStreamStart() = 0;
  virtual void OnCaptureStats(const ApmStatistics& /*record*/) {}
  virtual void SetRegistered(bool /*registered*/) {}
  virtual ~ApmStatisticsSource() = default;
};

}  // namespace vela::media::apm

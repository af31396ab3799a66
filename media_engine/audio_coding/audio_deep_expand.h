// AudioDeepExpand: NetEq's concealment step through the outside
// packet-loss-concealment library libVelaPAR.so (dplc_library.h), opened
// from the application's "dplcPath" folder. It derives from the release's
// webrtc::Expand, so NetEq calls its Process, Reset and overlap_length where
// it called the release's; patch 0053 of neteq_impl.cc adds the rest through
// the engine hooks (deep_concealment_neteq.h): every decoded block
// (UpdateProcess), the first block after a loss (MergeProcess) and Muted,
// which the release's Expand does not make virtual.
//
// Only mono-derived 16-bit audio at 48 kHz runs deep (channel 0 feeds the
// library, every channel gets its concealment). Whenever the deep path
// cannot run (another rate, the library or an entry point missing, a null
// handle, a failing Init, the "enCheckVI" instruction check, the time
// monitor, a music mode) the object degrades for good: every operation
// is the release's from then on, starting from a clean base Reset.
//
// Decoded blocks of up to 120 ms per channel (this archive decodes 40-120 ms
// Opus packets) fit the buffers; UpdateProcess and MergeProcess hand the
// library whole 10-ms frames only, each once, and never read past them.
//
// Threads: NetEq's, under its lock (construction included). The flags the
// degrade writes are atomics, as the degrade may run from a configuration
// call; the hooks apply that from NetEq's thread (deep_concealment_neteq.h).
//
// Results: Process 0 (deep) or the release's, -1 while the handle is not
// initialised; MergeProcess the samples per channel written, negative when
// the release's merge must run; UpdateProcess the library's last result
// (0 when degraded or no whole frame), -1 when not initialised.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_processing/stages/eq_processor.h"
#include "media_engine/audio_coding/dplc_library.h"
#include "media_engine/rtc_base/dynamic_load_lib.h"
#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/expand.h"
#include "rtc_base/buffer.h"

namespace webrtc {
class DecoderDatabase;
}

namespace vela::media {

// 120 ms at 48 kHz: the longest block this archive's Opus decoder delivers.
inline constexpr size_t kDeepExpandBufferSamples = 5760;

// Call timings in ms (monotonic clock): count, total, peak.
class DeepExpandStopwatch {
 public:
  using Clock = std::chrono::steady_clock;
  void Start() { start_ = Clock::now(); }
  void Stop();
  struct Reading {
    float average_ms;
    float peak_ms;
  };
  // The average (0 without a call) and peak since the last take; clears.
  Reading TakeAndReset();

 private:
  Clock::time_point start_{};
  int count_ = 0;
  float total_ms_ = 0;
  float peak_ms_ = 0;
};

class AudioDeepExpand : public webrtc::Expand {
 public:
  // `config` empty: the process's configuration.
  AudioDeepExpand(webrtc::BackgroundNoise* background_noise, webrtc::SyncBuffer* sync_buffer,
                  webrtc::RandomVector* random_vector, webrtc::StatisticsCalculator* statistics, int fs,
                  size_t num_channels, std::shared_ptr<MvxConfig> config);
  ~AudioDeepExpand() override;

  // ---- webrtc::Expand ------------------------------------------------------
  void Reset() override;
  int Process(webrtc::AudioMultiVector* output) override;
  size_t overlap_length() const override;

  // ---- Operations the patched NetEq reaches through the hooks ---------------
  int MergeProcess(const int16_t* decoded, size_t length, webrtc::AudioMultiVector* output);
  int UpdateProcess(const int16_t* decoded, size_t length);
  // Kept for the high-frequency option (the codec's own concealment); null
  // leaves the one held.
  void SetDecoderDatabase(const webrtc::DecoderDatabase* database);
  // Degrades for good: the handle goes, the release's expand starts clean.
  void HandleDegradeTask();
  bool IsDeepExpandActive() const { return !degraded_.load(); }
  // Hides the release's non-virtual Muted: true from the 15th consecutive
  // deep concealment, never before the first after Reset.
  bool Muted() const;

  const MvxConfig& config() const { return *config_; }

  // The library's log callback: its text to our log at info.
  static void OnLibraryLog(const char* text);

 private:
  bool Init();
  int LoadLibrary();
  bool CheckValidInstruction() const;
  void ResetTimeMonitor();
  void CheckTimeSpent();
  // `count` samples through `channel`'s filter, rounded and saturated back.
  void HighPassFilterProcess(int16_t* samples, size_t count, size_t channel);
  // The decoded block's channel 0 into out_buf_: whole 10-ms frames' worth
  // per channel, at most the buffer. Returns the samples per channel copied
  // and, in `whole_frames`, how many whole frames they hold.
  size_t TakeChannel0(const int16_t* decoded, size_t length, size_t* whole_frames);
  bool LogUninitialisedOnce(const char* operation);
  // Releases the handle through DestroyDPLC (`where` names the caller in
  // the line when that entry point is missing).
  void DestroyHandle(const char* where);

  CreateDplcFn create_dplc_ = nullptr;
  DestroyDplcFn destroy_dplc_ = nullptr;
  SetDplcLogCallbackFn set_log_callback_ = nullptr;
  SetDplcLogLevelFn set_log_level_ = nullptr;
  DplcHandle* handle_ = nullptr;
  std::unique_ptr<vela::base::DynamicLoadLib> loader_;
  const int64_t overlap_samples_;
  const int sample_rate_hz_;
  const size_t channels_;
  bool deep_first_expand_ = true;
  uint64_t expand_count_ = 0;
  int32_t expand_samples_ = 0;
  bool long_expansion_ = false;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> degraded_{false};
  bool uninit_logged_ = false;
  const std::shared_ptr<MvxConfig> config_;
  std::vector<int16_t> out_buf_, crossfade_buf_, hf_buf_;
  rtc::BufferT<int16_t> codec_plc_;
  std::unique_ptr<webrtc::AudioMultiVector> codec_plc_vector_;
  std::vector<float> float_buf_;
  // Second-order high-pass sections (8000 Hz, Q 0.707) per channel.
  std::vector<apm::EqSection> hp_filters_;
  const webrtc::DecoderDatabase* decoder_database_ = nullptr;
  std::unique_ptr<DeepExpandStopwatch> stopwatch_;
  const bool monitor_enabled_;
  bool monitor_degraded_ = false;
  int32_t monitor_count_ = 0;
  const DplcConfigV3 dplc_at_construction_;
};

class AudioDeepExpandFactory : public webrtc::ExpandFactory {
 public:
  explicit AudioDeepExpandFactory(std::shared_ptr<MvxConfig> config = nullptr) : config_(std::move(config)) {}
  webrtc::Expand* Create(webrtc::BackgroundNoise* background_noise, webrtc::SyncBuffer* sync_buffer,
                         webrtc::RandomVector* random_vector, webrtc::StatisticsCalculator* statistics, int fs,
                         size_t num_channels) const override;

 private:
  const std::shared_ptr<MvxConfig> config_;
};

}  // namespace vela::media

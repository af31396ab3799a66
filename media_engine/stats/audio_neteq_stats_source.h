// AudioNetEQStatsSource: how one remote audio stream plays out, as module
// "audio_neteq" under the remote SSRC in decimal. Each report reads the
// jitter buffer's figures of the period and the decoder's call statistics
// from its channel, grades the playout's smoothness from 1 (worst) to 5,
// optionally computes an E-model value, and queues one "stats" event and one
// "frozen" event per freeze. The same source watches the stream's voice: per
// 10 ms playout frame it decides voice or not, and while the conference
// client has switched the stream's notifier on it reports voice start and
// end (18103 "remote_audio_vad_info").
//
// Threads: Report, CollectStats and OnTick on the registry's statistics
// thread; OnPlayoutFrame on the playout thread; EnableVadNotifier on the
// media worker. The base's lock guards the snapshots and the period; the
// voice lock guards the session id, the tick counter and the frame flags and
// is never held while an item is sent.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio/audio_frame.h"
#include "media_engine/stats/stats_sample_counter.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

// The jitter buffer's view of one report period (rates in Q14).
struct AudioNetworkStatistics {
  uint16_t current_buffersize_ms = 0;
  uint16_t preferred_buffersize_ms = 0;
  bool jitter_peaks_found = false;
  uint64_t lifetime_counters[4] = {};
  uint16_t packet_lossrate = 0;
  uint16_t packet_seq_lossrate = 0;
  uint16_t max_continue_loss_packets = 0;
  uint16_t reserved = 0;
  uint16_t expand_rate = 0;
  uint16_t speech_expand_rate = 0;
  uint16_t preemptive_rate = 0;
  uint16_t active_preemptive_rate = 0;
  uint16_t accelerate_rate = 0;
  uint16_t active_accelerate_rate = 0;
  uint16_t secondary_decoded_rate = 0;
  uint16_t secondary_discard_rate = 0;
  uint16_t redundancy_decoded_rate = 0;
  uint16_t redundancy_discard_rate = 0;
  int32_t clock_drift_ppm = 0;
  int32_t average_waiting_time = 0;
  int32_t mid_waiting_time = 0;
  int32_t min_waiting_time = 0;
  int32_t max_waiting_time = 0;
  uint64_t add_zero_samples = 0;
  uint32_t frozen_time = 0;
  int64_t flushed_packets = 0;
  int64_t activity_counter = 0;
  float max_accelerate_ratio = 0;
  float max_preemptive_ratio = 0;
  bool deep_expand_enabled = false;
  struct FrozenEpisode {
    int64_t time_ns = 0;  // since the epoch
    uint32_t duration_ms = 0;
  };
  std::vector<FrozenEpisode> frozen_episodes;
};

// The decoder's call statistics; the fields marked per period restart at
// every take.
struct AudioDecodingStatistics {
  int32_t calls_to_silence_generator = 0;
  int32_t calls_to_neteq = 0;
  int32_t decoded_normal = 0;
  int32_t decoded_plc = 0;
  int32_t decoded_cng = 0;
  int32_t decoded_plc_cng = 0;
  int32_t decoded_muted_output = 0;
  // Per period.
  int32_t decoded_active_normal = 0;
  int32_t decoded_active_plc = 0;
  int32_t decoded_active_cng = 0;
  int32_t decoded_active_plc_cng = 0;
  int32_t max_continue_active_plc = 0;
  int32_t bad_case_pattern_count = 0;
  std::vector<int32_t> continue_active_plc_vec;
};

// The voice code the sources read from a decoded frame: 2 certain voice,
// 1 no voice, 3 unknown (after a frame reset).
int VoiceCodeOf(webrtc::AudioFrame::VADActivity activity);
// The code of a decoded frame. The release's post-decode VAD does not run
// above 16 kHz (Opus plays at 48 kHz): there every decoded frame says
// "active", which only means decoded, so it reads as unknown (3).
int VoiceCodeOf(const webrtc::AudioFrame& frame);

// Counts decoded frames into AudioDecodingStatistics: by speech type, those
// with an active voice code (2 or more), the closed runs of code-2
// concealment, and the bad-case patterns (an active concealment frame right
// after a single active normal frame that ended more than 2 concealment
// frames).
class AudioDecodingStatsCounter {
 public:
  static constexpr size_t kMaxRuns = 101;
  void OnFrame(webrtc::AudioFrame::SpeechType type, int voice_code, bool muted);
  // The figures so far; the per-period ones restart.
  AudioDecodingStatistics Take();

 private:
  void CloseRun();
  AudioDecodingStatistics stats_;
  int32_t plc_run_ = 0;
  int32_t active_plc_run_ = 0;
  bool bad_case_ = false;
  bool run_started_ = false;
  bool previous_normal_or_voice_ = false;
};

// The receive channel as the decoding quality source sees it. Neither call
// may reach back into the source.
class AudioNetEqStatsChannel {
 public:
  virtual ~AudioNetEqStatsChannel() = default;
  virtual void GetNetworkStatistics(AudioNetworkStatistics* out) = 0;
  virtual void GetDecodingStatistics(AudioDecodingStatistics* out) = 0;
};

class AudioNetEQStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "audio_neteq";
  // Most frame voice flags kept between reports; older ones go first.
  static constexpr size_t kMaxFrameVoiceFlags = 1000;
  using Clock = std::function<int64_t()>;

  // Configuration is read from `config` (the process instance when empty)
  // at each report and, for the voice settings, at construction.
  AudioNetEQStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});
  ~AudioNetEQStatsSource() override;

  // The channel of the snapshots, or null; clears both snapshots. The
  // channel detaches before it goes.
  void AttachChannel(AudioNetEqStatsChannel* channel);
  // Clears the channel (and the snapshots) when it is still `channel`.
  void DetachChannel(const AudioNetEqStatsChannel* channel);

  void CollectStats(StatsEventList* out) override { DrainEvents(out); }
  void Report() override;
  int64_t GetTickInterval() override { return 1; }
  void OnTick() override;

  // ---- Voice ---------------------------------------------------------------
  void EnableVadNotifier(const std::string& session_id, bool enabled);
  // Every 10 ms frame pulled for playout, after a muted one was silenced.
  void OnPlayoutFrame(const webrtc::AudioFrame& frame, bool muted);
  void UploadAudioFrameVadEvent(int vad);
  static std::string FormatVadFlags(const std::deque<uint8_t>& flags);

  // ---- Grading, exposed for their tables -----------------------------------
  struct SmoothInputs {
    int32_t interval_ms = 0;
    int32_t active_plc = 0;  // decoded_active_plc + decoded_active_plc_cng
    int32_t max_continue_active_plc = 0;
    uint32_t frozen_time = 0;
    uint32_t max_continue_loss_packets = 0;
    float max_accelerate_ratio = 0;
    uint32_t active_accelerate_rate = 0;
    std::vector<int32_t> continue_active_plc_vec;  // variant 2 only
  };
  struct SmoothThresholds {  // level 2 of variant 2; 0 means the default
    uint32_t max_continue_active_plc = 18;
    uint32_t continue_active_plc_count = 3;
    uint32_t frozen_time_ms = 340;
    uint32_t max_continue_loss = 22;
    uint32_t active_accelerate = 60;
  };
  static int32_t SmoothLevel(const SmoothInputs& in);
  static int32_t SmoothLevelV2(const SmoothInputs& in, const SmoothThresholds& thresholds);
  // Loss `q` in Q14, delay base `w` and round trip in ms.
  static int32_t EModelValue(uint16_t q, int32_t w, int32_t rtt_ms);

 private:
  int64_t NowMs() const override { return clock_(); }

  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;
  AudioNetEqStatsChannel* channel_ = nullptr;
  int64_t period_start_ms_ = 0;
  int32_t time_interval_ms_ = 0;
  AudioNetworkStatistics network_;
  AudioDecodingStatistics decoding_;
  int32_t smooth_level_ = 1;

  // Voice.
  const int32_t vad_active_frames_;
  const int32_t vad_inactive_ticks_;
  const bool vad_detail_;
  const bool fix_vad_ad_;
  bool last_frame_voice_ = false;
  std::string session_id_;
  std::atomic<bool> vad_enabled_{false};
  std::atomic<bool> voice_start_reported_{false};
  StatsSampleCounter tick_voice_;
  int32_t silent_ticks_ = 0;
  int64_t consecutive_voiced_frames_ = 0;
  std::deque<uint8_t> frame_voice_flags_;
  bool flags_cap_logged_ = false;
  std::mutex voice_lock_;
};

}  // namespace vela::media

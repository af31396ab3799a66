/*
 * Grades how smoothly a remote stream plays and detects when its voice starts and ends. A counter
 * classes decoded frames by speech type and voice code and hands its totals over through Take.
 * Report pulls the channel's figures into snapshots under the base's lock, grades them, queues
 * events and opens the next period. Voice takes a separate path: playout frames update a per-tick
 * counter and can raise the start event, while ticks read that counter and raise the end event.
 * Where both locks are needed, the base's lock is taken first and the voice lock inside it.
 */
#include "media_engine/stats/audio_neteq_stats_source.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// The RMS level above which a frame of unknown voice counts as voice.
constexpr double kVoiceRmsLevel = 327;

// Averages the RMS of the channels rather than taking the loudest: a stereo frame with 600 on one
// side and silence on the other gives 300, which stays below the 327 voice level. Muted and empty
// frames return 0 before any division by their sizes.
double FrameRms(const webrtc::AudioFrame& frame) {
  if (frame.muted() || frame.num_channels_ == 0 || frame.samples_per_channel_ == 0) return 0;
  const int16_t* data = frame.data();
  double sum_rms = 0;
  for (size_t ch = 0; ch < frame.num_channels_; ++ch) {
    double sum = 0;
    for (size_t i = 0; i < frame.samples_per_channel_; ++i) {
      const double s = data[i * frame.num_channels_ + ch];
      sum += s * s;
    }
    sum_rms += std::sqrt(sum / static_cast<double>(frame.samples_per_channel_));
  }
  return sum_rms / static_cast<double>(frame.num_channels_);
}

}  // namespace

// The order of the codes matters: OnFrame treats 2 and above as active, so an unknown frame counts
// as active while only 2 lengthens a concealment run.
int VoiceCodeOf(webrtc::AudioFrame::VADActivity activity) {
  switch (activity) {
    case webrtc::AudioFrame::kVadActive:
      return 2;
    case webrtc::AudioFrame::kVadPassive:
      return 1;
    default:
      return 3;
  }
}

int VoiceCodeOf(const webrtc::AudioFrame& frame) {
  // Only the active verdict is downgraded. A passive frame at 48 kHz still reads as 1, and an
  // active one at exactly 16000 Hz keeps its 2.
  if (frame.vad_activity_ == webrtc::AudioFrame::kVadActive && frame.sample_rate_hz_ > 16000) return 3;
  return VoiceCodeOf(frame.vad_activity_);
}

// Records the current run but does not reset it; the caller must zero active_plc_run_ afterwards
// or the same run would be recorded again. Once the list holds kMaxRuns entries, further runs
// still raise the maximum.
void AudioDecodingStatsCounter::CloseRun() {
  if (active_plc_run_ <= 0) return;
  stats_.max_continue_active_plc = std::max(stats_.max_continue_active_plc, active_plc_run_);
  if (stats_.continue_active_plc_vec.size() < kMaxRuns) stats_.continue_active_plc_vec.push_back(active_plc_run_);
}

// Example with active frames of code 2: normal, three PLC, normal, PLC. The second normal frame
// sees plc_run_ at 3, sets bad_case_ and records a run of 3; the last PLC then counts one bad case
// and clears the mark.
void AudioDecodingStatsCounter::OnFrame(webrtc::AudioFrame::SpeechType type, int voice_code, bool muted) {
  const bool active = voice_code >= 2;
  ++stats_.calls_to_neteq;
  if (muted) ++stats_.decoded_muted_output;
  switch (type) {
    case webrtc::AudioFrame::kNormalSpeech:
      ++stats_.decoded_normal;
      if (active) {
        ++stats_.decoded_active_normal;
        // Must read plc_run_ before it is zeroed below. A second active normal frame in a row
        // finds 0 here and so withdraws the mark.
        bad_case_ = plc_run_ > 2;
        CloseRun();
      }
      // These resets also apply to a normal frame that is not active, which drops the concealment
      // run without recording it.
      plc_run_ = 0;
      active_plc_run_ = 0;
      run_started_ = false;
      break;
    case webrtc::AudioFrame::kPLC:
    case webrtc::AudioFrame::kCodecPLC:
      ++stats_.decoded_plc;
      ++plc_run_;
      // Remembers that the concealment followed a normal or code-2 frame. Only the comfort noise
      // branch asks for this: a run that ends in comfort noise is recorded only if it began that
      // way.
      if (previous_normal_or_voice_) run_started_ = true;
      if (active) {
        ++stats_.decoded_active_plc;
        if (bad_case_) ++stats_.bad_case_pattern_count;
        // A code-3 frame neither lengthens nor breaks the run: concealment with codes 2, 3, 2
        // leaves a run of 2, though plc_run_ grows by 3.
        if (voice_code == 2) ++active_plc_run_;
      }
      bad_case_ = false;
      break;
    case webrtc::AudioFrame::kCNG:
    case webrtc::AudioFrame::kPLCCNG:
      if (type == webrtc::AudioFrame::kCNG) {
        ++stats_.decoded_cng;
        if (active) ++stats_.decoded_active_cng;
      } else {
        ++stats_.decoded_plc_cng;
        if (active) ++stats_.decoded_active_plc_cng;
      }
      if (run_started_) CloseRun();
      plc_run_ = active_plc_run_ = 0;
      bad_case_ = run_started_ = false;
      break;
    default:
      plc_run_ = active_plc_run_ = 0;
      bad_case_ = run_started_ = false;
      break;
  }
  // Set after the switch, because the PLC branch needs the value left by the preceding frame.
  previous_normal_or_voice_ = type == webrtc::AudioFrame::kNormalSpeech || voice_code == 2;
}

// Only the active counts, the maximum, the bad cases and the run list restart; totals such as
// decoded_normal keep growing. The run in progress lives outside stats_, so a run that spans two
// takes is reported at full length in the period where it closes.
AudioDecodingStatistics AudioDecodingStatsCounter::Take() {
  AudioDecodingStatistics out = stats_;
  stats_.decoded_active_normal = stats_.decoded_active_plc = stats_.decoded_active_cng = 0;
  stats_.decoded_active_plc_cng = stats_.max_continue_active_plc = stats_.bad_case_pattern_count = 0;
  stats_.continue_active_plc_vec.clear();
  return out;
}

// The initialisers read config_ rather than the parameter, relying on config_ being declared
// before the voice settings. Those settings then stay fixed for the life of the source, whereas
// Report reads its switches afresh.
AudioNetEQStatsSource::AudioNetEQStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config,
                                             Clock clock)
    : StatsSource(kModule, statistics),
      config_(GetMvxConfig(config)),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)),
      vad_active_frames_(config_->GetSimultaneousInterpretationConfig().vadActiveEventFrame),
      vad_inactive_ticks_(config_->GetSimultaneousInterpretationConfig().vadInactiveEventSec),
      vad_detail_(config_->GetSimultaneousInterpretationConfig().enVadDetailStats),
      fix_vad_ad_(config_->GetSimultaneousInterpretationConfig().fixVadAD) {
  period_start_ms_ = clock_();
}

AudioNetEQStatsSource::~AudioNetEQStatsSource() = default;

// The pointer is not owned. The period start is left alone, so the next report's interval still
// runs from the previous report or from construction.
void AudioNetEQStatsSource::AttachChannel(AudioNetEqStatsChannel* channel) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  channel_ = channel;
  network_ = AudioNetworkStatistics();
  decoding_ = AudioDecodingStatistics();
  time_interval_ms_ = 0;
}

// The comparison keeps a late detach of an old channel from dropping its successor. Report holds
// the same lock while it calls the channel, so once this returns no report on another thread is
// still using it. The nested AttachChannel call needs the lock to be recursive.
void AudioNetEQStatsSource::DetachChannel(const AudioNetEqStatsChannel* channel) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (channel_ == channel) AttachChannel(nullptr);
}

// Tests run from worst to best and the first match wins. Eight active concealment frames in 2000
// ms give r = 4 and so level 3. The half-second floor keeps short periods from inflating the rate:
// 3 frames in 100 ms count as 6 per second, not 30.
int32_t AudioNetEQStatsSource::SmoothLevel(const SmoothInputs& in) {
  const float seconds = std::max(0.5f, static_cast<float>(in.interval_ms) * 0.001f);
  const float r = static_cast<float>(in.active_plc) / seconds;
  if (r > 20 || in.max_continue_active_plc > 23 || in.frozen_time > 800 || in.max_continue_loss_packets > 30) {
    return 1;
  }
  if (r > 10 || in.frozen_time > 300 || in.max_continue_active_plc > 12 || in.max_continue_loss_packets > 20 ||
      (in.max_accelerate_ratio >= 1.92f && in.active_accelerate_rate > 60)) {
    return 2;
  }
  if (r > 3 || in.max_continue_active_plc > 2 || in.frozen_time > 100 || in.max_continue_loss_packets > 4 ||
      (in.max_accelerate_ratio >= 1.5f && in.active_accelerate_rate > 20)) {
    return 3;
  }
  // Freezes are not tested here: a frozen time of 100 or less with no other trouble still grades
  // 5.
  if (r > 0 || in.max_continue_loss_packets != 0 ||
      (in.max_accelerate_ratio >= 1.4f && in.active_accelerate_rate != 0)) {
    return 4;
  }
  return 5;
}

int32_t AudioNetEQStatsSource::SmoothLevelV2(const SmoothInputs& in, const SmoothThresholds& thresholds) {
  auto or_default = [](uint32_t v, uint32_t d) { return v == 0 ? d : v; };
  const uint32_t mcap = or_default(thresholds.max_continue_active_plc, 18);
  const uint32_t capc = or_default(thresholds.continue_active_plc_count, 3);
  const uint32_t ffms = or_default(thresholds.frozen_time_ms, 340);
  const uint32_t mcl = or_default(thresholds.max_continue_loss, 22);
  const uint32_t aa = or_default(thresholds.active_accelerate, 60);
  const float seconds = std::max(0.5f, static_cast<float>(in.interval_ms) * 0.001f);
  const float r = static_cast<float>(in.active_plc) / seconds;
  // Counts closed runs of 10 or more frames. Runs of 10, 12, 9 and 15 give 3, which meets the
  // default count and grades 2 although none exceeds the default limit of 18.
  const int32_t n = static_cast<int32_t>(
      std::count_if(in.continue_active_plc_vec.begin(), in.continue_active_plc_vec.end(), [](int32_t v) {
        return v > 9;
      }));
  if (r > 20 || in.max_continue_active_plc > 29 || static_cast<int32_t>(capc) <= 0 || in.frozen_time > 800 ||
      in.max_continue_loss_packets > 30) {
    return 1;
  }
  // Widening to 64 bits keeps the signed run figures from being converted to unsigned in the
  // comparison, where a negative value would become huge.
  if (r > 10 || static_cast<int64_t>(in.max_continue_active_plc) > static_cast<int64_t>(mcap) ||
      static_cast<int64_t>(n) >= static_cast<int64_t>(capc) || in.frozen_time > ffms ||
      in.max_continue_loss_packets > mcl || (in.max_accelerate_ratio >= 1.92f && in.active_accelerate_rate > aa)) {
    return 2;
  }
  // Rows 3 to 5 are variant 1's; each of its first two rows implies its
  // third, so a 1 or 2 from it is a 3 here.
  return std::max(SmoothLevel(in), 3);
}

// Loss is scaled from Q14 to per mille and truncated: q = 819 gives 49. The largest uint16_t times
// 1000 still fits in 32 bits.
int32_t AudioNetEQStatsSource::EModelValue(uint16_t q, int32_t w, int32_t rtt_ms) {
  const int32_t loss = (static_cast<int32_t>(q) * 1000) >> 14;
  static constexpr std::pair<int32_t, int32_t> kIe[] = {{5, 20},   {10, 22},  {15, 23},  {20, 24}, {30, 25},
                                                        {50, 27},  {100, 32}, {150, 38}, {200, 42}, {300, 46},
                                                        {350, 54}, {400, 60}};
  int32_t ie = 72;
  // Bounds must stay in ascending order, as the first one above the loss decides: 49 takes 27, 50
  // takes 32, and 400 or more keeps 72.
  for (const auto& [bound, value] : kIe) {
    if (loss < bound) {
      ie = value;
      break;
    }
  }
  const double d = static_cast<double>(w) + static_cast<double>(rtt_ms / 2);
  double id = 0;
  // Delay costs nothing up to 100 ms. The term starts from zero there, so there is no jump; at 200
  // ms x is 1 and id is about 0.61.
  if (d > 100) {
    const double x = std::log2(d / 100);
    const double sixth = 0.1666666716337204;
    id = 5 * (std::pow(1 + std::pow(x, 6), sixth) - 3 * std::pow(1 + std::pow(x / 3, 6), sixth) + 2);
    if (id < 0) id = 0;
  }
  // Packet loss raises the equipment impairment (ITU-T G.107's Ie,eff).
  const double ie_eff = ie + (95.0 - ie) * loss / (loss + 1000.0);
  // With no loss, w = 60 and a round trip of 80, d is 100, ie_eff is 20 and the result is 73, the
  // highest possible. With q = 819 and the same delay, ie_eff is about 30.18 and the result 62.
  const double r = 93.05 - ie_eff - id;
  return r <= 0 ? 0 : static_cast<int32_t>(r);
}

void AudioNetEQStatsSource::Report() {
  const StatsTrialConfig trial = config_->GetStatsTrialConfig();
  const bool emodel = config_->GetStatsConfig().emodel_enable;
  const bool detail = config_->GetSimultaneousInterpretationConfig().enVadDetailStats;
  const bool poor_report = config_->Snapshot(&MvxConfig::kSdkTrialConfig).enable_smooth_level_poor_report;
  const bool debug = config_->GetAudioDumpConfig().audio_neteq_debug;
  bool send_poor = false;
  int32_t level = 1;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Cleared first so that a source without a channel reports zeros instead of old figures. It
    // still queues a "stats" event, with smooth level 5 and, if enabled, an E-model value of 1.
    network_ = AudioNetworkStatistics();
    decoding_ = AudioDecodingStatistics();
    if (channel_) {
      channel_->GetNetworkStatistics(&network_);
      channel_->GetDecodingStatistics(&decoding_);
    }
    const int64_t now = NowMs();
    time_interval_ms_ = static_cast<int32_t>(now - period_start_ms_);
    for (const AudioNetworkStatistics::FrozenEpisode& episode : network_.frozen_episodes) {
      StatsEvent frozen(now, module(), "frozen", 2);
      frozen.create_time = episode.time_ns;
      frozen.SetAttribute("frozen_duration", episode.duration_ms);
      PushEvent(frozen);
    }
    SmoothInputs in;
    in.interval_ms = time_interval_ms_;
    in.active_plc = decoding_.decoded_active_plc + decoding_.decoded_active_plc_cng;
    in.max_continue_active_plc = decoding_.max_continue_active_plc;
    in.frozen_time = network_.frozen_time;
    in.max_continue_loss_packets = network_.max_continue_loss_packets;
    in.max_accelerate_ratio = network_.max_accelerate_ratio;
    in.active_accelerate_rate = network_.active_accelerate_rate;
    // The second variant needs both the trial switch and the stream's own deep expand flag;
    // otherwise the run list is not copied and the first variant grades.
    const bool v2 = trial.enable_smooth_level_stats_v2 && network_.deep_expand_enabled;
    if (v2) {
      in.continue_active_plc_vec = decoding_.continue_active_plc_vec;
      // Filled by position: all the fields are uint32_t, so reordering SmoothThresholds would swap
      // limits without a compile error.
      smooth_level_ = SmoothLevelV2(in, SmoothThresholds{trial.poor_smooth_level_max_continue_active_plc,
                                                         trial.poor_smooth_level_continue_active_plc_count,
                                                         trial.poor_smooth_level_frozen_time_ms,
                                                         trial.poor_smooth_level_max_continue_loss,
                                                         trial.poor_smooth_level_active_accelerate});
    } else {
      smooth_level_ = SmoothLevel(in);
    }
    if (debug) {
      const float seconds = std::max(0.5f, static_cast<float>(time_interval_ms_) * 0.001f);
      std::ostringstream line;
      line << "AudioNetEQStatsSource::CalculateDecodedAudioSmoothLevel" << ", this: " << this
           << ", decoded_active_plc:" << decoding_.decoded_active_plc << ", decoded_plc:" << decoding_.decoded_plc
           << ", decoded_active_plc_cng:" << decoding_.decoded_active_plc_cng
           << ", decoded_plc_cng:" << decoding_.decoded_plc_cng
           << ", decoded_active_cng:" << decoding_.decoded_active_cng << ", decoded_cng:" << decoding_.decoded_cng
           << ", max_continue_active_plc:" << decoding_.max_continue_active_plc
           << ", bad_case_pattern_count:" << decoding_.bad_case_pattern_count
           << ", total_active_expand_count:" << static_cast<float>(in.active_plc) / seconds
           << ", maxAccelerateRatio:" << network_.max_accelerate_ratio
           << ", ActiveAccelerateRate:" << network_.active_accelerate_rate
           << ", minPreemptiveRatio:" << network_.max_preemptive_ratio
           << ", ActivePreemptiveRate:" << network_.active_preemptive_rate
           << ", maxContinueLossPacketsNum:" << network_.max_continue_loss_packets
           << ", frozenTimeMs:" << network_.frozen_time << ", time_interval_ms_:" << time_interval_ms_
           << ", smooth_level_:" << smooth_level_;
      if (v2) {
        line << ", continue_active_plc_vec: {";
        for (size_t i = 0; i < decoding_.continue_active_plc_vec.size(); ++i) {
          line << (i ? ", " : "") << decoding_.continue_active_plc_vec[i];
        }
        line << "}";
      }
      VELA_LOG(INFO) << line.str();
    }

    StatsEvent e(now, module(), "stats", 2);
    const AudioNetworkStatistics& n = network_;
    e.SetAttribute("add_zero_samples", static_cast<uint32_t>(n.add_zero_samples));
    e.SetAttribute("current_buffersize_ms", static_cast<int32_t>(n.current_buffersize_ms));
    e.SetAttribute("preferred_buffersize_ms", static_cast<int32_t>(n.preferred_buffersize_ms));
    e.SetAttribute("jitter_peaks_found", n.jitter_peaks_found);
    e.SetAttribute("packet_lossrate", static_cast<int32_t>(n.packet_lossrate));
    e.SetAttribute("packet_seq_lossrate", static_cast<int32_t>(n.packet_seq_lossrate));
    // The factor is 1/16384, turning Q14 into a fraction: 819 becomes about 0.05.
    e.SetAttribute("formatted_lossrate", n.packet_lossrate * 6.103515625e-05);
    e.SetAttribute("accelerate_rate", static_cast<int32_t>(n.accelerate_rate));
    e.SetAttribute("active_accelerate_rate", static_cast<int32_t>(n.active_accelerate_rate));
    e.SetAttribute("max_accelerate_ratio", static_cast<double>(n.max_accelerate_ratio));
    e.SetAttribute("max_preemptive_ratio", static_cast<double>(n.max_preemptive_ratio));
    e.SetAttribute("preemptive_rate", static_cast<int32_t>(n.preemptive_rate));
    e.SetAttribute("expand_rate", static_cast<int32_t>(n.expand_rate));
    e.SetAttribute("speech_expand_rate", static_cast<int32_t>(n.speech_expand_rate));
    e.SetAttribute("secondary_decoded_rate", static_cast<int32_t>(n.secondary_decoded_rate));
    e.SetAttribute("secondary_discard_rate", static_cast<int32_t>(n.secondary_discard_rate));
    e.SetAttribute("redundancy_decoded_rate", static_cast<int32_t>(n.redundancy_decoded_rate));
    e.SetAttribute("redundancy_discard_rate", static_cast<int32_t>(n.redundancy_discard_rate));
    e.SetAttribute("clock_drift_ppm", n.clock_drift_ppm);
    e.SetAttribute("average_waiting_time", n.average_waiting_time);
    e.SetAttribute("min_waiting_time", n.min_waiting_time);
    e.SetAttribute("max_waiting_time", n.max_waiting_time);
    e.SetAttribute("mid_waiting_time", n.mid_waiting_time);
    e.SetAttribute("frozen_time", n.frozen_time);
    e.SetAttribute("flushed_packets", static_cast<int32_t>(n.flushed_packets));
    e.SetAttribute("max_continue_loss_packets", static_cast<int32_t>(n.max_continue_loss_packets));
    e.SetAttribute("duration_ms", time_interval_ms_);
    e.SetAttribute("audio_smooth_level", smooth_level_);
    if (emodel) {
      // A period without activity reports 1 instead of a computed score, which would otherwise
      // look good because nothing was lost.
      const int32_t value =
          n.activity_counter == 0
              ? 1
              : EModelValue(n.packet_seq_lossrate, n.average_waiting_time, statistics()->GetRtt(0));
      e.SetAttribute("emodel_value", value);
    }
    if (trial.enable_smooth_level_stats_v2) e.SetAttribute("deep_expand_enabled", n.deep_expand_enabled);
    if (detail) {
      // Formatting and clearing share one hold of the lock, so a flag added by the playout thread
      // lands either in this report or in the next.
      std::lock_guard<std::mutex> voice(voice_lock_);
      e.SetAttribute("audio_frame_vad_details", FormatVadFlags(frame_voice_flags_));
      frame_voice_flags_.clear();
    }
    // These attributes carry the active per-period counts, not the running totals with the similar
    // names.
    e.SetAttribute("decoded_normal", decoding_.decoded_active_normal);
    e.SetAttribute("decoded_plc", decoding_.decoded_active_plc);
    e.SetAttribute("decoded_plccng", decoding_.decoded_active_plc_cng);
    e.SetAttribute("decoded_cng", decoding_.decoded_active_cng);
    e.SetAttribute("decoded_max_plc_count", decoding_.max_continue_active_plc);
    e.SetAttribute("decoded_bad_case", decoding_.bad_case_pattern_count);
    PushEvent(e);
    // Uses the same reading of the clock as the interval above, so successive periods meet without
    // gap or overlap.
    period_start_ms_ = now;
    level = smooth_level_;
    send_poor = poor_report && (level == 1 || level == 2);
  }
  // Sent after the block above has released the base's lock, from the copies of level and
  // send_poor made under it.
  if (send_poor) {
    Json::Value extra(Json::objectValue);
    extra["index"] = id();
    extra["smooth_level"] = level;
    ReportEvent(StatsItem("remote_audio_smooth_level", 2, 18031, "remote_audio_smooth_level_poor",
                          StatsCompactJson(extra)));
  }
}

// Switching off freezes the voice state rather than clearing it: frames and ticks are then
// ignored, no end event is sent, and the counts resume where they stood when switched on again.
void AudioNetEQStatsSource::EnableVadNotifier(const std::string& session_id, bool enabled) {
  vad_enabled_.store(enabled, std::memory_order_seq_cst);
  std::lock_guard<std::mutex> voice(voice_lock_);
  session_id_ = session_id;
}

void AudioNetEQStatsSource::OnPlayoutFrame(const webrtc::AudioFrame& frame, bool muted) {
  if (!vad_enabled_.load(std::memory_order_seq_cst)) return;
  const int code = VoiceCodeOf(frame);
  bool voice = false;
  if (!muted) {
    if (code == 2) {
      voice = true;
    } else if (code == 3) {
      voice = FrameRms(frame) > kVoiceRmsLevel;
    }
    // With this setting the speech type overrides the voice code: comfort noise is never voice,
    // and concealment is judged by level alone, so a passive PLC frame with an RMS of 400 becomes
    // voice.
    if (fix_vad_ad_) {
      if (frame.speech_type_ == webrtc::AudioFrame::kCNG) {
        voice = false;
      } else if (frame.speech_type_ != webrtc::AudioFrame::kNormalSpeech) {
        voice = FrameRms(frame) > kVoiceRmsLevel;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(voice_lock_);
    if (vad_detail_) {
      // At 10 ms a frame the cap holds the last 10 seconds. The warning is logged once in the life
      // of the source.
      if (frame_voice_flags_.size() >= kMaxFrameVoiceFlags) {
        frame_voice_flags_.pop_front();
        if (!flags_cap_logged_) {
          flags_cap_logged_ = true;
          VELA_LOG(WARNING) << "AudioNetEQStatsSource: frame voice flags full, dropping the oldest";
        }
      }
      frame_voice_flags_.push_back(voice ? 1 : 0);
    }
    tick_voice_.Add(voice ? 1 : 0);
  }
  if (voice != last_frame_voice_) {
    last_frame_voice_ = voice;
    consecutive_voiced_frames_ = 0;
  }
  if (voice) {
    ++consecutive_voiced_frames_;
    // The equality picks one exact frame: with a setting of 5, the fifth voiced frame in a row. A
    // setting of 0 never matches, since the count is at least 1 here.
    if (!voice_start_reported_.load(std::memory_order_seq_cst) &&
        consecutive_voiced_frames_ == vad_active_frames_) {
      UploadAudioFrameVadEvent(1);
      voice_start_reported_.store(true, std::memory_order_seq_cst);
    }
  }
}

void AudioNetEQStatsSource::OnTick() {
  if (!vad_enabled_.load(std::memory_order_seq_cst)) return;
  bool voiced;
  {
    std::lock_guard<std::mutex> lock(voice_lock_);
    // A tick in which no frame was played counts as silent, so a stream that stops being pulled
    // also reaches its voice end. One voiced frame is enough to make the tick voiced.
    voiced = tick_voice_.count() > 0 && tick_voice_.max() > 0;
  }
  silent_ticks_ = voiced ? 0 : silent_ticks_ + 1;
  // With a setting of 3, the third silent tick in a row sends the end event. Clearing the flag
  // then lets a new run of voiced frames report a start.
  if (voice_start_reported_.load(std::memory_order_seq_cst) && silent_ticks_ == vad_inactive_ticks_) {
    UploadAudioFrameVadEvent(0);
    voice_start_reported_.store(false, std::memory_order_seq_cst);
  }
  std::lock_guard<std::mutex> lock(voice_lock_);
  tick_voice_.Reset();
}

// Takes the voice lock itself, and that mutex is not recursive, so callers must not hold it. The
// session id is copied out so that the event is sent unlocked.
void AudioNetEQStatsSource::UploadAudioFrameVadEvent(int vad) {
  std::string session;
  {
    std::lock_guard<std::mutex> lock(voice_lock_);
    session = session_id_;
  }
  Json::Value extra(Json::objectValue);
  extra["vad"] = vad;
  extra["session_id"] = session;
  VELA_LOG(INFO) << "UploadAudioFrameVadEvent, session_id: " << session << " vad: " << vad;
  ReportEvent(StatsItem("remote_audio_vad_info", 1, 18103, "", StatsCompactJson(extra)));
}

// Packs four flags into a hex digit, earliest frame in the highest bit, and appends a remainder as
// plain bits after a dash: 1, 0, 1, 1, 0, 1 becomes "b-01". No flags at all give a single space.
std::string AudioNetEQStatsSource::FormatVadFlags(const std::deque<uint8_t>& flags) {
  if (flags.empty()) return " ";
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t groups = flags.size() / 4;
  std::string text;
  text.reserve(flags.size() / 4 + flags.size() / 40 + 5);
  for (size_t g = 0; g < groups; ++g) {
    int digit = 0;
    for (size_t i = 0; i < 4; ++i) digit = (digit << 1) | (flags[g * 4 + i] ? 1 : 0);
    text.push_back(kHex[digit]);
    // Separates blocks of 10 digits, or 40 frames, but leaves no space after the last digit: 80
    // flags give 20 digits and one space.
    if ((g + 1) % 10 == 0 && g + 1 != groups) text.push_back(' ');
  }
  const size_t rest = flags.size() % 4;
  if (rest != 0) {
    text.push_back('-');
    for (size_t i = groups * 4; i < flags.size(); ++i) text.push_back(flags[i] ? '1' : '0');
  }
  return text;
}

}  // namespace vela::media

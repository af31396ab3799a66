// AudioProcessingModule: its statistics, timing watchdog and audio
// information (audio_processing_module.h).
#include <utility>

#include "media_engine/audio_processing/apm/apm_statistics.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_processing/noise_suppression/noise_suppression_ext.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media::apm {
namespace {

// CheckTimingLocked judges the average once per this many calls; at 10 ms a frame that is every 5
// s.
constexpr int kTimingFrames = 500;
constexpr int32_t kSharedScenario = 2;

// The module whose observer's LoadApmInfo runs on this thread.
thread_local const void* t_loading_module = nullptr;

}  // namespace

// Entry points call this before taking any lock. The mutexes are not recursive, so a call back on
// the loading thread would wait for itself forever. Other threads, and other modules on this
// thread, pass and lock as usual.
bool AudioProcessingModule::RefusedInLoad(const char* entry) const {
  if (t_loading_module != this) return false;
  VELA_LOG(ERROR) << entry << " called from LoadApmInfo, refused: the module's locks are held";
  return true;
}

// Delivery happens when the holder goes out of scope, so it has to outlive the capture lock;
// otherwise an observer that calls the module back would deadlock. Either pointer may be empty.
AudioProcessingModule::FrameStatistics::~FrameStatistics() {
  if (source) source->OnCaptureStats(record);
  if (observer) observer->OnApmInfo(info);
}

// Needs capture_mutex_ held. Whatever a missing or inactive stage would have supplied keeps the
// record's default.
ApmStatistics AudioProcessingModule::GetApmStatisticsLocked() {
  ApmStatistics r;
  const bool echo_active = echo_controller_ && echo_control_active_;
  if (echo_active) {
    const ExtendedEchoControl::Metrics m = echo_controller_->GetMetrics();
    r.echo_return_loss.Set(static_cast<float>(m.echo_return_loss));
    r.echo_return_loss_enhancement.Set(static_cast<float>(m.echo_return_loss_enhancement));
    r.delay_median = m.delay_ms;
    r.echo_flag_1 = m.extension_flag_a;
    r.echo_flag_2 = m.extension_flag_b;
    r.echo_value = static_cast<float>(m.extension_value);
  }
  if (config_.residual_echo_detector.enabled && echo_detector_) {
    const webrtc::EchoDetector::Metrics m = echo_detector_->GetMetrics();
    if (m.echo_likelihood) r.residual_echo_likelihood = static_cast<float>(*m.echo_likelihood);
    if (m.echo_likelihood_recent_max)
      r.residual_echo_likelihood_recent_max = static_cast<float>(*m.echo_likelihood_recent_max);
  }
  if (watchdog_) r.processing_time_ms = watchdog_->last_ms();
  r.input_level = static_cast<float>(input_level_);
  r.output_level = static_cast<float>(output_level_);
  // Loaded as an atomic, so the render lock is not needed here.
  r.render_level = static_cast<float>(render_level_seen_.load());
  if (snr_level_) {
    r.noise_level = snr_level_->noise_level();
    r.snr = snr_level_->snr();
    r.snr_voice = snr_level_->has_voice();
  }
  // -1 marks an inactive echo controller.
  r.echo_controller_value = echo_active ? echo_controller_->GetControllerValue() : -1;
  if (pre_amplifier_) {
    const float gain = pre_amplifier_->GetGainFactor();
    // Only amplification is reported: a gain of 2.0 stays 2.0, while 1.0 or 0.8 becomes -1.
    r.pre_gain = gain > 1.0f ? gain : -1.0f;
  }
  return r;
}

void AudioProcessingModule::UpdateReleaseStatisticsLocked() {
  webrtc::AudioProcessingStats stats;
  // Unknown activity leaves the optional unset, which a reader can tell apart from "no voice".
  if (capture_buffer_->activity() != kActivityUnknown) stats.voice_detected = capture_buffer_->activity() == kActivityActive;
  if (echo_controller_ && echo_control_active_) {
    const ExtendedEchoControl::Metrics m = echo_controller_->GetMetrics();
    stats.echo_return_loss = m.echo_return_loss;
    stats.echo_return_loss_enhancement = m.echo_return_loss_enhancement;
    stats.delay_ms = m.delay_ms;
  }
  if (config_.residual_echo_detector.enabled && echo_detector_) {
    const webrtc::EchoDetector::Metrics m = echo_detector_->GetMetrics();
    stats.residual_echo_likelihood = m.echo_likelihood;
    stats.residual_echo_likelihood_recent_max = m.echo_likelihood_recent_max;
  }
  // The record is gathered before this lock, which covers just the assignment.
  std::lock_guard<std::mutex> lock(release_stats_mutex_);
  release_stats_ = stats;
}

ApmStatistics AudioProcessingModule::GetApmStatistics() {
  if (RefusedInLoad("GetApmStatistics")) return {};
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return GetApmStatisticsLocked();
}

// Runs under the capture lock and only fills `out`; the calls to the source and observer wait for
// its destructor. With the switch off, the echo state copies keep their last values.
void AudioProcessingModule::TakeFrameStatisticsLocked(FrameStatistics* out) {
  if (!config_.apm_statistic_get.enabled) return;
  ApmStatistics record = GetApmStatisticsLocked();
  echo_state_flag_1_ = record.echo_flag_1;
  echo_state_flag_2_ = record.echo_flag_2;
  echo_state_value_ = record.echo_value;
  if (audio_info_flag_) {
    // The loaded delay replaces the echo controller's in the record handed out; GetApmStatistics
    // still returns the controller's own.
    record.delay_median = apm_info_.delay_ms;
    // The pre-gain remembered for the next call follows the applier's.
    if (record.pre_gain > 1.0f && record.pre_gain != last_pre_gain_seen_) {
      VELA_LOG(INFO) << "pre gain update, saved_gain: " << apm_info_.pre_gain << ", tracking_gain: " << record.pre_gain;
      // The first gain is taken whole, later ones are blended: 1.5 from none, then 0.6 x 1.5 + 0.4
      // x 2.0 = 1.7 when the applier moves to 2.0.
      apm_info_.pre_gain =
          apm_info_.pre_gain <= 1.0f ? record.pre_gain : 0.6f * apm_info_.pre_gain + 0.4f * record.pre_gain;
      // Makes each change of gain count once. Without it the next frame at 2.0 would blend again,
      // taking 1.7 to 1.82.
      last_pre_gain_seen_ = record.pre_gain;
    }
    // Taken inside the capture lock, so code holding observer_mutex_ must not go on to take
    // capture_mutex_. Locking the weak pointer keeps the observer alive until delivery; an expired
    // one gives null and is skipped.
    std::lock_guard<std::mutex> lock(observer_mutex_);
    out->observer = observer_.lock();
    out->info = apm_info_;
  }
  // A shared reference, so the source survives until delivery even if the module replaces it
  // meanwhile.
  out->source = statistics_;
  out->record = record;
}

// Clears the registry link first, so a source from an injected maker, or a failed attempt, is not
// taken for a registry's own by RenewStatisticsSourceLocked.
std::unique_ptr<ApmStatisticsSource> AudioProcessingModule::MakeStatisticsSourceLocked(bool refine) {
  statistics_registry_.reset();
  statistics_from_registry_ = false;
  statistics_refine_ = refine;
  if (makers_.statistics) return makers_.statistics();
  const std::shared_ptr<WebrtcStatistics> registry = stats_sources_ ? stats_sources_->registry() : nullptr;
  if (!registry) {
    if (!no_registry_logged_) VELA_LOG(WARNING) << "audio processing statistic: no statistics registry";
    no_registry_logged_ = true;
    return nullptr;
  }
  // Held weakly: the module does not keep the registry alive, and the source gets a plain pointer
  // to it. Renewal relies on this link to notice that the registry is gone.
  statistics_registry_ = registry;
  statistics_from_registry_ = true;
  if (refine) {
    // Named after the module; registered only when statistics are switched on.
    VELA_LOG(INFO) << "audio processing (" << name_ << ") statistics";
    return std::make_unique<ModuleStatsSource>(name_, registry.get());
  }
  VELA_LOG(INFO) << "audio processing statistic"
                 << ", apm_property.scenario: " << config_.apm_property.scenario;
  auto source = std::make_unique<ModuleStatsSource>(ApmStatsSource::ModuleFor(config_.apm_property.scenario),
                                                    registry.get());
  source->SetRegistered(true);
  return source;
}

void AudioProcessingModule::RenewStatisticsSourceLocked() {
  // Nothing to renew without a source, and an injected one does not depend on the registry.
  if (!statistics_ || !statistics_from_registry_) return;
  const std::shared_ptr<WebrtcStatistics> made_for = statistics_registry_.lock();
  const std::shared_ptr<WebrtcStatistics> current = stats_sources_ ? stats_sources_->registry() : nullptr;
  // An expired link always leads to renewal, even when no registry is set now; the source then
  // ends up null.
  if (made_for && made_for == current) return;
  VELA_LOG(INFO) << "audio processing statistic: the statistics registry changed, a new source";
  statistics_.reset();
  statistics_ = MakeStatisticsSourceLocked(statistics_refine_);
}

void AudioProcessingModule::CheckTimingLocked() {
  // Counts calls even while the check is off, so the first verdict after switching it on can come
  // in fewer than 500 frames.
  if (++timing_frames_ < kTimingFrames) return;
  timing_frames_ = 0;
  if (!config_.timing_check.enabled || !watchdog_) return;
  const float average_ms = watchdog_->TakeAverageMs();
  // Strictly above: with a threshold of 9 ms, an average of 9 passes and 10 trips. high_time_ then
  // latches, so the suppressor is forced and the warning logged once.
  if (average_ms > static_cast<float>(timing_threshold_ms_) && !high_time_) {
    high_time_ = true;
    if (noise_suppression_) noise_suppression_->ForceDsp(true);
    VELA_LOG(WARNING) << "high time spent is detected.";
  }
}

bool AudioProcessingModule::high_time_detected() const {
  if (RefusedInLoad("high_time_detected")) return false;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return high_time_;
}

// Answers from the copy made by the last frame that took statistics, without asking the echo
// controller.
bool AudioProcessingModule::GetEchoStateFlag1() const {
  if (RefusedInLoad("GetEchoStateFlag1")) return false;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return echo_state_flag_1_;
}
bool AudioProcessingModule::GetEchoStateFlag2() const {
  if (RefusedInLoad("GetEchoStateFlag2")) return false;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return echo_state_flag_2_;
}
float AudioProcessingModule::GetEchoStateValue() const {
  if (RefusedInLoad("GetEchoStateValue")) return 0.0f;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return echo_state_value_;
}

void AudioProcessingModule::SetStatisticsSources(std::shared_ptr<FactoryStatsSources> sources) {
  if (RefusedInLoad("SetStatisticsSources")) return;
  // Render before capture; taking the two in the opposite order elsewhere could deadlock.
  std::lock_guard<std::mutex> render(render_mutex_);
  std::lock_guard<std::mutex> capture(capture_mutex_);
  stats_sources_ = std::move(sources);
}

// The module keeps ownership, and the lock covers only the read, so the pointer must not be kept
// across a renewal of the source.
ApmStatisticsSource* AudioProcessingModule::statistics_source() const {
  if (RefusedInLoad("statistics_source")) return nullptr;
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return statistics_.get();
}

void AudioProcessingModule::SetApmInfoObserver(std::shared_ptr<ApmInfoObserver> observer) {
  if (RefusedInLoad("SetApmInfoObserver")) return;
  std::lock_guard<std::mutex> lock(observer_mutex_);
  // Stored weakly, so the caller has to keep the observer alive; null removes it.
  observer_ = observer;
}

void AudioProcessingModule::GetApmInfoConfig(ApmInfo* info) {
  if (RefusedInLoad("GetApmInfoConfig") || !info) return;
  // Held throughout LoadApmInfo, which is one reason calls back into the module are refused there.
  // Without an observer, `info` stays untouched.
  std::lock_guard<std::mutex> lock(observer_mutex_);
  const std::shared_ptr<ApmInfoObserver> observer = observer_.lock();
  if (!observer) return;
  // Saved and put back rather than cleared, so that if another module's load is nested on this
  // thread, the outer module goes on refusing calls afterwards.
  const void* outer = t_loading_module;
  t_loading_module = this;
  observer->LoadApmInfo(info);
  t_loading_module = outer;
  VELA_LOG(INFO) << "AudioProcessingImpl::GetApmInfoConfig() "
                 << ",apm info delay : " << info->delay_ms << ", pre gain: " << info->pre_gain;
}

// Writes apm_info_, which capture_mutex_ guards, so the caller must already hold that lock.
void AudioProcessingModule::LoadApmInfoLocked() { GetApmInfoConfig(&apm_info_); }

void AudioProcessingModule::SetAecDelayMs(int delay_ms) {
  // A negative delay, such as -1, is not logged.
  if (audio_info_flag_ && delay_ms >= 0)
    VELA_LOG(INFO) << this << ": SetAecDelayMs: audio info delay : " << delay_ms;
}

ApmInfo AudioProcessingModule::apm_info() const {
  if (RefusedInLoad("apm_info")) return {};
  // Returns a copy under the lock, since TakeFrameStatisticsLocked may change the pre-gain on a
  // capture frame.
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return apm_info_;
}

}  // namespace vela::media::apm

#include "media_engine/audio_coding/deep_concealment_neteq.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <utility>

#include "absl/strings/match.h"

#include "api/neteq/default_neteq_controller_factory.h"
#include "api/neteq/neteq_controller.h"
#include "api/neteq/neteq_controller_factory.h"
#include "api/neteq/tick_timer.h"
#include "media_engine/audio_coding/audio_deep_expand.h"
#include "media_engine/audio_coding/red_playout_hold.h"
#include "media_engine/hooks/engine_hooks.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/neteq_impl.h"
#include "rtc_base/experiments/struct_parameters_parser.h"
#include "rtc_base/logging.h"
#include "rtc_base/synchronization/mutex.h"
#include "system_wrappers/include/field_trial.h"

namespace vela::media {

class DeepConcealmentNetEqFactory::Registry {
 public:
  std::atomic<int> plc_mode{0};
};

namespace {

using Registry = DeepConcealmentNetEqFactory::Registry;

// The minimum delay that keeps a jitter buffer at least `hold_ms` deep:
// time stretching leaves the delay anywhere between its low limit and the
// target, and that low limit is never below three quarters of the target.
int MinimumDelayForHold(int hold_ms) { return hold_ms > 0 ? (hold_ms * 4 + 2) / 3 : 0; }

// The release's decision logic, under its stable playout delay (the
// engine's trials), accelerates only once the playout delay reaches 20 ms
// over the larger of its target and the largest arrival delay of the last
// 2 s, and stretches below three quarters of the target: a clean stream at
// a 20 ms target is left anywhere from 15 to 40 ms, wherever its start put
// it. SnugPlayoutController keeps the release's decisions and accelerates
// too from 10 ms over that larger figure (one 10 ms block), no lower than
// 15 ms over the low limit, the most one accelerate takes out, so that an
// accelerate never lands under the low limit.
class SnugPlayoutController final : public webrtc::NetEqController {
 public:
  // Ticks between time stretches, the release's.
  static constexpr int kStretchIntervalTicks = 5;
  static constexpr int kOverTargetMs = 10;
  static constexpr int kMostAccelerateMs = 15;
  static constexpr int kArrivalWindowMs = 2000;

  SnugPlayoutController(const Config& config, std::unique_ptr<webrtc::NetEqController> inner)
      : inner_(std::move(inner)),
        tick_timer_(config.tick_timer),
        stretch_allowed_(config.allow_time_stretching),
        trial_(ReadTrial()) {}

  void Reset() override {
    inner_->Reset();
    arrivals_.clear();
    since_stretch_ = kStretchIntervalTicks;
  }
  void SoftReset() override {
    inner_->SoftReset();
    arrivals_.clear();
  }
  webrtc::NetEq::Operation GetDecision(const NetEqStatus& status, bool* reset_decoder) override {
    const webrtc::NetEq::Operation operation = inner_->GetDecision(status, reset_decoder);
    since_stretch_ = IsStretch(status.last_mode) ? 0 : since_stretch_ + 1;
    // Only where the release itself would weigh a stretch: the packet due
    // is here, no decoder reset, no concealment or comfort noise before.
    if (operation != webrtc::NetEq::Operation::kNormal || *reset_decoder || !trial_.stable || !stretch_allowed_ ||
        fs_khz_ <= 0 || !status.next_packet || status.next_packet->timestamp != status.target_timestamp ||
        status.next_packet->is_cng || status.next_packet->is_dtx || status.play_dtmf || !Playing(status.last_mode) ||
        since_stretch_ < kStretchIntervalTicks)
      return operation;
    // The playout delay the release measured for this decision.
    const int delay_ms = inner_->GetFilteredBufferLevel() / fs_khz_;
    return delay_ms >= AccelerateFromMs() ? webrtc::NetEq::Operation::kAccelerate : operation;
  }
  void RegisterEmptyPacket() override { inner_->RegisterEmptyPacket(); }
  void SetSampleRate(int fs_hz, size_t output_size_samples) override {
    fs_khz_ = fs_hz / 1000;
    inner_->SetSampleRate(fs_hz, output_size_samples);
  }
  bool SetMaximumDelay(int delay_ms) override { return inner_->SetMaximumDelay(delay_ms); }
  bool SetMinimumDelay(int delay_ms) override { return inner_->SetMinimumDelay(delay_ms); }
  bool SetBaseMinimumDelay(int delay_ms) override { return inner_->SetBaseMinimumDelay(delay_ms); }
  int GetBaseMinimumDelay() const override { return inner_->GetBaseMinimumDelay(); }
  bool CngRfc3389On() const override { return inner_->CngRfc3389On(); }
  bool CngOff() const override { return inner_->CngOff(); }
  void SetCngOff() override { inner_->SetCngOff(); }
  void ExpandDecision(webrtc::NetEq::Operation operation) override { inner_->ExpandDecision(operation); }
  void AddSampleMemory(int32_t value) override { inner_->AddSampleMemory(value); }
  int TargetLevelMs() const override { return inner_->TargetLevelMs(); }
  int UnlimitedTargetLevelMs() const override { return inner_->UnlimitedTargetLevelMs(); }
  absl::optional<int> PacketArrived(int fs_hz, bool should_update_stats, const PacketArrivedInfo& info) override {
    const absl::optional<int> delay_ms = inner_->PacketArrived(fs_hz, should_update_stats, info);
    if (delay_ms) {
      const int64_t now_ms = static_cast<int64_t>(tick_timer_->ticks()) * tick_timer_->ms_per_tick();
      // A sliding maximum: an arrival no later than a newer one never is.
      while (!arrivals_.empty() && arrivals_.back().second <= *delay_ms) arrivals_.pop_back();
      arrivals_.emplace_back(now_ms, *delay_ms);
      while (arrivals_.front().first + kArrivalWindowMs < now_ms) arrivals_.pop_front();
    }
    return delay_ms;
  }
  void NotifyMutedState() override { inner_->NotifyMutedState(); }
  bool PeakFound() const override { return inner_->PeakFound(); }
  int GetFilteredBufferLevel() const override { return inner_->GetFilteredBufferLevel(); }
  void set_sample_memory(int32_t value) override { inner_->set_sample_memory(value); }
  size_t noise_fast_forward() const override { return inner_->noise_fast_forward(); }
  size_t packet_length_samples() const override { return inner_->packet_length_samples(); }
  void set_packet_length_samples(size_t value) override { inner_->set_packet_length_samples(value); }
  void set_prev_time_scale(bool value) override { inner_->set_prev_time_scale(value); }

 private:
  static bool IsStretch(webrtc::NetEq::Mode mode) {
    using M = webrtc::NetEq::Mode;
    return mode == M::kAccelerateSuccess || mode == M::kAccelerateLowEnergy || mode == M::kPreemptiveExpandSuccess ||
           mode == M::kPreemptiveExpandLowEnergy;
  }
  // A mode after which the release measured the playout delay anew.
  static bool Playing(webrtc::NetEq::Mode mode) {
    using M = webrtc::NetEq::Mode;
    return mode != M::kExpand && mode != M::kCodecPlc && mode != M::kRfc3389Cng && mode != M::kCodecInternalCng;
  }
  int AccelerateFromMs() const {
    const int target_ms = inner_->TargetLevelMs();
    const int most_late_ms = arrivals_.empty() ? 0 : std::max(0, arrivals_.front().second);
    // The release's low limit.
    const int low_ms = std::max(target_ms * 3 / 4, target_ms - trial_.low_offset_ms);
    return std::max(std::max(target_ms, most_late_ms) + kOverTargetMs, low_ms + kMostAccelerateMs);
  }

  const std::unique_ptr<webrtc::NetEqController> inner_;
  const webrtc::TickTimer* const tick_timer_;
  const bool stretch_allowed_;
  // What of the release's decision logic's trial this reads, with its
  // defaults.
  struct Trial {
    bool stable = false;
    int low_offset_ms = 85;
  };
  static Trial ReadTrial() {
    Trial trial;
    webrtc::StructParametersParser::Create("enable_stable_playout_delay", &trial.stable,
                                           "deceleration_target_level_offset_ms", &trial.low_offset_ms)
        ->Parse(webrtc::field_trial::FindFullName("WebRTC-Audio-NetEqDecisionLogicConfig"));
    return trial;
  }
  const Trial trial_;
  int fs_khz_ = 0;
  int since_stretch_ = kStretchIntervalTicks;
  // Arrivals of the last kArrivalWindowMs (tick time, arrival delay in ms as
  // the release measured it), each later than every newer one kept: the
  // front is the window's largest delay.
  std::deque<std::pair<int64_t, int>> arrivals_;
};

class SnugPlayoutControllerFactory final : public webrtc::NetEqControllerFactory {
 public:
  std::unique_ptr<webrtc::NetEqController> CreateNetEqController(
      const webrtc::NetEqController::Config& config) const override {
    return std::make_unique<SnugPlayoutController>(config, release_.CreateNetEqController(config));
  }

 private:
  webrtc::DefaultNetEqControllerFactory release_;
};

// The release's NetEq that knows its factory's PLC mode and holds its
// audio for RED copies under loss (red_playout_hold.h): its minimum delay is
// the larger of the one it was given and the one that keeps it as deep as
// the hold.
class DeepNetEq final : public webrtc::NetEqImpl {
 public:
  DeepNetEq(const webrtc::NetEq::Config& config, Dependencies&& deps, std::shared_ptr<Registry> registry)
      : webrtc::NetEqImpl(config, std::move(deps)), registry_(std::move(registry)) {}
  int plc_mode() const { return registry_->plc_mode.load(); }

  int InsertPacket(const webrtc::RTPHeader& header, rtc::ArrayView<const uint8_t> payload) override {
    const Format format = FormatOf(header.payloadType);
    {
      webrtc::MutexLock lock(&hold_mutex_);
      const int before = hold_.hold_ms();
      const int hold = hold_.OnPacket(header.sequenceNumber, header.timestamp, format.red, payload, format.clock_hz);
      if (hold != before) ApplyMinimumLocked();
    }
    return webrtc::NetEqImpl::InsertPacket(header, payload);
  }
  bool SetMinimumDelay(int delay_ms) override {
    webrtc::MutexLock lock(&hold_mutex_);
    // The given delay alone decides whether it is valid.
    if (!webrtc::NetEqImpl::SetMinimumDelay(delay_ms)) return false;
    minimum_ms_ = delay_ms;
    if (MinimumDelayForHold(hold_.hold_ms()) > delay_ms) ApplyMinimumLocked();
    return true;
  }
  void SetCodecs(const std::map<int, webrtc::SdpAudioFormat>& codecs) override {
    webrtc::NetEqImpl::SetCodecs(codecs);
    ForgetFormats();
  }
  bool RegisterPayloadType(int rtp_payload_type, const webrtc::SdpAudioFormat& audio_format) override {
    const bool ok = webrtc::NetEqImpl::RegisterPayloadType(rtp_payload_type, audio_format);
    ForgetFormats();
    return ok;
  }
  int RemovePayloadType(uint8_t rtp_payload_type) override {
    const int result = webrtc::NetEqImpl::RemovePayloadType(rtp_payload_type);
    ForgetFormats();
    return result;
  }
  void RemoveAllPayloadTypes() override {
    webrtc::NetEqImpl::RemoveAllPayloadTypes();
    ForgetFormats();
  }

 private:
  struct Format {
    bool red = false;
    int clock_hz = 0;
  };
  Format FormatOf(int payload_type) {
    {
      webrtc::MutexLock lock(&format_mutex_);
      const auto it = formats_.find(payload_type);
      if (it != formats_.end()) return it->second;
    }
    Format f;
    if (const auto format = GetDecoderFormat(payload_type)) {
      f.red = absl::EqualsIgnoreCase(format->sdp_format.name, "red");
      f.clock_hz = format->sdp_format.clockrate_hz;
    }
    webrtc::MutexLock lock(&format_mutex_);
    formats_[payload_type] = f;
    return f;
  }
  void ForgetFormats() {
    webrtc::MutexLock lock(&format_mutex_);
    formats_.clear();
  }
  void ApplyMinimumLocked() RTC_EXCLUSIVE_LOCKS_REQUIRED(hold_mutex_) {
    if (!webrtc::NetEqImpl::SetMinimumDelay(std::max(minimum_ms_, MinimumDelayForHold(hold_.hold_ms()))))
      webrtc::NetEqImpl::SetMinimumDelay(minimum_ms_);
  }

  const std::shared_ptr<Registry> registry_;
  webrtc::Mutex hold_mutex_;
  RedPlayoutHold hold_ RTC_GUARDED_BY(hold_mutex_);
  int minimum_ms_ RTC_GUARDED_BY(hold_mutex_) = 0;
  webrtc::Mutex format_mutex_;
  std::map<int, Format> formats_ RTC_GUARDED_BY(format_mutex_);
};

AudioDeepExpand* Ours(void* expand) {
  return expand ? dynamic_cast<AudioDeepExpand*>(static_cast<webrtc::Expand*>(expand)) : nullptr;
}

// A music mode ends the deep concealment of `deep` for good.
void ApplyPlcMode(void* neteq, AudioDeepExpand* deep) {
  if (!deep || !deep->IsDeepExpandActive()) return;
  // During NetEqImpl's own construction the object is not a DeepNetEq yet:
  // its first GetAudio applies the mode.
  auto* ours = neteq ? dynamic_cast<DeepNetEq*>(static_cast<webrtc::NetEqImpl*>(neteq)) : nullptr;
  if (!ours) return;
  const int mode = ours->plc_mode();
  const DplcConfigV3 dplc = deep->config().GetDplcConfig();
  if (dplc.enMusicmc && dplc.enable && mode != 0 && mode != 3) deep->HandleDegradeTask();
}

void OnExpandCreated(void* neteq, void* expand, void* decoder_database) {
  AudioDeepExpand* deep = Ours(expand);
  if (!deep) return;
  if (deep->config().GetDplcConfig().enHfOpt)
    deep->SetDecoderDatabase(static_cast<const webrtc::DecoderDatabase*>(decoder_database));
  ApplyPlcMode(neteq, deep);
}

void OnGetAudio(void* neteq, void* expand) { ApplyPlcMode(neteq, Ours(expand)); }

// Whether the block after a loss goes through MergeProcess.
bool DeepMerges(AudioDeepExpand& deep) {
  const DplcConfigV3 dplc = deep.config().GetDplcConfig();
  return dplc.enable && !dplc.enMergeOpt && deep.IsDeepExpandActive();
}

void OnDecoded(void* expand, const int16_t* decoded, size_t length, int merge_follows) {
  AudioDeepExpand* deep = Ours(expand);
  if (!deep || !deep->config().GetDplcConfig().enable) return;
  // The merge feeds the block itself: each frame reaches the library once.
  if (merge_follows && DeepMerges(*deep)) return;
  deep->UpdateProcess(decoded, length);
}

int OnMerge(void* expand, const int16_t* decoded, size_t length, void* output) {
  AudioDeepExpand* deep = Ours(expand);
  if (!deep || !DeepMerges(*deep)) return -1;
  return deep->MergeProcess(decoded, length, static_cast<webrtc::AudioMultiVector*>(output));
}

int OnMuted(void* expand, int release_muted) {
  AudioDeepExpand* deep = Ours(expand);
  return deep ? int(deep->Muted()) : release_muted;
}

}  // namespace

void InstallDeepConcealmentHooks() {
  static const bool installed = [] {
    vela_neteq_expand_created = &OnExpandCreated;
    vela_neteq_get_audio = &OnGetAudio;
    vela_neteq_decoded = &OnDecoded;
    vela_neteq_merge = &OnMerge;
    vela_neteq_muted = &OnMuted;
    return true;
  }();
  (void)installed;
}

DeepConcealmentNetEqFactory::DeepConcealmentNetEqFactory(std::shared_ptr<MvxConfig> config)
    : config_(config ? std::move(config) : GetMvxConfig()), registry_(std::make_shared<Registry>()) {
  InstallDeepConcealmentHooks();
}

DeepConcealmentNetEqFactory::~DeepConcealmentNetEqFactory() = default;

std::unique_ptr<webrtc::NetEq> DeepConcealmentNetEqFactory::CreateNetEq(
    const webrtc::NetEq::Config& config, const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoder_factory,
    webrtc::Clock* clock) const {
  webrtc::NetEqImpl::Dependencies deps(config, clock, decoder_factory, SnugPlayoutControllerFactory());
  if (config_->GetDplcConfig().enable) deps.expand_factory = std::make_unique<AudioDeepExpandFactory>(config_);
  return std::make_unique<DeepNetEq>(config, std::move(deps), registry_);
}

void DeepConcealmentNetEqFactory::SetAudioNeteqProcessConfig(const NeteqProcessConfig& config) {
  RTC_LOG(LS_INFO) << "DeepConcealmentNetEqFactory::SetAudioNeteqProcessConfig: plc mode " << config.plc_mode;
  registry_->plc_mode.store(config.plc_mode);
}

NeteqProcessSettings::NeteqProcessSettings(const DeepConcealmentNetEqFactory& factory)
    : registry_(factory.registry_) {}

void NeteqProcessSettings::Set(const NeteqProcessConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
  RTC_LOG(LS_INFO) << "SetAudioNeteqProcessConfig: plc mode " << config.plc_mode << ", dump " << config.dump
                   << ", path " << config.dump_path;
  registry_->plc_mode.store(config.plc_mode);
}

NeteqProcessConfig NeteqProcessSettings::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

}  // namespace vela::media

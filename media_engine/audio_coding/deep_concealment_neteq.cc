#include "media_engine/audio_coding/deep_concealment_neteq.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "absl/strings/match.h"

#include "api/neteq/default_neteq_controller_factory.h"
#include "media_engine/audio_coding/audio_deep_expand.h"
#include "media_engine/audio_coding/red_playout_hold.h"
#include "media_engine/hooks/engine_hooks.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/neteq_impl.h"
#include "rtc_base/logging.h"
#include "rtc_base/synchronization/mutex.h"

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
  webrtc::NetEqImpl::Dependencies deps(config, clock, decoder_factory, webrtc::DefaultNetEqControllerFactory());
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

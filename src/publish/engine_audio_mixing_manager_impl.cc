#include "src/publish/engine_audio_mixing_manager_impl.h"

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/zuv_factory.h"

namespace vela::rtc {

namespace {

class ZuvAudioMixingBackend : public AudioMixingBackend {
 public:
  explicit ZuvAudioMixingBackend(std::shared_ptr<zuv::base::ZuvFactory> factory) : factory_(std::move(factory)) {}

  std::unique_ptr<zuv::base::AudioDecoder> CreateDecoder() override {
    return factory_ ? factory_->CreateAudioDecoder() : nullptr;
  }
  zuv::base::ExternalAudioSource* CreateSource(int sample_rate) override {
    return factory_ ? factory_->CreateExternalAudioSource(sample_rate) : nullptr;
  }
  void DestroySource(zuv::base::ExternalAudioSource* source) override {
    if (factory_) factory_->DestroyExternalAudioSource(source);
  }
  void AttachPublish(zuv::base::ExternalAudioSource* source) override {
    if (auto* ctl = DeviceCtl()) ctl->AddExternalAudioSource(source);
  }
  void DetachPublish(zuv::base::ExternalAudioSource* source) override {
    if (auto* ctl = DeviceCtl()) ctl->RemoveExternalAudioSource(source);
  }
  void AttachPlayout(zuv::base::ExternalAudioSource* source) override {
    if (auto* ctl = DeviceCtl()) ctl->AddExternalAudioRenderSource(source);
  }
  void DetachPlayout(zuv::base::ExternalAudioSource* source) override {
    if (auto* ctl = DeviceCtl()) ctl->RemoveExternalAudioRenderSource(source);
  }

 private:
  zuv::base::DeviceCtl* DeviceCtl() { return factory_ ? factory_->GetDeviceCtl() : nullptr; }

  const std::shared_ptr<zuv::base::ZuvFactory> factory_;
};

}  // namespace

std::shared_ptr<AudioMixingBackend> MakeZuvAudioMixingBackend(std::shared_ptr<zuv::base::ZuvFactory> factory) {
  return std::make_shared<ZuvAudioMixingBackend>(std::move(factory));
}

std::unique_ptr<RtcEngineAudioMixingManagerImpl> MakeAudioMixingManager(std::shared_ptr<zuv::base::ZuvFactory> factory,
                                                                        EngineAudioMixingObserver* observer) {
  return std::make_unique<RtcEngineAudioMixingManagerImpl>(MakeZuvAudioMixingBackend(std::move(factory)), observer);
}

RtcEngineAudioMixingManagerImpl::RtcEngineAudioMixingManagerImpl(std::shared_ptr<AudioMixingBackend> backend,
                                                                 EngineAudioMixingObserver* observer,
                                                                 AudioMixingTiming timing)
    : backend_(std::move(backend)), observer_(observer), timing_(timing) {}

RtcEngineAudioMixingManagerImpl::~RtcEngineAudioMixingManagerImpl() { entries_.clear(); }

RtcEngineAudioMixingManagerImpl::Entry* RtcEngineAudioMixingManagerImpl::Find(int id, const char* operation,
                                                                              bool info_level) {
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.item) return &it->second;
  if (info_level) {
    VELA_LOG(INFO) << operation << ", id is not exist, id: " << id;
  } else {
    VELA_LOG(ERROR) << operation << ", id is not exisit, id: " << id;
  }
  return nullptr;
}

int RtcEngineAudioMixingManagerImpl::CreateAudioMixing(int id, const String& filePath) {
  if (entries_.count(id)) {
    VELA_LOG(ERROR) << "CreateAudioMixing, id has been used, change a new one. id: " << id;
    return -1;
  }
  const std::string path = filePath.c_str();
  if (path.empty()) {
    VELA_LOG(ERROR) << "CreateAudioMixing, empty file name, id: " << id;
    return -1;
  }
  VELA_LOG(INFO) << "CreateAudioMixing, id: " << id << ", file: " << zuv::base::MaskUrlSecrets(path);
  entries_[id].item = std::make_unique<EngineAudioMixingItem>(backend_, observer_, id, path, timing_);
  return 0;
}

int RtcEngineAudioMixingManagerImpl::DestroyAudioMixing(int id) {
  if (!Find(id, "DestroyAudioMixing", true)) return 0;
  StopAudioMixing(id);
  entries_.erase(id);
  return 0;
}

int RtcEngineAudioMixingManagerImpl::StartAudioMixing(int id, const RtcEngineAudioMixingConfig& config) {
  Entry* entry = Find(id, "StartAudioMixing", true);
  if (!entry) return -1;
  if (config.cycles < 1) {
    VELA_LOG(ERROR) << "StartAudioMixing, cycles below 1 refused, id: " << id << ", cycles: " << config.cycles;
    return -1;
  }
  if (entry->item->Start(config) != 0) return -1;
  entry->started = true;
  return 0;
}

int RtcEngineAudioMixingManagerImpl::StopAudioMixing(int id) {
  Entry* entry = Find(id, "StopAudioMixing", true);
  if (!entry) return -1;
  if (entry->started) {
    entry->item->Stop();
    entry->started = false;
  }
  return 0;
}

int RtcEngineAudioMixingManagerImpl::PauseAudioMixing(int id) {
  Entry* entry = Find(id, "PauseAudioMixing", false);
  return entry ? entry->item->Pause() : -1;
}

int RtcEngineAudioMixingManagerImpl::ResumeAudioMixing(int id) {
  Entry* entry = Find(id, "ResumeAudioMixing", false);
  return entry ? entry->item->Resume() : -1;
}

int64_t RtcEngineAudioMixingManagerImpl::GetAudioMixingDuration(int id) {
  Entry* entry = Find(id, "GetAudioMixingDuration", false);
  return entry ? entry->item->GetDuration() : -1;
}

int64_t RtcEngineAudioMixingManagerImpl::GetAudioMixingCurrentPosition(int id) {
  Entry* entry = Find(id, "GetAudioMixingCurrentPosition", false);
  return entry ? entry->item->GetCurrentPosition() : -1;
}

int RtcEngineAudioMixingManagerImpl::SetAudioMixingPosition(int id, int64_t positionMs) {
  Entry* entry = Find(id, "SetAudioMixingPosition", false);
  return entry ? entry->item->SetPosition(positionMs) : -1;
}

int RtcEngineAudioMixingManagerImpl::SetAudioMixingVolume(int id, int volume) {
  Entry* entry = Find(id, "SetAudioMixingVolume", false);
  return entry ? entry->item->SetMixingVolume(volume) : -1;
}

int RtcEngineAudioMixingManagerImpl::GetAudioMixingVolume(int id) {
  Entry* entry = Find(id, "GetAudioMixingVolume", false);
  return entry ? entry->item->mixing_volume() : -1;
}

int RtcEngineAudioMixingManagerImpl::SetAudioMixingPublishVolume(int id, int volume) {
  Entry* entry = Find(id, "SetAudioMixingPublishVolume", false);
  return entry ? entry->item->SetPublishVolume(volume) : -1;
}

int RtcEngineAudioMixingManagerImpl::GetAudioMixingPublishVolume(int id) {
  Entry* entry = Find(id, "GetAudioMixingPublishVolume", false);
  return entry ? entry->item->publish_volume() : -1;
}

int RtcEngineAudioMixingManagerImpl::SetAudioMixingPlayoutVolume(int id, int volume) {
  Entry* entry = Find(id, "SetAudioMixingPlayoutVolume", false);
  return entry ? entry->item->SetPlayoutVolume(volume) : -1;
}

int RtcEngineAudioMixingManagerImpl::GetAudioMixingPlayoutVolume(int id) {
  Entry* entry = Find(id, "GetAudioMixingPlayoutVolume", false);
  return entry ? entry->item->playout_volume() : -1;
}

}  // namespace vela::rtc

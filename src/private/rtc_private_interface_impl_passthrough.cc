// Passthroughs: each finds the engine object that owns the feature (a track
// stream, the video track manager, the local audio unit, the factory's
// device control, audio processing configuration and utilities) and calls
// it, turning only a missing object into the operation's fixed result.
// Also the engine's ScreenSourceControl.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/sdk_utils.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/protector/publication.h"
#include "src/private/rtc_private_interface_impl.h"
#include "src/video/engine_video_track_manager.h"
#include "src/video/engine_video_track_unit.h"
#include "src/video/track_capture_info.h"

namespace vela::rtc::priv {

namespace {

// "Utilities" answer 11 without a factory.
constexpr int32_t kNoFactory = 11;

zuv::base::RenderView ViewOf(void* view) { return reinterpret_cast<zuv::base::RenderView>(view); }

class ScreenSourceControlImpl final : public ScreenSourceControl {
 public:
  explicit ScreenSourceControlImpl(RtcPrivateInterfaceImpl& owner) : owner_(owner) {}
  ~ScreenSourceControlImpl() override = default;

  void Reserved0() override {}
  void Reserved1() override {}
  void Reserved2() override {}
  int32_t SetFirstFlag(bool flag) override {
    first_flag_ = flag;
    return 0;
  }
  int32_t SetSecondFlag(bool flag) override {
    second_flag_ = flag;
    return 0;
  }
  int32_t Reserved3() override { return -1; }
  int32_t Reserved4() override { return -1; }
  // Track 2 captures the desktop (kind 0) or window with that id.
  int32_t SetScreenSource(int32_t kind, uint64_t source_id) override {
    const VideoTrackScreenSource source{kind, source_id};
    return owner_.SetVideoTrackScreen(2, &source);
  }
  int32_t Reserved5() override { return -1; }
  int32_t Reserved6() override { return -1; }
  int32_t Reserved7() override { return -1; }
  int32_t Reserved8() override { return -1; }
  int32_t Reserved9() override { return -1; }
  int32_t Reserved10() override { return -1; }
  int32_t Reserved11() override { return -1; }
  int32_t Reserved12() override { return -1; }
  int32_t Reserved13() override { return -1; }
  int32_t Reserved14() override { return -1; }
  int32_t Reserved15() override { return -1; }

 private:
  RtcPrivateInterfaceImpl& owner_;
  // Nothing reads them.
  bool first_flag_ = true;
  bool second_flag_ = true;
};

}  // namespace

std::shared_ptr<ScreenSourceControl> MakeScreenSourceControl(RtcPrivateInterfaceImpl& owner) {
  return std::make_shared<ScreenSourceControlImpl>(owner);
}

ScreenSourceControl* RtcPrivateInterfaceImpl::GetScreenSourceControl() { return screen_source_control_.get(); }

// ---- Streams and local tracks ------------------------------------------------

void RtcPrivateInterfaceImpl::ClearRenderContent(const char* user_id, int32_t track_id, void* view) {
  std::shared_ptr<zuv::base::Stream> stream =
      IsLocalUser(user_id) ? LocalTrackStream(track_id) : LookupTrackStream(user_id, track_id, 2);
  if (stream) stream->ClearRenderContent(ViewOf(view));
}

void RtcPrivateInterfaceImpl::SetWatermark(const char* user_id, int32_t track_id, void* view, const uint8_t* rgba,
                                           int32_t width, int32_t height) {
  if (!rgba) {
    RefuseInput("SetWatermark", "null argument");
    return;
  }
  if (width < 1 || width > RtcEngineVideoTrackUnit::kMaxPushedSide || height < 1 ||
      height > RtcEngineVideoTrackUnit::kMaxPushedSide) {
    RefuseInput("SetWatermark", "side out of range");
    return;
  }
  std::shared_ptr<zuv::base::Stream> stream =
      IsLocalUser(user_id) ? LocalTrackStream(track_id) : LookupTrackStream(user_id, track_id, 2);
  if (stream)
    stream->SetWatermark(ViewOf(view), rgba, static_cast<uint64_t>(width), static_cast<uint64_t>(height));
}

int32_t RtcPrivateInterfaceImpl::PublishLocalAudioStreamWithOptions(int32_t, const VideoTrackPublishOptions* options) {
  if (!options) return RefuseInput("PublishLocalAudioStreamWithOptions", "null argument");
  if (!host_.set_audio_publish_options || !host_.publish_local_audio) return -1;
  if (host_.set_audio_publish_options(*options) != 0) return -1;
  return host_.publish_local_audio(true);
}

int32_t RtcPrivateInterfaceImpl::UnpublishLocalAudioStream() {
  return host_.publish_local_audio ? host_.publish_local_audio(false) : -1;
}

int32_t RtcPrivateInterfaceImpl::SetVideoRuntimeMaxBitrate(int32_t track_id, int32_t bitrate) {
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = host_.video_tracks ? host_.video_tracks() : nullptr;
  std::shared_ptr<zuv::conference::ConferencePublication> publication =
      manager ? manager->GetTrackPublication(track_id) : nullptr;
  if (!publication) return -1;
  const std::vector<int32_t> bitrates{bitrate};
  publication->SetVideoRuntimeMaxBitrate(bitrates.data(), static_cast<int32_t>(bitrates.size()));
  return 0;
}

int32_t RtcPrivateInterfaceImpl::ReservedTrackOperation() { return -1; }

int32_t RtcPrivateInterfaceImpl::SetVideoTrackEnabled(int32_t track_id, bool enabled) {
  std::shared_ptr<zuv::base::LocalStream> stream = LocalTrackStream(track_id);
  if (!stream) return -1;
  if (enabled)
    stream->EnableVideo();
  else
    stream->DisableVideo();
  return 0;
}

#define VELA_PRIV_MANAGER_OR(fail)                                                                              \
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = host_.video_tracks ? host_.video_tracks() : nullptr; \
  if (!manager) return fail

int32_t RtcPrivateInterfaceImpl::PauseVideoTrackCapture(int32_t track_id, int32_t option) {
  VELA_PRIV_MANAGER_OR(-1);
  return manager->PauseVideoTrackCapture(track_id, option);
}

int32_t RtcPrivateInterfaceImpl::ResumeVideoTrackCapture(int32_t track_id) {
  VELA_PRIV_MANAGER_OR(-1);
  return manager->ResumeVideoTrackCapture(track_id);
}

int32_t RtcPrivateInterfaceImpl::StartPreview(int32_t track_id) {
  VELA_PRIV_MANAGER_OR(-1);
  return manager->StartPreview(track_id);
}

int32_t RtcPrivateInterfaceImpl::StopPreview(int32_t track_id) {
  VELA_PRIV_MANAGER_OR(-1);
  return manager->StopPreview(track_id);
}

int32_t RtcPrivateInterfaceImpl::StartCapture(int32_t track_id) {
  VELA_PRIV_MANAGER_OR(-1);
  return manager->StartCapture(track_id);
}

int32_t RtcPrivateInterfaceImpl::StopCapture(int32_t track_id) {
  VELA_PRIV_MANAGER_OR(-1);
  return manager->StopCapture(track_id);
}

bool RtcPrivateInterfaceImpl::IsCapturing(int32_t track_id) {
  VELA_PRIV_MANAGER_OR(false);
  return manager->IsCapturing(track_id);
}

// ---- Video processing of local tracks -------------------------------------------

#define VELA_PRIV_UNIT_OR(fail)                                  \
  VELA_PRIV_MANAGER_OR(fail);                                    \
  std::shared_ptr<RtcEngineVideoTrackUnit> unit = manager->FindOrCreateTrackUnit(track_id); \
  if (!unit) return fail

// The options records are the track unit's own.
int32_t RtcPrivateInterfaceImpl::EnableBeautyFace(int32_t track_id, bool enable, const void* options) {
  if (!options) return RefuseInput("EnableBeautyFace", "null argument");
  VELA_PRIV_UNIT_OR(-1);
  return unit->EnableBeautyFace(enable, *static_cast<const VideoBeautyPrivateOptions*>(options));
}

int32_t RtcPrivateInterfaceImpl::EnableVideoEnhance(int32_t track_id, bool enable, const void* options) {
  if (!options) return RefuseInput("EnableVideoEnhance", "null argument");
  VELA_PRIV_UNIT_OR(-1);
  return unit->EnableVideoEnhance(enable, *static_cast<const VideoEnhancePrivateOptions*>(options));
}

int32_t RtcPrivateInterfaceImpl::SetVideoDenoise(int32_t track_id, bool enable) {
  VELA_PRIV_UNIT_OR(-1);
  RtcEngineVideoDenoiseOptions options;
  options.mode = enable ? RtcEngineVideoDenoiseAuto : RtcEngineVideoDenoiseOff;
  return unit->SetVideoDenoise(options);
}

// `value` points at the framing's real value.
int32_t RtcPrivateInterfaceImpl::EnableVideoAutoFraming(int32_t track_id, bool enable, const void* value) {
  if (!value) return RefuseInput("EnableVideoAutoFraming", "null argument");
  VELA_PRIV_UNIT_OR(-1);
  return unit->EnableVideoAutoFraming(enable, *static_cast<const double*>(value));
}

// The record's fields: the mode (as a pointer-sized number) and the
// background file path.
int32_t RtcPrivateInterfaceImpl::EnableVirtualBackground(int32_t track_id, bool enable,
                                                         const VirtualBackgroundOptions* options) {
  if (!options) return RefuseInput("EnableVirtualBackground", "null argument");
  VELA_PRIV_UNIT_OR(-1);
  RtcEngineVirtualBackgroundOptions record;
  record.mode = static_cast<RtcEngineVirtualBackgroundMode>(reinterpret_cast<intptr_t>(options->first));
  record.bgFilePath = static_cast<const char*>(options->second);
  return unit->EnableVirtualBackground(enable, record);
}

int32_t RtcPrivateInterfaceImpl::GetVideoProcessPerformance(int32_t track_id, int32_t type) {
  VELA_PRIV_UNIT_OR(0);
  if (!unit->GetVideoProcessing()) return 0;
  return unit->GetVideoProcessPerformance(type);
}

#undef VELA_PRIV_UNIT_OR
#undef VELA_PRIV_MANAGER_OR

// ---- Devices and utilities of the factory ------------------------------------------

void RtcPrivateInterfaceImpl::EnumerateVideoDevices(VideoDeviceCallback callback, void* user_data) {
  if (!callback) {
    RefuseInput("EnumerateVideoDevices", "null argument");
    return;
  }
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_.factory ? host_.factory() : nullptr;
  zuv::base::DeviceCtl* device_ctl = factory ? factory->GetDeviceCtl() : nullptr;
  if (!device_ctl) return;
  const std::vector<zuv::base::VideoDeviceInfo> devices = device_ctl->VideoDeviceInfos();
  for (const zuv::base::VideoDeviceInfo& device : devices) {
    if (!callback(user_data, device.id.c_str(), device.name.c_str(), device.type)) return;
  }
}

int32_t RtcPrivateInterfaceImpl::QueryUtilityValue(int32_t) {
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_.factory ? host_.factory() : nullptr;
  return factory ? 0 : kNoFactory;
}

int32_t RtcPrivateInterfaceImpl::QueryUtilityState() {
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_.factory ? host_.factory() : nullptr;
  return factory ? 0 : kNoFactory;
}

int32_t RtcPrivateInterfaceImpl::SetUtilityValue(int32_t) {
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_.factory ? host_.factory() : nullptr;
  return factory ? 0 : kNoFactory;
}

int32_t RtcPrivateInterfaceImpl::GetHardwareInfo(HardwareInfoCallback callback, void* user_data) {
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_.factory ? host_.factory() : nullptr;
  zuv::base::Utils* utils = factory ? factory->GetUtils() : nullptr;
  if (!callback) return RefuseInput("GetHardwareInfo", "null argument");
  if (!utils) return -1;
  const zuv::base::HardwareInfo info = utils->GetHardwareInfo();
  HardwareInfoView view{};
  view.device_texts[0] = info.model_series.c_str();
  view.device_texts[1] = info.device_text2.c_str();
  view.device_texts[2] = info.device_text3.c_str();
  view.device_number = static_cast<int32_t>(info.model_number);
  for (size_t i = 0; i < info.reserved.size(); ++i) view.further_texts[i] = info.reserved[i].c_str();
  view.cpu_first = static_cast<int32_t>(info.logical_cores);
  view.cpu_second = static_cast<int32_t>(info.physical_cores);
  view.cpu_third = static_cast<int64_t>(info.cpu_frequency);
  view.cpu_fourth = static_cast<int32_t>(info.cpu_code);
  view.cpu_texts[0] = info.cpu_vendor.c_str();
  view.cpu_texts[1] = info.cpu_micro_architecture.c_str();
  view.cpu_texts[2] = info.cpu_brand_series.c_str();
  view.final_number = static_cast<int32_t>(info.cpu_brand_generation);
  callback(user_data, &view);
  return 0;
}

// Process and system CPU, the CPU high threshold, process and system memory
// (negative as 0), and the utilities' last figure, the total memory, where
// the record's level stands.
PerformanceInfo RtcPrivateInterfaceImpl::GetPerformanceInfos() {
  PerformanceInfo out{};
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_.factory ? host_.factory() : nullptr;
  zuv::base::Utils* utils = factory ? factory->GetUtils() : nullptr;
  if (!utils) return out;
  const zuv::base::PerformanceInfos infos = utils->GetPerformanceInfos();
  out.process_cpu_usage = infos.process_cpu_usage;
  out.system_cpu_usage = infos.system_cpu_usage;
  out.third_measurement = infos.cpu_high_threshold;
  out.first_memory = infos.process_memory > 0 ? static_cast<uint64_t>(infos.process_memory) : 0;
  out.second_memory = infos.system_memory > 0 ? static_cast<uint64_t>(infos.system_memory) : 0;
  out.performance_level = static_cast<intptr_t>(
      std::min<uint64_t>(infos.total_memory, static_cast<uint64_t>(std::numeric_limits<intptr_t>::max())));
  return out;
}

// ---- Audio processing ----------------------------------------------------------------

std::shared_ptr<zuv::base::AudioProcessingConfig> RtcPrivateInterfaceImpl::AudioProcessing() {
  std::lock_guard<std::mutex> lock(audio_processing_mutex_);
  if (audio_processing_) return audio_processing_;
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_.factory ? host_.factory() : nullptr;
  if (!factory) return nullptr;  // asked again at the next operation
  zuv::base::AudioProcessingConfig* config = factory->CreateAudioProcessingConfig();
  if (!config) return nullptr;
  audio_processing_ = std::shared_ptr<zuv::base::AudioProcessingConfig>(
      config, [factory](zuv::base::AudioProcessingConfig* c) { factory->DestroyAudioProcessingConfig(c); });
  return audio_processing_;
}

void RtcPrivateInterfaceImpl::UpdateAudioProcessingConfig(const char* config) {
  if (!config) {
    RefuseInput("UpdateAudioProcessingConfig", "null argument");
    return;
  }
  if (auto apc = AudioProcessing()) apc->SetConfig(config);
}

void RtcPrivateInterfaceImpl::SetAudioProcessingParameter(const char* key, bool value) {
  if (!key) {
    RefuseInput("SetAudioProcessingParameter", "null argument");
    return;
  }
  if (auto apc = AudioProcessing()) apc->SetSetting(std::string(key), value);
}

void RtcPrivateInterfaceImpl::SetAudioProcessingParameterPresent(const char* key, const void* value) {
  if (!key) {
    RefuseInput("SetAudioProcessingParameterPresent", "null argument");
    return;
  }
  if (auto apc = AudioProcessing()) apc->SetSetting(std::string(key), value != nullptr);
}

void RtcPrivateInterfaceImpl::EnableLighting(bool enable, const char* path) {
  if (auto apc = AudioProcessing()) apc->EnableLighting(enable, path ? path : "");
}

#define VELA_PRIV_AUDIO_SWITCH(Operation, Call) \
  void RtcPrivateInterfaceImpl::Operation(bool enable) {  \
    if (auto apc = AudioProcessing()) apc->Call(enable);  \
  }

VELA_PRIV_AUDIO_SWITCH(EnableNoiseSuppression, EnableNoiseSuppression)
VELA_PRIV_AUDIO_SWITCH(EnableAutoGainControl, EnableAutoGainControl)
VELA_PRIV_AUDIO_SWITCH(EnableEchoCancellation, EnableEchoCancellation)
VELA_PRIV_AUDIO_SWITCH(EnableHowling, EnableHowling)
VELA_PRIV_AUDIO_SWITCH(EnableEhanceNoiseSuppression, EnableEhanceNoiseSuppression)
VELA_PRIV_AUDIO_SWITCH(EnableMusicMode, EnableMusicMode)
VELA_PRIV_AUDIO_SWITCH(EnableMusicDetection, EnableMusicDetection)
VELA_PRIV_AUDIO_SWITCH(EnableVadReport, EnableVadReport)
VELA_PRIV_AUDIO_SWITCH(EnableRenderIntelligibility, EnableRenderIntelligibility)
VELA_PRIV_AUDIO_SWITCH(EnableAudioOption9, EnableRenderMute)
VELA_PRIV_AUDIO_SWITCH(EnableAudioOption10, EnableBypass)
VELA_PRIV_AUDIO_SWITCH(EnableMicVolAdjust, EnableMicVolAdjust)
VELA_PRIV_AUDIO_SWITCH(EnableBeamforming, EnableBeamforming)

#undef VELA_PRIV_AUDIO_SWITCH

bool RtcPrivateInterfaceImpl::QueryAudioProcessingState() {
  auto apc = AudioProcessing();
  return apc ? apc->IsExternalProcessingActive() : false;
}

}  // namespace vela::rtc::priv

#include "src/api/engine_wrapper_audio_mixing.h"

namespace vela::rtc {

RtcEngineAudioMixingManagerWrapper::RtcEngineAudioMixingManagerWrapper(RtcEngineAudioMixingManager* impl,
                                                                       std::recursive_mutex* mutex)
    : target_(mutex) {
  target_.Set(impl);
}

RtcEngineAudioMixingManagerWrapper::~RtcEngineAudioMixingManagerWrapper() = default;

void RtcEngineAudioMixingManagerWrapper::SetImpl(RtcEngineAudioMixingManager* impl) { target_.Set(impl); }

int RtcEngineAudioMixingManagerWrapper::CreateAudioMixing(int id, const String& filePath) {
  return target_.Call(-1, [&](auto& m) { return m.CreateAudioMixing(id, filePath); });
}

int RtcEngineAudioMixingManagerWrapper::DestroyAudioMixing(int id) {
  return target_.Call(-1, [&](auto& m) { return m.DestroyAudioMixing(id); });
}

int RtcEngineAudioMixingManagerWrapper::StartAudioMixing(int id, const RtcEngineAudioMixingConfig& config) {
  return target_.Call(-1, [&](auto& m) { return m.StartAudioMixing(id, config); });
}

int RtcEngineAudioMixingManagerWrapper::StopAudioMixing(int id) {
  return target_.Call(-1, [&](auto& m) { return m.StopAudioMixing(id); });
}

int RtcEngineAudioMixingManagerWrapper::PauseAudioMixing(int id) {
  return target_.Call(-1, [&](auto& m) { return m.PauseAudioMixing(id); });
}

int RtcEngineAudioMixingManagerWrapper::ResumeAudioMixing(int id) {
  return target_.Call(-1, [&](auto& m) { return m.ResumeAudioMixing(id); });
}

int64_t RtcEngineAudioMixingManagerWrapper::GetAudioMixingDuration(int id) {
  return target_.Call<int64_t>(-1, [&](auto& m) { return m.GetAudioMixingDuration(id); });
}

int64_t RtcEngineAudioMixingManagerWrapper::GetAudioMixingCurrentPosition(int id) {
  return target_.Call<int64_t>(-1, [&](auto& m) { return m.GetAudioMixingCurrentPosition(id); });
}

int RtcEngineAudioMixingManagerWrapper::SetAudioMixingPosition(int id, int64_t positionMs) {
  return target_.Call(-1, [&](auto& m) { return m.SetAudioMixingPosition(id, positionMs); });
}

int RtcEngineAudioMixingManagerWrapper::SetAudioMixingVolume(int id, int volume) {
  return target_.Call(-1, [&](auto& m) { return m.SetAudioMixingVolume(id, volume); });
}

int RtcEngineAudioMixingManagerWrapper::GetAudioMixingVolume(int id) {
  return target_.Call(-1, [&](auto& m) { return m.GetAudioMixingVolume(id); });
}

int RtcEngineAudioMixingManagerWrapper::SetAudioMixingPublishVolume(int id, int volume) {
  return target_.Call(-1, [&](auto& m) { return m.SetAudioMixingPublishVolume(id, volume); });
}

int RtcEngineAudioMixingManagerWrapper::GetAudioMixingPublishVolume(int id) {
  return target_.Call(-1, [&](auto& m) { return m.GetAudioMixingPublishVolume(id); });
}

int RtcEngineAudioMixingManagerWrapper::SetAudioMixingPlayoutVolume(int id, int volume) {
  return target_.Call(-1, [&](auto& m) { return m.SetAudioMixingPlayoutVolume(id, volume); });
}

int RtcEngineAudioMixingManagerWrapper::GetAudioMixingPlayoutVolume(int id) {
  return target_.Call(-1, [&](auto& m) { return m.GetAudioMixingPlayoutVolume(id); });
}

}  // namespace vela::rtc

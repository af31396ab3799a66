// The audio mixing manager the application receives from the engine: forwards
// every call under the engine wrapper's lock to the engine's mixing manager,
// or answers -1 while there is none. Not traced.
#pragma once

#include <stdint.h>

#include <mutex>

#include "include/vela/rtc_engine.h"
#include "src/api/engine_wrapper_target.h"

namespace vela::rtc {

class RtcEngineAudioMixingManagerWrapper : public RtcEngineAudioMixingManager {
 public:
  RtcEngineAudioMixingManagerWrapper(RtcEngineAudioMixingManager* impl, std::recursive_mutex* mutex);
  ~RtcEngineAudioMixingManagerWrapper() override;

  void SetImpl(RtcEngineAudioMixingManager* impl);
  RtcEngineAudioMixingManager* impl() const { return target_.Get(); }

  int CreateAudioMixing(int id, const String& filePath) override;
  int DestroyAudioMixing(int id) override;
  int StartAudioMixing(int id, const RtcEngineAudioMixingConfig& config) override;
  int StopAudioMixing(int id) override;
  int PauseAudioMixing(int id) override;
  int ResumeAudioMixing(int id) override;
  int64_t GetAudioMixingDuration(int id) override;
  int64_t GetAudioMixingCurrentPosition(int id) override;
  int SetAudioMixingPosition(int id, int64_t positionMs) override;
  int SetAudioMixingVolume(int id, int volume) override;
  int GetAudioMixingVolume(int id) override;
  int SetAudioMixingPublishVolume(int id, int volume) override;
  int GetAudioMixingPublishVolume(int id) override;
  int SetAudioMixingPlayoutVolume(int id, int volume) override;
  int GetAudioMixingPlayoutVolume(int id) override;

 private:
  WrappedTarget<RtcEngineAudioMixingManager> target_;
};

}  // namespace vela::rtc

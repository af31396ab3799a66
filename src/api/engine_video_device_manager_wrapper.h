// The camera manager the application receives from the engine: traces every
// call as "RtcEngine[API][VideoDeviceManager] <method>" and forwards it under
// the engine wrapper's lock to the engine's camera manager, or answers a fixed
// value (-1, false, null, empty text) while there is none.
#pragma once

#include <mutex>

#include "include/vela/rtc_engine.h"
#include "src/api/engine_wrapper_target.h"

namespace vela::rtc {

class RtcEngineVideoDeviceManagerWrapper : public RtcEngineVideoDeviceManager {
 public:
  RtcEngineVideoDeviceManagerWrapper(RtcEngineVideoDeviceManager* impl, std::recursive_mutex* mutex);
  ~RtcEngineVideoDeviceManagerWrapper() override;

  void SetImpl(RtcEngineVideoDeviceManager* impl);
  RtcEngineVideoDeviceManager* impl() const { return target_.Get(); }

  RtcEngineDeviceInfoList* GetCameraList() override;
  int GetCameraList(RtcEngineCameraListCallback callback) override;
  String GetCurrentCameraName() override;
  String GetCurrentCameraID() override;
  int SetCurrentCameraName(const char* cameraName) override;
  int SetCurrentCameraID(const char* cameraID) override;
  bool IsCameraOn() override;

 private:
  WrappedTarget<RtcEngineVideoDeviceManager> target_;
};

}  // namespace vela::rtc

/*
 * Passes the application's camera calls on to a replaceable target. Each method opens a tracer,
 * completes its label text, writes the enter line and then calls through target_, which supplies
 * the fallback while no target is set. The tracer outlives the forwarded call, so its closing line
 * can report the elapsed time.
 */
#include "src/api/engine_video_device_manager_wrapper.h"

#include "src/api/log_tracer.h"

namespace vela::rtc {

// Declares a local named `trace` that lasts until the method returns. `method` must be a string
// literal, because it is joined to the prefix at compile time.
#define VDM_TRACE(method) LogTracer trace(__FILE__, __LINE__, "RtcEngine[API][VideoDeviceManager] " method, this)

// The mutex belongs to the caller and must outlive this object. `impl` may be null and can be set
// later through SetImpl.
RtcEngineVideoDeviceManagerWrapper::RtcEngineVideoDeviceManagerWrapper(RtcEngineVideoDeviceManager* impl,
                                                                       std::recursive_mutex* mutex)
    : target_(mutex) {
  target_.Set(impl);
}

RtcEngineVideoDeviceManagerWrapper::~RtcEngineVideoDeviceManagerWrapper() = default;

void RtcEngineVideoDeviceManagerWrapper::SetImpl(RtcEngineVideoDeviceManager* impl) { target_.Set(impl); }

RtcEngineDeviceInfoList* RtcEngineVideoDeviceManagerWrapper::GetCameraList() {
  VDM_TRACE("GetCameraList");
  trace.WriteEnter();
  // The result type is spelled out because a bare nullptr would not deduce to the list pointer
  // type.
  return target_.Call<RtcEngineDeviceInfoList*>(nullptr, [](auto& m) { return m.GetCameraList(); });
}

int RtcEngineVideoDeviceManagerWrapper::GetCameraList(RtcEngineCameraListCallback callback) {
  VDM_TRACE("GetCameraList");
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.GetCameraList(callback); });
}

String RtcEngineVideoDeviceManagerWrapper::GetCurrentCameraName() {
  VDM_TRACE("GetCurrentCameraName");
  trace.WriteEnter();
  // Starts as an empty text and keeps that value if there is no target to run the lambda.
  String result;
  target_.CallVoid([&](auto& m) { result = m.GetCurrentCameraName(); });
  return result;
}

String RtcEngineVideoDeviceManagerWrapper::GetCurrentCameraID() {
  VDM_TRACE("GetCurrentCameraID");
  trace.WriteEnter();
  String result;
  target_.CallVoid([&](auto& m) { result = m.GetCurrentCameraID(); });
  return result;
}

int RtcEngineVideoDeviceManagerWrapper::SetCurrentCameraName(const char* cameraName) {
  VDM_TRACE("SetCurrentCameraName");
  // The label has to be appended before WriteEnter, which writes the line. A null name leaves
  // nothing after the colon.
  trace << ", cameraName:" << cameraName;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetCurrentCameraName(cameraName); });
}

int RtcEngineVideoDeviceManagerWrapper::SetCurrentCameraID(const char* cameraID) {
  VDM_TRACE("SetCurrentCameraID");
  trace << ", cameraID:" << cameraID;
  trace.WriteEnter();
  return target_.Call(-1, [&](auto& m) { return m.SetCurrentCameraID(cameraID); });
}

bool RtcEngineVideoDeviceManagerWrapper::IsCameraOn() {
  VDM_TRACE("IsCameraOn");
  trace.WriteEnter();
  return target_.Call(false, [](auto& m) { return m.IsCameraOn(); });
}

}  // namespace vela::rtc

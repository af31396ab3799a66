// The flat C functions of the private interface: the VRTC_ engine family,
// aliases of the RtcEngine statics plus the private interface lookup and a
// log line, and the UTIL_ image family over the checked Rtc* helpers.
#include <stdint.h>
#include <string.h>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_private.h"
#include "include/vela/rtc_image_helpers.h"
#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper.h"
#include "src/private/first_frame.h"

using vela::rtc::RtcEngine;

namespace vela::rtc::priv {

std::optional<std::vector<uint8_t>> ExtractFirstFrame(const char* path) {
  (void)path;
  return std::nullopt;
}

int32_t FillFirstFrameBuffer(const std::optional<std::vector<uint8_t>>& frame, FirstFrameBuffer* buffer) {
  if (!frame || buffer == nullptr || frame->size() > sizeof(buffer->data)) return -1;
  if (!frame->empty()) memcpy(buffer->data, frame->data(), frame->size());
  buffer->size = static_cast<int32_t>(frame->size());
  return 0;
}

}  // namespace vela::rtc::priv

extern "C" {

VELA_RTC_API RtcEngine* VRTC_CreateEngine(const char* extras) { return RtcEngine::Create(extras); }

VELA_RTC_API void VRTC_DestroyEngine(RtcEngine* engine) { RtcEngine::Destroy(engine); }

VELA_RTC_API const char* VRTC_GetSDKVersion() { return RtcEngine::GetSDKVersion(); }

VELA_RTC_API const char* VRTC_GetSDKBuild() { return RtcEngine::GetSDKBuild(); }

VELA_RTC_API int VRTC_SetLogDirPath(const char* log_dir_path) { return RtcEngine::SetLogDirPath(log_dir_path); }

VELA_RTC_API int VRTC_GetLogDirPath(char* buffer, int32_t length) { return RtcEngine::GetLogDirPath(buffer, length); }

VELA_RTC_API void VRTC_SetLogLevel(vela::rtc::RtcEngineLogLevel level) { RtcEngine::SetLogLevel(level); }

VELA_RTC_API const char* VRTC_GetErrorDescription(int32_t code) { return RtcEngine::GetErrorDescription(code); }

// Every handle RtcEngine::Create gives is a wrapper; its lookup holds the
// wrapper's lock and answers null once the wrapper released its engine.
VELA_RTC_API vela::rtc::priv::RtcPrivateInterface* VRTC_GetRtcPrivateInterface(RtcEngine* engine) {
  if (engine == nullptr) return nullptr;
  return static_cast<vela::rtc::priv::RtcPrivateInterface*>(
      static_cast<vela::rtc::RtcEngineWrapper*>(engine)->GetPrivateInterface());
}

VELA_RTC_API void VRTC_WriteLog(const char* message, const void* ignored, int32_t level) {
  (void)ignored;
  rtc::LoggingSeverity severity;
  switch (level) {
    case 6:
      return;
    case 5:
      severity = rtc::LS_ERROR;
      break;
    case 4:
      severity = rtc::LS_WARNING;
      break;
    default:
      severity = rtc::LS_INFO;
      break;
  }
  if (!rtc::LogCheckLevel(severity)) return;
  // The line's only text is the message (a null one as an empty line).
  rtc::LogMessage("src/private/engine_private_impl", __LINE__, severity).stream() << (message ? message : "");
}

VELA_RTC_API int UTIL_ARGBToNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
                                 uint8_t* dst_uv, int dst_stride_uv, int width, int height) {
  return RtcARGBToNV12(src_argb, src_stride_argb, dst_y, dst_stride_y, dst_uv, dst_stride_uv, width, height);
}

VELA_RTC_API int UTIL_I420ToNV21(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                                 const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
                                 uint8_t* dst_vu, int dst_stride_vu, int width, int height) {
  return RtcI420ToNV21(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y, dst_stride_y, dst_vu,
                       dst_stride_vu, width, height);
}

VELA_RTC_API int UTIL_I420Rotate(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                                 const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
                                 uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                                 int height, int mode) {
  return RtcI420Rotate(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y, dst_stride_y, dst_u,
                       dst_stride_u, dst_v, dst_stride_v, width, height, mode);
}

VELA_RTC_API int UTIL_I420Copy(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
                               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                               int height) {
  return RtcI420Copy(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst_y, dst_stride_y, dst_u,
                     dst_stride_u, dst_v, dst_stride_v, width, height);
}

// Linux has no first-frame extraction, so this answers -1 with the buffer
// untouched for any path.
VELA_RTC_API int32_t UTIL_GetFirstFrameOfVideo(const char* path, vela::rtc::priv::FirstFrameBuffer* buffer) {
  return vela::rtc::priv::FillFirstFrameBuffer(vela::rtc::priv::ExtractFirstFrame(path), buffer);
}

}  // extern "C"

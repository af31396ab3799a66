// TrackCaptureInfo: what a local video track captures from, as the engine's
// video calls describe it to the track manager: a camera by device id, a
// desktop or window by source id with its share region, or frames the
// application pushes. A plain value; copy it freely on any thread.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "include/vela/rtc_engine_defines.h"

namespace vela::rtc {

inline constexpr int32_t kCaptureKindCamera = 0;
inline constexpr int32_t kCaptureKindScreen = 1;
inline constexpr int32_t kCaptureKindExternal = 2;

// Source kinds of a screen description.
inline constexpr int32_t kScreenSourceDesktop = 0;
inline constexpr int32_t kScreenSourceWindow = 1;

class TrackCaptureInfo {
 public:
  virtual ~TrackCaptureInfo() = default;
  virtual int32_t GetKind() const = 0;
};

class CameraCaptureInfo final : public TrackCaptureInfo {
 public:
  CameraCaptureInfo() = default;
  explicit CameraCaptureInfo(std::string id) : device_id(std::move(id)) {}
  int32_t GetKind() const override { return kCaptureKindCamera; }

  std::string device_id;
};

class ScreenCaptureInfo final : public TrackCaptureInfo {
 public:
  ScreenCaptureInfo() = default;
  ScreenCaptureInfo(int32_t kind, std::string id, const RtcEngineScreenShareConfig& share)
      : source_kind(kind), source_id(std::move(id)), config(share) {}
  int32_t GetKind() const override { return kCaptureKindScreen; }

  int32_t source_kind = kScreenSourceDesktop;
  std::string source_id;
  RtcEngineScreenShareConfig config;
};

class ExternalCaptureInfo final : public TrackCaptureInfo {
 public:
  int32_t GetKind() const override { return kCaptureKindExternal; }
};

}  // namespace vela::rtc

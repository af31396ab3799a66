// DeviceUtils: what the SDK factory asks about cameras: the unique ids of the
// cameras present, and the resolutions one camera offers (named by its
// unique id, or by its display name, which is resolved to the unique id:
// the device information answers capabilities by unique id only).
//
// Each call creates and releases its own device information object through
// the maker (default: the media engine's capture factory), so DeviceUtils
// keeps no state between calls and may be called from any thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "modules/video_capture/video_capture.h"

namespace zuv::base {

struct Resolution {
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const Resolution&) const = default;
};

class DeviceUtils {
 public:
  using DeviceInfoMaker = std::function<std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>()>;

  // `maker` empty: webrtc::VideoCaptureFactory::CreateDeviceInfo.
  explicit DeviceUtils(std::shared_ptr<vela::media::MvxConfig> config, DeviceInfoMaker maker = {});
  virtual ~DeviceUtils();

  // Unique ids in the device information's order; empty (with
  // "CreateDeviceInfo failed") without device information.
  std::vector<std::string> ListVideoCaptureDevices();
  // The capabilities' sizes, in order; empty for a text that names no camera.
  std::vector<Resolution> ListSupportedResolutions(const std::string& id_or_name);

 private:
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> CreateDeviceInfo();
  static void AppendCapabilities(webrtc::VideoCaptureModule::DeviceInfo& info,
                                 const std::string& unique_id,
                                 std::vector<Resolution>* out);

  const std::shared_ptr<vela::media::MvxConfig> config_;
  const DeviceInfoMaker maker_;
};

}  // namespace zuv::base

/*
 * Lists cameras and their frame sizes by querying a device information object made afresh for each
 * call. Both public methods start with CreateDeviceInfo and return an empty list if it fails. A
 * resolution query treats its text as a unique id first and searches the display names only when
 * that yields nothing.
 */
#include "sdk/base/encoded_video/device_utils.h"

#include <string.h>

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "modules/video_capture/video_capture_factory.h"

namespace zuv::base {

DeviceUtils::DeviceUtils(std::shared_ptr<vela::media::MvxConfig> config, DeviceInfoMaker maker)
    : config_(std::move(config)), maker_(std::move(maker)) {}

DeviceUtils::~DeviceUtils() = default;

std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> DeviceUtils::CreateDeviceInfo() {
  // The factory returns a raw pointer that the caller owns; the unique_ptr takes it over.
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info =
      maker_ ? maker_()
             : std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>(webrtc::VideoCaptureFactory::CreateDeviceInfo());
  if (!info) VELA_LOG(ERROR) << "CreateDeviceInfo failed";
  return info;
}

std::vector<std::string> DeviceUtils::ListVideoCaptureDevices() {
  std::vector<std::string> ids;
  auto info = CreateDeviceInfo();
  if (!info) return ids;
  const uint32_t count = info->NumberOfDevices();
  for (uint32_t i = 0; i < count; ++i) {
    // Zeroed and passed with one byte less than their size, so the last byte stays 0 and the text
    // is terminated even if the callee fills the whole length.
    char name[1024] = {0};
    char unique_id[1024] = {0};
    if (info->GetDeviceName(i, name, sizeof(name) - 1, unique_id, sizeof(unique_id) - 1) == -1) continue;
    ids.emplace_back(unique_id);
  }
  return ids;
}

void DeviceUtils::AppendCapabilities(webrtc::VideoCaptureModule::DeviceInfo& info,
                                     const std::string& unique_id,
                                     std::vector<Resolution>* out) {
  // Kept signed: an unknown id may give -1, and the loop then does not run at all.
  const int32_t count = info.NumberOfCapabilities(unique_id.c_str());
  for (int32_t i = 0; i < count; ++i) {
    webrtc::VideoCaptureCapability capability;
    if (info.GetCapability(unique_id.c_str(), static_cast<uint32_t>(i), capability) == 0) {
      // Sizes are not deduplicated, so capabilities that differ only in other properties repeat
      // the same size.
      out->push_back({static_cast<uint64_t>(capability.width), static_cast<uint64_t>(capability.height)});
    } else {
      VELA_LOG(WARNING) << "Failed to get capability.";
    }
  }
}

std::vector<Resolution> DeviceUtils::ListSupportedResolutions(const std::string& id_or_name) {
  std::vector<Resolution> resolutions;
  auto info = CreateDeviceInfo();
  if (!info) return resolutions;
  AppendCapabilities(*info, id_or_name, &resolutions);
  // A text that is both an id and a name is taken as the id.
  if (!resolutions.empty()) return resolutions;
  // Not a unique id: a display name, listed by its camera's unique id.
  const uint32_t count = info->NumberOfDevices();
  for (uint32_t i = 0; i < count; ++i) {
    char name[256] = {0};
    char unique_id[256] = {0};
    if (info->GetDeviceName(i, name, sizeof(name) - 1, unique_id, sizeof(unique_id) - 1) == -1) continue;
    if (id_or_name == name) {
      AppendCapabilities(*info, unique_id, &resolutions);
      // Cameras may share a name; the first one wins, even if it yields no sizes.
      break;
    }
  }
  return resolutions;
}

}  // namespace zuv::base

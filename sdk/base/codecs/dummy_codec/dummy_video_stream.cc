#include "sdk/base/codecs/dummy_codec/dummy_video_stream.h"

#include "absl/strings/ascii.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/media_constants.h"

namespace zuv::base {
namespace {

// Size class by pixel count, bounds inclusive (320x240, 640x480, 1280x720).
std::string_view SizeClass(int64_t pixel_count) {
  if (pixel_count <= 76800) return kDummyLevelLd;
  if (pixel_count <= 307200) return kDummyLevelSd;
  if (pixel_count <= 921600) return kDummyLevelHd;
  return kDummyLevelFhd;
}

}  // namespace

DummyVideoStream::DummyVideoStream(const vela::media::DummyCodecConfig& config)
    : enable_(config.enable) {
  for (const auto& [name, files] : config.codecs) {
    auto& list = codecs_[absl::AsciiStrToLower(name)];
    list.insert(list.end(), files.begin(), files.end());
  }
  usable_ = enable_ && !codecs_.empty();
}

const std::vector<vela::media::DummyCodecFile>* DummyVideoStream::FilesOf(int32_t codec_type) const {
  const std::string_view name = DummyCodecName(static_cast<StreamVideoCodec>(codec_type));
  if (name.empty()) return nullptr;
  auto it = codecs_.find(std::string(name));
  return it == codecs_.end() ? nullptr : &it->second;
}

bool DummyVideoStream::HasCodecFiles(int32_t codec_type) const {
  return usable_ && FilesOf(codec_type) != nullptr;
}

std::shared_ptr<DummyStreamFile> DummyVideoStream::SelectFile(int32_t codec_type,
                                                              int64_t pixel_count) const {
  if (!usable_) {
    VELA_LOG(WARNING) << "Not configure any codec files, type: " << codec_type
                      << ", pixel count: " << pixel_count;
    return nullptr;
  }
  const auto* files = FilesOf(codec_type);
  if (!files) {
    VELA_LOG(WARNING) << "Not configure codec file, type: " << codec_type
                      << ", pixel count: " << pixel_count;
    return nullptr;
  }
  const std::string_view id = SizeClass(pixel_count);
  for (const auto& file : *files) {
    if (file.id == id) return GetCachedDummyStreamFile(codec_type, file.id, file.path);
  }
  VELA_LOG(WARNING) << "Not find configured codec file, type: " << codec_type << ", id: " << id
                    << ", pixel count: " << pixel_count;
  return nullptr;
}

}  // namespace zuv::base

/*
 * Turns each named setting into a JSON object with that one key and passes its text to the
 * configuration's client video section. A key that the chosen overload does not know is logged,
 * and an empty text is passed on, which leaves the section as it was.
 */
#include "sdk/base/audio_engine/video_processing_config_impl.h"

#include <json/json.h>

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {
namespace {

// A null value, meaning that no key was set, becomes an empty text; the writer would have produced
// the word "null".
std::string CompactVideoSetting(const Json::Value& value) {
  if (value.isNull()) return {};
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

}  // namespace

VideoProcessingConfigImpl::VideoProcessingConfigImpl(
    std::shared_ptr<vela::media::MvxConfig> mvx_config,
    const std::shared_ptr<PeerConnectionDependencyFactory>& factory)
    : mvx_config_(std::move(mvx_config)), factory_(factory) {
  VELA_LOG_T(INFO) << "VideoProcessingConfigImpl::ctor";
}

VideoProcessingConfigImpl::~VideoProcessingConfigImpl() {
  VELA_LOG_T(INFO) << "VideoProcessingConfigImpl::~dtor";
}

std::shared_ptr<vela::media::MvxConfig> VideoProcessingConfigImpl::config() const {
  return vela::media::GetMvxConfig(mvx_config_);
}

// The 0 says only that the text was handed on: broken JSON returns 0 too.
int VideoProcessingConfigImpl::SetConfig(const std::string& json) {
  config()->UpdateClientVideoConfig(json);
  return 0;
}

void VideoProcessingConfigImpl::SetSetting(const std::string& key, bool value) {
  Json::Value root;
  if (key == kVbEnable) {
    root[key] = value;
  } else {
    VELA_LOG_T(WARNING) << "VideoProcessingConfigImpl:: NOT RECOGNIZE SETTING: key, " << key
                        << ". value, " << value;
  }
  config()->UpdateClientVideoConfig(CompactVideoSetting(root));
}

void VideoProcessingConfigImpl::SetSetting(const std::string& key, const std::string& value) {
  Json::Value root;
  if (key == kLibPath) {
    root[key] = value;
  } else {
    VELA_LOG_T(WARNING) << "VideoProcessingConfigImpl:: NOT RECOGNIZE SETTING: key, " << key
                        << ". value, " << value;
  }
  config()->UpdateClientVideoConfig(CompactVideoSetting(root));
}

}  // namespace zuv::base

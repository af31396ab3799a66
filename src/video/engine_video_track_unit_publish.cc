// Video track unit: mute, the encoder configuration with the republish of
// track 1, and the "mirror" stream property.
#include <json/json.h>

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/conference/protector/publication.h"
#include "src/video/engine_video_track_unit.h"
#include "src/video/engine_video_track_unit_internal.h"

namespace vela::rtc {

// The recursive unit_mutex_ stays held across the base-class call, so code reached from there can
// take it again on this thread without deadlock.
int RtcEngineVideoTrackUnit::Mute(bool mute) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return RtcEngineTrackUnit::Mute(mute);
}

void RtcEngineVideoTrackUnit::GetEncoderConfiguration(RtcEngineVideoEncoderConfiguration& config) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  config = encoder_config_;
}

void RtcEngineVideoTrackUnit::SetEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "SetEncoderConfiguration, trackId:" << track_id_ << ", width:" << config.dimensions.width
                 << ", height:" << config.dimensions.height << ", frameRate:" << config.frameRate
                 << ", orientationMode:" << static_cast<int>(config.orientationMode)
                 << ", rotation:" << config.rotation << ", mirrorMode:" << config.mirrorMode
                 << ", bitrate:" << config.bitrate << ", degradation:" << config.degradation;
  // Must run before encoder_config_ is overwritten, or old and new mode would compare equal. An
  // unchanged mode sends nothing. Mode 0 passes (false, false), 1 passes (true, false) and 2
  // passes (true, true).
  if (config.mirrorMode != encoder_config_.mirrorMode)
    UpdateStreamMirrorProperties(config.mirrorMode != 0, config.mirrorMode == 2);
  encoder_config_ = config;

  bool pixels_changed = false;
  if (stream_) {
    const int64_t width = config.dimensions.width;
    const int64_t height = config.dimensions.height;
    if (std::shared_ptr<zuv::base::CustomizedStreamParameters> custom = stream_->LocalCustomizedParameters()) {
      // Compares area, not shape, and must read the old size before it is replaced below. 640x480
      // to 480x640 stays at 307200 and counts as unchanged; 1280x720 gives 921600 and counts as
      // changed. The 64-bit operands keep the products from overflowing 32 bits.
      pixels_changed = static_cast<int64_t>(custom->width) * custom->height != width * height;
      custom->width = config.dimensions.width;
      custom->height = config.dimensions.height;
    }
    // The desktop size is updated too but never sets pixels_changed, so a stream without
    // customized parameters asks for no republish.
    if (std::shared_ptr<zuv::base::DesktopStreamParameters> desktop = stream_->LocalDesktopParameters()) {
      desktop->width = config.dimensions.width;
      desktop->height = config.dimensions.height;
    }
  }
  UpdateCaptureConfig();
  if (stream_ && host_) {
    if (std::shared_ptr<EngineConferenceClient> client = host_->ConferenceClient())
      client->SetVideoDegradationPreference(stream_, encoder_config_.degradation);
  }
  // Only the default camera track renegotiates for a new pixel count.
  if (track_id_ == 1 && pixels_changed) {
    // The flag goes up before the task is posted, so the task finds it set.
    publish_state_.SetRepublishNeeded(true);
    VELA_LOG(INFO) << "Pixel count changed, set republish flag.";
    PostUnitTask(RTC_FROM_HERE,
                 [](RtcEngineTrackUnit& unit) { unit.HandleRepublishTask("SetEncoderConfiguration"); });
  }
}

// The local stream and the message to the conference are handled independently: without a stream
// only the message goes out, and without a client or publication only the local stream changes.
void RtcEngineVideoTrackUnit::UpdateStreamMirrorProperties(bool mirror, bool second) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (stream_) {
    // Changes one key in a copy and writes the whole set back, which keeps the other attributes.
    zuv::base::StreamAttributes attributes = stream_->Attributes();
    attributes["mirror"] = std::string(mirror ? "1" : "0");
    stream_->SetAttributes(attributes);
    stream_->SetStreamMirror(mirror, second);
  }
  std::shared_ptr<EngineConferenceClient> client = host_ ? host_->ConferenceClient() : nullptr;
  if (!client || !publication_) return;
  Json::Value root(Json::objectValue);
  root["mirror"] = mirror;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Both callbacks capture only the bool, by value, so they may run after this unit is gone.
  client->SendStreamPropertiesMessage(
      publication_->VideoSessionId(), Json::writeString(builder, root),
      [mirror] { VELA_LOG(INFO) << "UpdateStreamMirrorProperties succ. mirror:" << mirror; },
      [mirror](std::unique_ptr<zuv::base::Exception> exception) {
        // A null exception is logged as code -1.
        VELA_LOG(ERROR) << "UpdateStreamMirrorProperties fail, mirror:" << mirror
                        << ", code:" << (exception ? static_cast<int>(exception->Type()) : -1)
                        << ", msg:" << (exception ? exception->Message() : std::string());
      });
}

}  // namespace vela::rtc

/*
 * Plays a fixed script through the WebRTC decoder interface, so tests can provoke delays, errors
 * and odd QP values without a real codec. Decode uses up one step per call, sleeps, reports the
 * step's events, and then either returns its error or hands a black frame to the registered
 * callback. The factory starts each decoder at the first step of its own script copy.
 */
#include "testing/scripted_decoder/scripted_video_decoder.h"

#include <chrono>
#include <thread>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media/base/media_constants.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace vela::testing {

ScriptedVideoDecoder::ScriptedVideoDecoder(ScriptedDecoderScript script) : script_(std::move(script)) {}

bool ScriptedVideoDecoder::Configure(const Settings&) {
  if (script_.configure_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_.configure_delay_ms));
  return script_.configure_ok;
}

int32_t ScriptedVideoDecoder::Decode(const webrtc::EncodedImage& input, bool, int64_t) {
  ++decodes_;
  ScriptedDecoderScript::Step step;
  // The script's QP applies only once the steps have run out. A scripted step replaces this
  // default whole, so a step that sets no qp yields a frame without one, even though script_.qp is
  // 30 by default.
  step.qp = script_.qp;
  if (next_ < script_.steps.size()) step = script_.steps[next_++];
  if (step.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
  // Events go out before the result is looked at, so a failing step can report its cause as well.
  if (events_) {
    for (const vela::media::DecoderErrorItem& item : step.events) events_->OnDecodeError(item);
    for (const auto& [error, minor] : step.failures) events_->OnDecodeFailure(error, minor);
  }
  if (step.result != WEBRTC_VIDEO_CODEC_OK) return step.result;
  if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  // Width and height fall back separately: an input of 640x0 with the default script gives a
  // 640x180 frame.
  const int width = input._encodedWidth > 0 ? static_cast<int>(input._encodedWidth) : script_.width;
  const int height = input._encodedHeight > 0 ? static_cast<int>(input._encodedHeight) : script_.height;
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  // Create leaves the pixels uninitialized, so they are filled to make the output the same each
  // time.
  webrtc::I420Buffer::SetBlack(buffer.get());
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(input.Timestamp())
                                 .set_packet_infos(input.PacketInfos())
                                 .build();
  callback_->Decoded(frame, absl::nullopt, step.qp ? absl::optional<uint8_t>(*step.qp) : absl::nullopt);
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t ScriptedVideoDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

// Nothing is reset here: a decoder that is released and configured again goes on with the next
// step and keeps its callback.
int32_t ScriptedVideoDecoder::Release() { return WEBRTC_VIDEO_CODEC_OK; }

webrtc::VideoDecoder::DecoderInfo ScriptedVideoDecoder::GetDecoderInfo() const {
  DecoderInfo info;
  info.implementation_name = script_.name;
  info.is_hardware_accelerated = script_.hardware;
  return info;
}

const char* ScriptedVideoDecoder::ImplementationName() const { return script_.name.c_str(); }

void ScriptedVideoDecoder::SetDecoderEvents(Events* events) { events_ = events; }

std::vector<webrtc::SdpVideoFormat> ScriptedVideoDecoderFactory::GetSupportedFormats() const {
  return {webrtc::SdpVideoFormat(cricket::kVp8CodecName), webrtc::SdpVideoFormat(cricket::kVp9CodecName),
          webrtc::SdpVideoFormat(cricket::kH264CodecName,
                                 {{"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"},
                                  {"packetization-mode", "1"}})};
}

std::unique_ptr<webrtc::VideoDecoder> ScriptedVideoDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat&) {
  created_.fetch_add(1);
  return std::make_unique<ScriptedVideoDecoder>(script_);
}

}  // namespace vela::testing

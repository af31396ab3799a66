#include "sdk/base/pc_channel/peer_connection_channel_taps.h"

#include <utility>

#include "api/video/encoded_image.h"
#include "api/video_codecs/video_codec.h"
#include "media/base/codec.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "pc/session_description.h"
#include "rtc_base/time_utils.h"

#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/delay/rtp_sender_observer.h"
#include "sdk/base/video_dump/video_dumper.h"

namespace zuv::base {

FrameTapTransformer::FrameTapTransformer(cricket::MediaType media_type) : media_type_(media_type) {}

FrameTapTransformer::~FrameTapTransformer() = default;

void FrameTapTransformer::SetReader(FrameReaderSlot slot, std::shared_ptr<FrameReader> reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  readers_[static_cast<size_t>(slot)] = std::move(reader);
}

std::shared_ptr<FrameReader> FrameTapTransformer::reader(FrameReaderSlot slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readers_[static_cast<size_t>(slot)];
}

void FrameTapTransformer::ClearReaders() {
  std::array<std::shared_ptr<FrameReader>, kSlots> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(readers_);
  }
}

void FrameTapTransformer::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  if (!frame) return;
  std::array<std::shared_ptr<FrameReader>, kSlots> readers;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readers = readers_;
    auto it = sinks_.find(frame->GetSsrc());
    callback = it != sinks_.end() ? it->second : callback_;
  }
  for (const auto& reader : readers) {
    if (reader) reader->OnFrame(*frame);
  }
  frames_.fetch_add(1, std::memory_order_relaxed);
  if (callback) callback->OnTransformedFrame(std::move(frame));
}

void FrameTapTransformer::RegisterTransformedFrameCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void FrameTapTransformer::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
    uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_[ssrc] = std::move(callback);
}

void FrameTapTransformer::UnregisterTransformedFrameCallback() {
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> released;
  std::lock_guard<std::mutex> lock(mutex_);
  released = std::move(callback_);
}

void FrameTapTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(ssrc);
}

EncodedFrameObserverAdapter::EncodedFrameObserverAdapter(uint32_t ssrc,
                                                         std::weak_ptr<EncodedFrameObserver> observer)
    : ssrc_(ssrc), observer_(std::move(observer)) {}

void EncodedFrameObserverAdapter::OnFrame(const webrtc::TransformableFrameInterface& frame) {
  if (frame.GetSsrc() != ssrc_) return;
  std::shared_ptr<EncodedFrameObserver> observer = observer_.lock();
  if (!observer) return;
  // Only video senders get this reader.
  const auto& video = static_cast<const webrtc::TransformableVideoFrameInterface&>(frame);
  EncodedFrame copy;
  const rtc::ArrayView<const uint8_t> data = video.GetData();
  copy.data.assign(data.begin(), data.end());
  copy.ssrc = video.GetSsrc();
  copy.rtp_timestamp = video.GetTimestamp();
  copy.payload_type = video.GetPayloadType();
  copy.key_frame = video.IsKeyFrame();
  const webrtc::VideoFrameMetadata& metadata = video.GetMetadata();
  copy.width = metadata.GetWidth();
  copy.height = metadata.GetHeight();
  copy.spatial_index = metadata.GetSpatialIndex();
  copy.temporal_index = metadata.GetTemporalIndex();
  observer->OnEncodedFrame(copy);
}

void EncodedImageRelayReader::OnFrame(const webrtc::TransformableFrameInterface& frame) {
  // Only video senders get this reader.
  relay_->OnTransformableFrame(static_cast<const webrtc::TransformableVideoFrameInterface&>(frame));
}

FirstPacketSentReader::FirstPacketSentReader(cricket::MediaType media_type,
                                             std::weak_ptr<RtpSenderObserver> observer)
    : media_type_(media_type), observer_(std::move(observer)) {}

void FirstPacketSentReader::OnFrame(const webrtc::TransformableFrameInterface&) {
  if (done_.exchange(true, std::memory_order_relaxed)) return;
  if (auto observer = observer_.lock()) observer->OnFirstPacketSent(media_type_);
}

FirstVideoFrameReader::FirstVideoFrameReader(std::weak_ptr<RtpReceiverObserver> observer)
    : observer_(std::move(observer)) {}

void FirstVideoFrameReader::OnFrame(const webrtc::TransformableFrameInterface&) {
  if (done_.exchange(true, std::memory_order_relaxed)) return;
  if (auto observer = observer_.lock()) observer->OnFirstVideoFrameReceived();
}

DelaySendReader::DelaySendReader(std::shared_ptr<EndToEndDelaySendTap> tap) : tap_(std::move(tap)) {}

void DelaySendReader::OnFrame(const webrtc::TransformableFrameInterface& frame) {
  tap_->OnFrame(frame.GetSsrc(), frame.GetPayloadType(), frame.GetTimestamp());
}

DelayReceiveReader::DelayReceiveReader(std::weak_ptr<EndToEndDelayObserver> observer)
    : observer_(std::move(observer)) {}

void DelayReceiveReader::OnFrame(const webrtc::TransformableFrameInterface& frame) {
  if (auto observer = observer_.lock()) {
    FeedReceivedFrame(*observer, frame.GetSsrc(), frame.GetPayloadType(), frame.GetTimestamp());
  }
}

std::map<uint8_t, webrtc::VideoCodecType> VideoDumpReceiveReader::CodecsOf(
    const cricket::SessionDescription& description) {
  std::map<uint8_t, webrtc::VideoCodecType> codecs;
  for (const cricket::ContentInfo& content : description.contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    if (!media || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
    for (const cricket::VideoCodec& codec : media->as_video()->codecs()) {
      const webrtc::VideoCodecType type = webrtc::PayloadStringToCodecType(codec.name);
      // Retransmission, redundancy and correction payloads carry no frames.
      if (type == webrtc::kVideoCodecGeneric || codec.id < 0 || codec.id > 127) continue;
      codecs[static_cast<uint8_t>(codec.id)] = type;
    }
  }
  return codecs;
}

void VideoDumpReceiveReader::OnFrame(const webrtc::TransformableFrameInterface& frame) {
  if (stream_ssrc_) stream_ssrc_->store(frame.GetSsrc(), std::memory_order_relaxed);
  if (!vela::media::VideoDumper::HookSwitchOn()) return;
  auto codec = codecs_.find(frame.GetPayloadType());
  if (codec == codecs_.end()) return;
  // Installed on video receivers only.
  const auto& video = static_cast<const webrtc::TransformableVideoFrameInterface&>(frame);
  const rtc::ArrayView<const uint8_t> data = frame.GetData();
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(data.data(), data.size()));
  image._frameType = video.IsKeyFrame() ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  image._encodedWidth = video.GetMetadata().GetWidth();
  image._encodedHeight = video.GetMetadata().GetHeight();
  image.SetTimestamp(frame.GetTimestamp());
  webrtc::CodecSpecificInfo info;
  info.codecType = codec->second;
  vela::media::VideoDumper* dumper = vela::media::VideoDumper::GetInstance();
  bool awaits_key_frame = false;
  dumper->OnRemoteEncodedFrame(frame.GetSsrc(), image, &info, &awaits_key_frame);
  // A receiver running before its tap came on may be past the stream's only
  // key frame; without another the dump's file would stay empty.
  if (!request_key_frame_ || video.IsKeyFrame() || !awaits_key_frame) return;
  const int64_t now = rtc::TimeMillis();
  const int64_t last = last_request_ms_.load(std::memory_order_relaxed);
  if (last >= 0 && now - last < key_frame_interval_ms_) return;
  last_request_ms_.store(now, std::memory_order_relaxed);
  request_key_frame_();
}

}  // namespace zuv::base

/*
 * Lets an encoder emit frames that the publisher already encoded. ForwardTap queues encoded frames
 * in OnFrame, and Wrap pairs a decoded frame with its queued form by render time and puts both in
 * one native buffer. ForSender rewraps that buffer with a sender's tally, and the encoder then
 * chooses in Encode between Forward and Reencode. A missing reference or a switch of path is
 * repaired by a keyframe, asked of the source through KeyFrameSource. The functions at the end
 * choose and read codecs in session descriptions.
 */
#include "testing/media_server/forward_frames.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "api/make_ref_counted.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/codecs/interface/common_constants.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace vela::media_server {

namespace {

// The thread that passes keyframe requests to publishers' sources: one for
// the process, kept to its end (requests are rare and short).
rtc::Thread* KeyFrameThread() {
  static rtc::Thread* const thread = [] {
    std::unique_ptr<rtc::Thread> t = rtc::Thread::Create();
    t->SetName("ms_keyframes", nullptr);
    t->Start();
    return t.release();
  }();
  return thread;
}

class ForwardingEncoder : public webrtc::VideoEncoder {
 public:
  ForwardingEncoder(webrtc::SdpVideoFormat format, webrtc::VideoEncoderFactory* base)
      : format_(std::move(format)), codec_(webrtc::PayloadStringToCodecType(format_.name)), base_(base) {
    auto mode = format_.parameters.find("packetization-mode");
    // A format without the parameter counts as mode 0, single NAL unit.
    packetization_ = mode != format_.parameters.end() && mode->second == "1"
                         ? webrtc::H264PacketizationMode::NonInterleaved
                         : webrtc::H264PacketizationMode::SingleNalUnit;
  }

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (!codec) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // Copies are kept because the real encoder may be created much later, in Reencode, and is then
    // set up from them.
    settings_codec_ = *codec;
    settings_ = settings;
    initialized_ = true;
    // The next forwarded frame is a keyframe: a new stream starts with one.
    want_key_ = true;
    return real_ ? real_->InitEncode(&settings_codec_, settings_) : WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return real_ ? real_->RegisterEncodeCompleteCallback(callback) : WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    initialized_ = false;
    return real_ ? real_->Release() : WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    rates_ = parameters;
    if (real_) real_->SetRates(parameters);
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frame_types) override {
    if (!initialized_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const bool key_asked = frame_types && std::any_of(frame_types->begin(), frame_types->end(), [](auto t) {
                             return t == webrtc::VideoFrameType::kVideoFrameKey;
                           });
    const ForwardedFrameBuffer* forwarded = ForwardedFrameBuffer::Of(frame.video_frame_buffer().get());
    // The codec is noted even when the frame is about to be encoded anew, so the tally names what
    // the sender sends in and not what the publisher does.
    if (forwarded && forwarded->paired() && forwarded->tally()) forwarded->tally()->codec = codec_;
    // The publisher's bytes fit only at the configured codec and size: a 1280x720 frame for an
    // encoder set to 640x360 goes to Reencode.
    if (forwarded && forwarded->paired() && forwarded->encoded().codec == codec_ &&
        frame.width() == settings_codec_.width && frame.height() == settings_codec_.height) {
      return Forward(frame, *forwarded, key_asked);
    }
    return Reencode(frame, forwarded, key_asked);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "forwarding";
    // Native buffers reach Encode as they are: a forwarded frame is found
    // there, anything else is converted here.
    info.supports_native_handle = true;
    // The forwarded frames' rate is the publisher's: nothing here may drop
    // or scale them.
    info.has_trusted_rate_controller = true;
    info.scaling_settings = ScalingSettings::kOff;
    info.is_hardware_accelerated = false;
    return info;
  }

 private:
  int32_t Forward(const webrtc::VideoFrame& frame, const ForwardedFrameBuffer& forwarded, bool key_asked) {
    const ForwardedFrameBuffer::Encoded& encoded = forwarded.encoded();
    // A frame missed on the way (dropped while paused or under load, not
    // decoded here) breaks the chain of references until a keyframe.
    if (key_asked || encoded.sequence != last_sequence_ + 1) want_key_ = true;
    // Set for a held frame too, so an encoder that takes over next starts with a keyframe either
    // way.
    forwarding_ = true;
    if (want_key_ && !encoded.key) {
      // A delta frame the receiver cannot decode: the publisher is asked for
      // a keyframe and the frame is held back.
      if (forwarded.keys() && forwarded.keys()->Request() && forwarded.tally()) ++forwarded.tally()->key_requests;
      if (forwarded.tally()) ++forwarded.tally()->held;
      callback_->OnDroppedFrame(webrtc::EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    want_key_ = false;
    last_sequence_ = encoded.sequence;
    webrtc::EncodedImage image;
    // Create copies the bytes: the source buffer is shared with the other senders' frames and is
    // const.
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(encoded.data->data(), encoded.data->size()));
    image.SetTimestamp(frame.timestamp());
    image.capture_time_ms_ = frame.render_time_ms();
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image._encodedWidth = static_cast<uint32_t>(frame.width());
    image._encodedHeight = static_cast<uint32_t>(frame.height());
    image._frameType = encoded.key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.rotation_ = frame.rotation();
    webrtc::CodecSpecificInfo info;
    info.codecType = codec_;
    if (codec_ == webrtc::kVideoCodecVP8) {
      info.codecSpecific.VP8.nonReference = false;
      info.codecSpecific.VP8.temporalIdx = webrtc::kNoTemporalIdx;
      info.codecSpecific.VP8.layerSync = false;
      info.codecSpecific.VP8.keyIdx = webrtc::kNoKeyIdx;
    } else if (codec_ == webrtc::kVideoCodecH264) {
      info.codecSpecific.H264.packetization_mode = packetization_;
      info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
      info.codecSpecific.H264.base_layer_sync = false;
      info.codecSpecific.H264.idr_frame = encoded.key;
    }
    const auto result = callback_->OnEncodedImage(image, &info);
    // The forwarded count is raised only once the callback has accepted the image.
    if (result.error != webrtc::EncodedImageCallback::Result::OK) return WEBRTC_VIDEO_CODEC_ERROR;
    if (forwarded.tally()) ++forwarded.tally()->forwarded;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // Encodes the pixels with the base factory's encoder, created on first need so that a sender
  // that forwards throughout never has one.
  int32_t Reencode(const webrtc::VideoFrame& frame, const ForwardedFrameBuffer* forwarded, bool key_asked) {
    if (!real_) {
      real_ = base_->CreateVideoEncoder(format_);
      if (!real_) return WEBRTC_VIDEO_CODEC_ERROR;
      real_->RegisterEncodeCompleteCallback(callback_);
      const int init = real_->InitEncode(&settings_codec_, settings_);
      if (init != WEBRTC_VIDEO_CODEC_OK) {
        // Dropping the encoder lets the next frame try the creation again.
        real_ = nullptr;
        return init;
      }
      // Rates set before the encoder existed are handed over now; without any, it runs on the
      // InitEncode settings.
      if (rates_) real_->SetRates(*rates_);
    }
    // The receiver decoded forwarded frames until now: this encoder's
    // stream starts anew with a keyframe.
    const bool switched = forwarding_;
    forwarding_ = false;
    // The way back to forwarding needs a publisher keyframe too: if frame 10 was forwarded, one
    // unpaired frame was encoded here and 11 follows, the sequence looks unbroken, yet 11 refers
    // to 10 and not to what the receiver decoded last.
    want_key_ = true;
    std::vector<webrtc::VideoFrameType> types = {key_asked || switched ? webrtc::VideoFrameType::kVideoFrameKey
                                                                       : webrtc::VideoFrameType::kVideoFrameDelta};
    webrtc::VideoFrame plain = frame;
    if (frame.video_frame_buffer()->type() == webrtc::VideoFrameBuffer::Type::kNative) {
      plain.set_video_frame_buffer(frame.video_frame_buffer()->ToI420());
    }
    const int32_t result = real_->Encode(plain, &types);
    if (result == WEBRTC_VIDEO_CODEC_OK && forwarded && forwarded->tally()) ++forwarded->tally()->reencoded;
    return result;
  }

  const webrtc::SdpVideoFormat format_;
  const webrtc::VideoCodecType codec_;
  webrtc::VideoEncoderFactory* const base_;
  webrtc::H264PacketizationMode packetization_;
  // Encoder queue.
  webrtc::VideoCodec settings_codec_{};
  Settings settings_{webrtc::VideoEncoder::Capabilities(false), 1, 1200};
  absl::optional<RateControlParameters> rates_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::unique_ptr<webrtc::VideoEncoder> real_;  // made on the first frame it must encode
  bool initialized_ = false;
  bool want_key_ = true;
  // True while the latest frame took the Forward path, held or sent.
  bool forwarding_ = false;
  uint64_t last_sequence_ = 0;  // of the last frame forwarded
};

class ForwardingEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  explicit ForwardingEncoderFactory(std::unique_ptr<webrtc::VideoEncoderFactory> base) : base_(std::move(base)) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return base_->GetSupportedFormats(); }
  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalability_mode) const override {
    return base_->QueryCodecSupport(format, scalability_mode);
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    // The encoder keeps a bare pointer to the base factory, so this factory must outlive the
    // encoders it creates.
    return std::make_unique<ForwardingEncoder>(format, base_.get());
  }

 private:
  const std::unique_ptr<webrtc::VideoEncoderFactory> base_;
};

}  // namespace

void ForwardSum::Add(const ForwardTally& tally) {
  forwarded += tally.forwarded;
  reencoded += tally.reencoded;
  const auto codec = static_cast<webrtc::VideoCodecType>(tally.codec.load());
  // Generic is the tally's starting value: the sender has had no paired frame, so there is no
  // codec to name.
  if (codec != webrtc::kVideoCodecGeneric) codecs.insert(webrtc::CodecTypeToPayloadString(codec));
}

KeyFrameSource::KeyFrameSource(rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source, int min_interval_ms)
    : source_(std::move(source)), min_interval_ms_(min_interval_ms) {}

bool KeyFrameSource::Request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!source_) return false;
    const int64_t now = rtc::TimeMillis();
    // With an interval of 200, a request passed at 1000 ms makes one at 1150 return false and one
    // at 1200 go through. A refused request is dropped, not queued.
    if (last_ms_ >= 0 && now - last_ms_ < min_interval_ms_) return false;
    last_ms_ = now;
  }
  // The task holds a weak pointer, so a waiting request does not keep this object alive;
  // weak_from_this works only when a shared_ptr owns it.
  KeyFrameThread()->PostTask([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->source_) self->source_->GenerateKeyFrame();
  });
  return true;
}

void KeyFrameSource::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = nullptr;
}

ForwardedFrameBuffer::ForwardedFrameBuffer(rtc::scoped_refptr<webrtc::VideoFrameBuffer> decoded,
                                           Encoded encoded,
                                           std::shared_ptr<KeyFrameSource> keys,
                                           std::shared_ptr<ForwardTally> tally)
    : decoded_(std::move(decoded)), encoded_(std::move(encoded)), keys_(std::move(keys)), tally_(std::move(tally)) {}

rtc::scoped_refptr<ForwardedFrameBuffer> ForwardedFrameBuffer::Create(
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> decoded, Encoded encoded, std::shared_ptr<KeyFrameSource> keys) {
  return rtc::make_ref_counted<ForwardedFrameBuffer>(std::move(decoded), std::move(encoded), std::move(keys), nullptr);
}

const ForwardedFrameBuffer* ForwardedFrameBuffer::Of(const webrtc::VideoFrameBuffer* buffer) {
  // Other native buffers exist, so the type check only spares the cast for ordinary ones and the
  // cast decides.
  if (!buffer || buffer->type() != Type::kNative) return nullptr;
  return dynamic_cast<const ForwardedFrameBuffer*>(buffer);
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> ForwardedFrameBuffer::ForSender(
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::shared_ptr<ForwardTally> tally) {
  if (!buffer) return buffer;
  const ForwardedFrameBuffer* forwarded = Of(buffer.get());
  // An empty Encoded has null data, so paired() is false and the encoder goes to Reencode, where
  // the tally counts the frame.
  if (!forwarded) return rtc::make_ref_counted<ForwardedFrameBuffer>(buffer, Encoded(), nullptr, std::move(tally));
  // Builds on the inner decoded buffer instead of nesting wrappers; the encoded bytes are shared
  // by reference, and an earlier tally is replaced.
  return rtc::make_ref_counted<ForwardedFrameBuffer>(forwarded->decoded_, forwarded->encoded_, forwarded->keys_,
                                                     std::move(tally));
}

ForwardTap::~ForwardTap() {
  std::unique_lock<std::mutex> lock(mutex_);
  // StopLocked may drop and retake the mutex but returns with it held, so the lock object can
  // release it as usual.
  StopLocked();
}

bool ForwardTap::Start(webrtc::VideoTrackInterface* track) {
  if (!track) return false;
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source(track->GetSource());
  if (!source || !source->SupportsEncodedOutput()) return false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (track_ == track) return true;
    StopLocked();
    track_ = track;
    source_ = source;
    // A fresh KeyFrameSource serves the new track; buffers still on their way keep the old one,
    // which StopLocked detached, so their requests go nowhere.
    keys_ = std::make_shared<KeyFrameSource>(source, kKeyFrameIntervalMs);
  }
  // Outside the lock: the source delivers frames holding a lock of its own,
  // which its sink calls also take.
  source->AddEncodedSink(this);
  return true;
}

void ForwardTap::Stop(webrtc::VideoTrackInterface* track) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A late Stop for a track that was already replaced leaves the current one tapped.
  if (!track || track_ != track) return;
  StopLocked();
}

void ForwardTap::StopLocked() {
  // The members are emptied before the mutex is released below, so another thread that gets in
  // sees a stopped tap.
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source = std::move(source_);
  std::shared_ptr<KeyFrameSource> keys = std::move(keys_);
  track_ = nullptr;
  pending_.clear();
  changed_.notify_all();
  if (keys) keys->Detach();
  if (!source) return;
  // The sink calls take this lock: it is released while the source lets go.
  mutex_.unlock();
  source->RemoveEncodedSink(this);
  // The caller's unique_lock still counts itself the owner, so the mutex must be held again on
  // return.
  mutex_.lock();
}

void ForwardTap::OnFrame(const webrtc::RecordableEncodedFrame& frame) {
  Pending p;
  p.render_ms = frame.render_time().ms();
  p.encoded.data = frame.encoded_buffer();
  p.encoded.codec = frame.codec();
  p.encoded.key = frame.is_key_frame();
  if (!p.encoded.data) return;
  ++tapped_;
  std::lock_guard<std::mutex> lock(mutex_);
  codec_ = frame.codec();
  tap_thread_ = std::this_thread::get_id();
  // The numbering runs over tapped frames, including ones later discarded or never paired, so
  // encoders see a loss as a gap.
  p.encoded.sequence = ++sequence_;
  pending_.push_back(std::move(p));
  while (pending_.size() > kMaxPending) pending_.pop_front();
  changed_.notify_all();
}

webrtc::VideoFrame ForwardTap::Wrap(const webrtc::VideoFrame& decoded) {
  if (!decoded.video_frame_buffer()) return decoded;
  const int64_t render_ms = decoded.render_time_ms();
  std::unique_lock<std::mutex> lock(mutex_);
  // The receive stream hands a frame's encoded form on after decoding it,
  // and the decoded frame comes here from another queue: either may be
  // first. A decoded frame newer than every tapped one waits a little for
  // its encoded form (the decoding queue never waits for this one).
  if (tapped_ > 0 && tap_thread_ != std::this_thread::get_id()) {
    changed_.wait_for(lock, std::chrono::milliseconds(kPairWaitMs), [&] {
      return !source_ || (!pending_.empty() && pending_.back().render_ms >= render_ms);
    });
  }
  // Frames are decoded in the order they were tapped; one that did not
  // decode leaves its encoded form behind.
  while (!pending_.empty() && pending_.front().render_ms < render_ms) pending_.pop_front();
  // With 100, 133 and 166 pending, a decoded 133 drops 100 and takes 133; a decoded 150 drops 100
  // and 133 and goes on unpaired, leaving 166 for its own frame.
  if (pending_.empty() || pending_.front().render_ms != render_ms) return decoded;
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  ++paired_;
  webrtc::VideoFrame out = decoded;
  out.set_video_frame_buffer(ForwardedFrameBuffer::Create(decoded.video_frame_buffer(), std::move(p.encoded), keys_));
  return out;
}

std::string ForwardTap::codec() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return codec_ == webrtc::kVideoCodecGeneric ? std::string() : std::string(webrtc::CodecTypeToPayloadString(codec_));
}

std::unique_ptr<webrtc::VideoEncoderFactory> CreateForwardingEncoderFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> base) {
  return std::make_unique<ForwardingEncoderFactory>(std::move(base));
}

void PreferVideoCodec(cricket::SessionDescription* offer, const std::string& codec) {
  if (!offer || codec.empty()) return;
  for (cricket::ContentInfo& content : offer->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
    cricket::VideoContentDescription* video = media->as_video();
    std::vector<cricket::VideoCodec> codecs = video->codecs();
    // The partition is stable: VP8, rtx, H264, rtx with H264 preferred becomes H264, VP8, rtx,
    // rtx. Matching ignores case.
    std::stable_partition(codecs.begin(), codecs.end(),
                          [&codec](const cricket::VideoCodec& c) { return absl::EqualsIgnoreCase(c.name, codec); });
    video->set_codecs(codecs);
  }
}

std::vector<std::string> VideoCodecsOf(const cricket::SessionDescription* description) {
  std::vector<std::string> names;
  if (!description) return names;
  for (const cricket::ContentInfo& content : description->contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    if (content.rejected || !media || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
    for (const cricket::VideoCodec& c : media->as_video()->codecs()) {
      // Retransmission, RED and FEC are no codec of the frames.
      const webrtc::VideoCodecType type = webrtc::PayloadStringToCodecType(c.name);
      if (type == webrtc::kVideoCodecGeneric) continue;
      std::string name = webrtc::CodecTypeToPayloadString(type);
      // H264 is often offered several times with different profiles; it is listed once, where it
      // first appears.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    // Stops at the first usable video section, even if it gave no names.
    break;
  }
  return names;
}

std::string ServerVideoCodecFor(const cricket::SessionDescription* offer) {
  const std::vector<std::string> offered = VideoCodecsOf(offer);
  for (const char* codec : kServerVideoCodecs) {
    // The outer loop walks the server's list, so an offer of VP8, H264 gives H264. Both sides use
    // the payload names of CodecTypeToPayloadString, so an exact comparison is enough.
    if (std::find(offered.begin(), offered.end(), codec) != offered.end()) return codec;
  }
  return {};
}

std::string AnsweredVideoCodec(const cricket::SessionDescription* answer) {
  const std::vector<std::string> names = VideoCodecsOf(answer);
  return names.empty() ? std::string() : names.front();
}

}  // namespace vela::media_server

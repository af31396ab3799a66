/*
 * Measures received-video decoding by standing between the engine and a real decoder. The wrapper
 * times Configure, hands Decode on and takes the inner decoder's callback itself, feeding the
 * stats sources before it passes the frame along. Route ties these steps together: frames teach it
 * the SSRC, while Configure and the decoder's own events, which carry none, reuse the last one or
 * wait in a bounded queue. The route, the queue and the per-frame state sit under lock_, which is
 * released before a source, the next callback or the inner Decode runs.
 */
#include "media_engine/stats/stats_video_decoder_factory.h"

#include <algorithm>
#include <utility>

#include "api/video/video_content_type.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

namespace {

// The profiles a format names (H.264's profile-level-id, VP9's profile-id).
std::string ProfilesOf(const webrtc::SdpVideoFormat& format) {
  // With both keys present profile-level-id wins, being tried first; with neither the result is
  // empty.
  for (const char* key : {"profile-level-id", "profile-id"}) {
    auto it = format.parameters.find(key);
    if (it != format.parameters.end()) return it->second;
  }
  return "";
}

}  // namespace

int32_t EngineCodecType(webrtc::VideoCodecType type) {
  switch (type) {
    case webrtc::kVideoCodecVP8:
      return 1;
    case webrtc::kVideoCodecVP9:
      return 2;
    case webrtc::kVideoCodecH264:
      return 3;
    case webrtc::kVideoCodecH265:
      return 4;
    case webrtc::kVideoCodecAV1:
      return 5;
    default:
      return 0;
  }
}

StatsVideoDecoder::StatsVideoDecoder(std::unique_ptr<webrtc::VideoDecoder> inner,
                                     const webrtc::SdpVideoFormat& format, VideoRecvStatsRouter* router,
                                     std::shared_ptr<VideoRecvStatsRouter> bound)
    : inner_(std::move(inner)),
      format_(format),
      router_(router),
      bound_(std::move(bound)),
      extension_(dynamic_cast<VideoDecoderExtension*>(inner_.get())) {
  if (extension_) extension_->SetDecoderEvents(this);
}

StatsVideoDecoder::~StatsVideoDecoder() {
  // Detaches while inner_ still exists: members go after this body, so a report made during the
  // inner decoder's destruction can't reach a half-destroyed wrapper.
  if (extension_) extension_->SetDecoderEvents(nullptr);
}

// Callers hold lock_, as this reads codec_ and the size without locking. It asks the decoder anew
// each time, so the hw flag and name follow a decoder that changes them while running.
DecoderErrorItem StatsVideoDecoder::Item(int32_t method, int32_t code) const {
  const DecoderInfo info = inner_->GetDecoderInfo();
  DecoderErrorItem item;
  item.hw = info.is_hardware_accelerated;
  item.method = method;
  item.code = code;
  item.codec = codec_;
  item.codecName = info.implementation_name;
  item.width = width_;
  item.height = height_;
  item.profiles = ProfilesOf(format_);
  return item;
}

bool StatsVideoDecoder::Configure(const Settings& settings) {
  const int64_t start = rtc::TimeMillis();
  const bool ok = inner_->Configure(settings);
  const int32_t elapsed = static_cast<int32_t>(rtc::TimeMillis() - start);
  Held init{0, {}, elapsed, 0};
  {
    std::lock_guard<std::mutex> lock(lock_);
    codec_ = EngineCodecType(settings.codec_type());
    // Clamped before the cast, or a width of -1 would become 4294967295.
    width_ = static_cast<uint32_t>(std::max(0, settings.max_render_resolution().Width()));
    height_ = static_cast<uint32_t>(std::max(0, settings.max_render_resolution().Height()));
    init.item = Item(2, ok ? 0 : WEBRTC_VIDEO_CODEC_ERROR);
  }
  // Before the first frame no SSRC is known, so the cost waits in held_; a later Configure reports
  // at once if the stream is still routed. A failed Configure is reported too, with the error code
  // in its item.
  std::shared_ptr<VideoRecvStreamStatsSource> stream = Route(0).stream;
  if (stream) {
    Deliver(stream, init);
  } else {
    Hold(std::move(init));
  }
  return ok;
}

VideoRecvStatsRouter::Sources StatsVideoDecoder::Route(uint32_t ssrc) {
  std::vector<Held> held;
  VideoRecvStatsRouter::Sources sources;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (ssrc == 0) ssrc = ssrc_;
    if (ssrc == 0) return {};
    // Read before Find: if the router changes in between, the older number is stored and the next
    // call looks up again instead of keeping a stale route.
    const uint64_t generation = router_->generation();
    if (ssrc != ssrc_ || generation != generation_) {
      ssrc_ = ssrc;
      generation_ = generation;
      const VideoRecvStatsRouter::Sources found = router_->Find(ssrc);
      route_stream_ = found.stream;
      route_quality_ = found.quality;
    }
    // The shared pointers keep both sources alive for the caller once the lock is released; an
    // expired one comes out null.
    sources = VideoRecvStatsRouter::Sources{route_stream_.lock(), route_quality_.lock()};
    // Swapped out under the lock, so each held event is delivered by one caller even when Decode
    // and Decoded run on different threads. Without a stream they stay queued, even if a quality
    // source was found.
    if (sources.stream) held.swap(held_);
  }
  for (const Held& h : held) Deliver(sources.stream, h);
  return sources;
}

void StatsVideoDecoder::Hold(Held held) {
  std::lock_guard<std::mutex> lock(lock_);
  // At the cap the oldest goes: after 70 events with no stream, the first 6 are gone and the last
  // 64 remain.
  if (held_.size() >= kMaxHeldEvents) held_.erase(held_.begin());
  held_.push_back(std::move(held));
}

// Needs a non-null stream. The kind decides what a and b mean: elapsed milliseconds in a for 0,
// nothing for 1, error and minor code otherwise, where item is ignored.
void StatsVideoDecoder::Deliver(const std::shared_ptr<VideoRecvStreamStatsSource>& stream, const Held& held) {
  switch (held.kind) {
    case 0:
      stream->OnDecodeTimeCost(held.item, held.a);
      break;
    case 1:
      stream->OnDecodeError(held.item);
      break;
    default:
      stream->OnDecodeFailure(held.a, held.b);
      break;
  }
}

int32_t StatsVideoDecoder::Decode(const webrtc::EncodedImage& input_image, bool missing_frames,
                                  int64_t render_time_ms) {
  if (bound_) VideoRecvStatsRouter::BindCurrentThread(bound_);
  const uint32_t ssrc = input_image.PacketInfos().empty() ? 0 : input_image.PacketInfos().begin()->ssrc();
  const VideoRecvStatsRouter::Sources sources = Route(ssrc);
  if (sources.stream) sources.stream->OnCompleteFrame(input_image._frameType == webrtc::VideoFrameType::kVideoFrameKey);
  {
    std::lock_guard<std::mutex> lock(lock_);
    content_type_ = static_cast<uint8_t>(input_image.content_type_);
    // A frame without a full size keeps the last one known, at first the maximum given to
    // Configure.
    if (input_image._encodedWidth > 0 && input_image._encodedHeight > 0) {
      width_ = input_image._encodedWidth;
      height_ = input_image._encodedHeight;
    }
    decode_start_us_ = rtc::TimeMicros();
  }
  // Called without lock_: a decoder that calls Decoded or reports an event from inside this call
  // takes the lock on the same thread, and std::mutex is not recursive.
  const int32_t result = inner_->Decode(input_image, missing_frames, render_time_ms);
  const int32_t code = result < 0 ? result : 0;
  Held error{1, {}, 0, 0};
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    error.item = Item(1, code);
    // A change of result only: a decoder failing every frame reports once.
    report = code != last_code_ && (code != 0 || error.item.hw);
    // Stored even when nothing is reported, so a success between two equal errors makes the second
    // count again. The initial 1 matches no code, as codes are at most 0. Hardware results 0, -1,
    // -1, 0 report 0, -1, 0; the same from software report just -1.
    last_code_ = code;
  }
  if (report) {
    if (sources.stream) {
      Deliver(sources.stream, error);
      if (!error.item.hw) sources.stream->OnDecodeFailure(code, 0);
    } else {
      Hold(error);
      if (!error.item.hw) Hold(Held{2, {}, code, 0});
    }
  }
  return result;
}

int32_t StatsVideoDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) {
  callback_ = callback;
  return inner_->RegisterDecodeCompleteCallback(callback ? this : nullptr);
}

int32_t StatsVideoDecoder::Release() { return inner_->Release(); }

webrtc::VideoDecoder::DecoderInfo StatsVideoDecoder::GetDecoderInfo() const { return inner_->GetDecoderInfo(); }

const char* StatsVideoDecoder::ImplementationName() const { return inner_->ImplementationName(); }

int32_t StatsVideoDecoder::Decoded(webrtc::VideoFrame& frame) {
  Decoded(frame, absl::nullopt, absl::nullopt);
  return 0;
}

int32_t StatsVideoDecoder::Decoded(webrtc::VideoFrame& frame, int64_t decode_time_ms) {
  // A negative time counts as unknown, so the main overload measures it instead.
  Decoded(frame, decode_time_ms >= 0 ? absl::optional<int32_t>(static_cast<int32_t>(decode_time_ms)) : absl::nullopt,
          absl::nullopt);
  return 0;
}

void StatsVideoDecoder::Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t> decode_time_ms,
                                absl::optional<uint8_t> qp) {
  const uint32_t ssrc = frame.packet_infos().empty() ? 0 : frame.packet_infos().begin()->ssrc();
  const VideoRecvStatsRouter::Sources sources = Route(ssrc);
  if (sources.stream || sources.quality) {
    int32_t codec;
    int32_t decode_ms;
    bool switched;
    uint8_t content_type;
    {
      std::lock_guard<std::mutex> lock(lock_);
      codec = codec_;
      // Without the decoder's own figure the time runs from the latest Decode call, rounded to the
      // nearest millisecond: 1499 us gives 1, 1500 us gives 2.
      decode_ms = decode_time_ms ? *decode_time_ms
                                 : static_cast<int32_t>((rtc::TimeMicros() - decode_start_us_ + 500) / 1000);
      content_type = content_type_;
      const bool screen = (content_type & 1) != 0;
      // Compares with the previous frame; screen_ starts false, so a stream that opens with
      // non-screen content sends no content type.
      switched = screen != screen_;
      screen_ = screen;
    }
    const std::optional<uint8_t> frame_qp = qp ? std::optional<uint8_t>(*qp) : std::nullopt;
    if (sources.stream) {
      sources.stream->OnDecodeTime(decode_ms);
      sources.stream->OnDecodedFrame(frame_qp, frame.width(), frame.height());
    }
    if (sources.quality) {
      if (switched) sources.quality->SetContentType(content_type);
      sources.quality->OnDecodedFrame(frame_qp, frame.width(), frame.height(), rtc::TimeMillis(), codec);
    }
  }
  // Runs with or without sources, and gets the decoder's own time and QP, not the measured time.
  if (callback_) callback_->Decoded(frame, decode_time_ms, qp);
}

void StatsVideoDecoder::OnDecodeTimeCost(const DecoderErrorItem& item, int32_t elapsed_ms) {
  // The event names no stream, so it goes to the last SSRC seen. Route hands over older held
  // events first, which keeps their order.
  if (std::shared_ptr<VideoRecvStreamStatsSource> stream = Route(0).stream) {
    stream->OnDecodeTimeCost(item, elapsed_ms);
  } else {
    Hold(Held{0, item, elapsed_ms, 0});
  }
}

void StatsVideoDecoder::OnDecodeError(const DecoderErrorItem& item) {
  if (std::shared_ptr<VideoRecvStreamStatsSource> stream = Route(0).stream) {
    stream->OnDecodeError(item);
  } else {
    Hold(Held{1, item, 0, 0});
  }
}

void StatsVideoDecoder::OnDecodeFailure(int32_t error_code, int32_t minor_code) {
  if (std::shared_ptr<VideoRecvStreamStatsSource> stream = Route(0).stream) {
    stream->OnDecodeFailure(error_code, minor_code);
  } else {
    Hold(Held{2, {}, error_code, minor_code});
  }
}

// Takes no ownership: the router must outlive the factory and its decoders. With bound_ empty, the
// decoders bind no thread.
StatsVideoDecoderFactory::StatsVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                                                   VideoRecvStatsRouter* router)
    : inner_(std::move(inner)), router_(router) {}

// router_ is declared before bound_, so router.get() runs before the pointer is moved from; with
// the declarations swapped router_ would be null.
StatsVideoDecoderFactory::StatsVideoDecoderFactory(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                                                   std::shared_ptr<VideoRecvStatsRouter> router)
    : inner_(std::move(inner)), router_(router.get()), bound_(std::move(router)) {}

std::vector<webrtc::SdpVideoFormat> StatsVideoDecoderFactory::GetSupportedFormats() const {
  return inner_->GetSupportedFormats();
}

webrtc::VideoDecoderFactory::CodecSupport StatsVideoDecoderFactory::QueryCodecSupport(
    const webrtc::SdpVideoFormat& format, bool reference_scaling) const {
  return inner_->QueryCodecSupport(format, reference_scaling);
}

std::unique_ptr<webrtc::VideoDecoder> StatsVideoDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  std::unique_ptr<webrtc::VideoDecoder> decoder = inner_->CreateVideoDecoder(format);
  if (!decoder) return nullptr;
  // Each decoder shares bound_, so an owned router lives on with the last decoder, even past the
  // factory.
  return std::make_unique<StatsVideoDecoder>(std::move(decoder), format, router_, bound_);
}

std::unique_ptr<webrtc::VideoDecoderFactory> WithDecoderStats(std::unique_ptr<webrtc::VideoDecoderFactory> inner,
                                                              std::shared_ptr<VideoRecvStatsRouter> router) {
  if (!inner) return nullptr;
  if (router) return std::make_unique<StatsVideoDecoderFactory>(std::move(inner), std::move(router));
  return std::make_unique<StatsVideoDecoderFactory>(std::move(inner));
}

}  // namespace vela::media

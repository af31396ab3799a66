#include "src/private/video_sink_proxy.h"

#include <atomic>
#include <limits>
#include <thread>
#include <utility>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "libyuv/convert_from.h"
#include "libyuv/video_common.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/video_frame.h"
#include "sdk/base/streams/stream.h"

namespace vela::rtc::priv {

namespace {

// Tells the calling thread from every other live thread, without a library
// call in every delivery.
uintptr_t ThisThread() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

// A holder's count; the holder deletes itself at the last Release.
class CountedHolder : public FrameDataHolder {
 public:
  void AddRef() final { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() final {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  ~CountedHolder() override = default;

 private:
  std::atomic<int> count_{1};
};

// Keeps a decoded buffer (or the SDK record's hold on it) alive.
class DecodedBufferHolder final : public CountedHolder {
 public:
  DecodedBufferHolder(::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::shared_ptr<const void> keep)
      : buffer_(std::move(buffer)), keep_(std::move(keep)) {}

 private:
  ~DecodedBufferHolder() override = default;
  ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
  std::shared_ptr<const void> keep_;
};

// Owns the bytes of a converted frame.
class ByteBufferHolder final : public CountedHolder {
 public:
  explicit ByteBufferHolder(size_t size) : bytes_(new uint8_t[size]) {}
  uint8_t* bytes() { return bytes_.get(); }

 private:
  ~ByteBufferHolder() override = default;
  std::unique_ptr<uint8_t[]> bytes_;  // not value-initialised: every byte is written
};

bool IsSide(int64_t value) { return value > 0 && value <= std::numeric_limits<int32_t>::max(); }

// The FOURCC of the packed codes, as libyuv names them.
uint32_t PackedFourcc(int32_t format) {
  switch (format) {
    case kPrivatePixelBGRA: return libyuv::FOURCC_BGRA;
    case kPrivatePixelARGB: return libyuv::FOURCC_ARGB;
    case kPrivatePixelRGBA: return libyuv::FOURCC_RGBA;
    case kPrivatePixelABGR: return libyuv::FOURCC_ABGR;
    default: return 0;
  }
}

struct I420Planes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int stride_y, stride_u, stride_v;
};

void Hand(VideoSink* sink, PrivateVideoFrame* out, FrameDataHolder* holder) {
  out->holder = holder;
  sink->OnFrame(out);
  holder->Release();
}

// The planes described in place; the holder keeps them.
void DeliverI420(VideoSink* sink, PrivateVideoFrame* out, const I420Planes& p, FrameDataHolder* holder) {
  out->format = kPrivatePixelI420;
  out->plane_count = 3;
  out->data = const_cast<uint8_t*>(p.y);
  out->plane_offset[0] = 0;
  out->plane_offset[1] = p.u - p.y;
  out->plane_offset[2] = p.v - p.y;
  out->plane_stride[0] = p.stride_y;
  out->plane_stride[1] = p.stride_u;
  out->plane_stride[2] = p.stride_v;
  Hand(sink, out, holder);
}

void DeliverConverted(VideoSink* sink, PrivateVideoFrame* out, int32_t format, const I420Planes& p) {
  const int w = out->width;
  const int h = out->height;
  const size_t size = ConvertedFrameSize(format, w, h);
  if (size == 0) return;
  auto* holder = new ByteBufferHolder(size);
  uint8_t* dst = holder->bytes();
  int result = -1;
  if (format == kPrivatePixelNV12 || format == kPrivatePixelNV21) {
    // libyuv writes interleaved UV: two bytes per chroma sample.
    const int uv_stride = 2 * ((w + 1) / 2);
    uint8_t* uv = dst + static_cast<size_t>(w) * h;
    result = format == kPrivatePixelNV12
                 ? libyuv::I420ToNV12(p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v, dst, w, uv, uv_stride, w, h)
                 : libyuv::I420ToNV21(p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v, dst, w, uv, uv_stride, w, h);
    out->plane_count = 2;
    out->plane_offset[1] = static_cast<int64_t>(w) * h;
    out->plane_stride[0] = w;
    out->plane_stride[1] = uv_stride;
  } else {
    result = libyuv::ConvertFromI420(p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v, dst, 0, w, h,
                                     PackedFourcc(format));
    out->plane_count = 1;
    out->plane_stride[0] = w * 4;
  }
  if (result != 0) {
    holder->Release();
    return;
  }
  out->format = format;
  out->data = dst;
  out->plane_offset[0] = 0;
  Hand(sink, out, holder);
}

}  // namespace

size_t ConvertedFrameSize(int32_t format, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  switch (format) {
    case kPrivatePixelNV12:
    case kPrivatePixelNV21:
      return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    case kPrivatePixelBGRA:
    case kPrivatePixelARGB:
    case kPrivatePixelRGBA:
    case kPrivatePixelABGR:
      return w * h * 4;
    default:
      return 0;
  }
}

void VideoSinkProxy::DeliverFrame(VideoSink* sink, const zuv::base::VideoFrame& in) {
  if (sink == nullptr || !IsSide(in.width) || !IsSide(in.height)) return;
  ::rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = zuv::base::HeldFrameBuffer(in);
  const bool native = in.format == zuv::base::VideoFrame::kFormatNative;
  if (native ? !buffer : (in.format != zuv::base::VideoFrame::kFormatI420 || in.data == nullptr)) return;
  const int32_t preferred = sink->GetVideoFormatPreference();

  PrivateVideoFrame out{};
  out.width = static_cast<int32_t>(in.width);
  out.height = static_cast<int32_t>(in.height);
  out.rotation = in.rotation;
  out.extra_value = in.extra_value;
  out.extra_flag = in.extra_flag;
  out.timestamp_us = in.timestamp;

  if (native) {
    // Native buffers reach every sink as I420, whatever it prefers.
    ::rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = buffer->ToI420();
    if (!i420) return;
    out.width = i420->width();
    out.height = i420->height();
    const I420Planes planes{i420->DataY(), i420->DataU(), i420->DataV(), i420->StrideY(), i420->StrideU(),
                            i420->StrideV()};
    DeliverI420(sink, &out, planes, new DecodedBufferHolder(i420, nullptr));
    return;
  }
  const I420Planes planes{in.data + in.y_offset,
                          in.data + in.u_offset,
                          in.data + in.v_offset,
                          static_cast<int>(in.y_stride),
                          static_cast<int>(in.u_stride),
                          static_cast<int>(in.v_stride)};
  if (preferred == kPrivatePixelI420) {
    DeliverI420(sink, &out, planes, new DecodedBufferHolder(buffer, in.holder));
    return;
  }
  DeliverConverted(sink, &out, preferred, planes);
}

struct VideoSinkProxy::Gate {
  std::atomic<VideoSink*> sink{nullptr};  // null once the proxy goes
  // The thread inside the sink's OnFrame, 0 for none; written only by it.
  std::atomic<uintptr_t> delivering{0};

  void Deliver(const zuv::base::VideoFrame& frame) {
    VideoSink* target = sink.load(std::memory_order_acquire);
    if (target == nullptr) return;
    delivering.store(ThisThread(), std::memory_order_relaxed);
    DeliverFrame(target, frame);
    delivering.store(0, std::memory_order_relaxed);
  }
};

VideoSinkProxy::VideoSinkProxy(std::weak_ptr<zuv::base::Stream> stream, VideoSink* sink)
    : stream_(std::move(stream)),
      sink_(sink),
      gate_(std::make_shared<Gate>()),
      frame_sink_(std::make_unique<zuv::base::FrameCallbackSink>()) {
  gate_->sink.store(sink, std::memory_order_release);
  frame_sink_->SetCallback([gate = gate_](const zuv::base::VideoFrame& frame) { gate->Deliver(frame); });
}

VideoSinkProxy::~VideoSinkProxy() {
  gate_->sink.store(nullptr, std::memory_order_release);
  if (gate_->delivering.load(std::memory_order_relaxed) == ThisThread()) {
    // Inside the sink's own OnFrame: the callback sink's lock is held around
    // this delivery, and both the stream's removal (which stops the sink)
    // and the callback sink's destructor take it. Another thread does both
    // once the delivery returned; the closed gate keeps frames out already.
    std::thread([stream = std::move(stream_), frame_sink = std::move(frame_sink_)]() mutable {
      if (auto s = stream.lock()) s->RemoveVideoSink(frame_sink.get());
      frame_sink.reset();
    }).detach();
    return;
  }
  if (auto stream = stream_.lock()) stream->RemoveVideoSink(frame_sink_.get());
  frame_sink_.reset();
}

}  // namespace vela::rtc::priv

#include "src/video/video_sink_ex.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "libyuv/planar_functions.h"
#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

namespace {

bool FitsOffset(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

// The fields every record carries.
struct Head {
  int64_t timestamp;
  int32_t width, height, rotation;
  bool mirror;
};

// Writes every field of |out|, each once: a record the sink's delivery
// reuses comes back whole whatever the sink changed in it. |y| is null for a
// record without planes.
inline void Fill(const Head& head, const uint8_t* y, int32_t u_offset, int32_t v_offset,
                 int32_t y_stride, int32_t u_stride, int32_t v_stride, RtcEngineVideoFrame* out) {
  out->frameType = RtcEngineVideoFrameRawData;
  out->pixelFormat = RtcEngineVideoPixelFormatI420;
  out->timestamp = head.timestamp;
  out->width = head.width;
  out->height = head.height;
  out->rotation = head.rotation;
  out->mirror = head.mirror;
  out->count = y != nullptr ? 3 : 0;
  out->offset[0] = 0;
  out->offset[1] = u_offset;
  out->offset[2] = v_offset;
  out->stride[0] = y_stride;
  out->stride[1] = u_stride;
  out->stride[2] = v_stride;
  out->data = const_cast<uint8_t*>(y);
  out->dataSize = 0;
  out->textureId = 0;
}

// Size, time and rotation; everything else zero.
inline void FillNoPixels(const Head& head, RtcEngineVideoFrame* out) {
  Fill(head, nullptr, 0, 0, 0, 0, 0, out);
}

// Out of the frame path's way: planes too far apart for 32-bit offsets are
// copied into |scratch| as one block.
[[gnu::noinline]] void CopyPlanes(const Head& head, const uint8_t* y, int y_stride, const uint8_t* u,
                                  int u_stride, const uint8_t* v, int v_stride,
                                  std::vector<uint8_t>* scratch, RtcEngineVideoFrame* out) {
  const int w = head.width, h = head.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  scratch->resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* dy = scratch->data();
  uint8_t* du = dy + static_cast<size_t>(w) * h;
  uint8_t* dv = du + static_cast<size_t>(cw) * ch;
  libyuv::I420Copy(y, y_stride, u, u_stride, v, v_stride, dy, w, du, cw, dv, cw, w, h);
  Fill(head, dy, static_cast<int32_t>(du - dy), static_cast<int32_t>(dv - dy), w, cw, cw, out);
}

// Points |out| at three planes, or at a copy of them when the offsets from Y
// do not fit 32 bits.
inline void FillPlanes(const Head& head, const uint8_t* y, int y_stride, const uint8_t* u,
                       int u_stride, const uint8_t* v, int v_stride, std::vector<uint8_t>* scratch,
                       RtcEngineVideoFrame* out) {
  const int64_t u_offset = u - y, v_offset = v - y;
  if (!FitsOffset(u_offset) || !FitsOffset(v_offset)) {
    CopyPlanes(head, y, y_stride, u, u_stride, v, v_stride, scratch, out);
    return;
  }
  Fill(head, y, static_cast<int32_t>(u_offset), static_cast<int32_t>(v_offset), y_stride, u_stride,
       v_stride, out);
}

// Out of the frame path's way: the log statement would otherwise set up its
// stream in every delivery's frame.
[[gnu::cold, gnu::noinline]] void LogRefusedStrides(int64_t y_stride, int64_t u_stride, int64_t v_stride,
                                                    int64_t width, int64_t height) {
  VELA_LOG(WARNING) << "VideoSinkEx: frame dropped, strides " << y_stride << "/" << u_stride << "/" << v_stride
                    << " below the rows of " << width << "x" << height;
}

// Tells the calling thread from every other live thread.
inline uintptr_t ThisThread() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

// A frame side the record's 32-bit fields hold.
inline bool IsSide(int64_t value) {
  return static_cast<uint64_t>(value - 1) < static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

// A sink record's size (sides checked by the caller), time, rotation and
// the sink's frame flag as the mirror.
inline Head HeadOf(const zuv::base::VideoFrame& in) {
  return {in.timestamp, static_cast<int32_t>(in.width), static_cast<int32_t>(in.height), in.rotation,
          in.frame_flag};
}

// Strides that hold a row of |width| (chroma rows of |chroma_width|) and fit
// the record's 32-bit fields. Strides at least the rows are positive, so one
// test of the high bits finds any beyond 32 bits.
inline bool StridesHold(int64_t width, int64_t chroma_width, int64_t y_stride, int64_t u_stride,
                        int64_t v_stride) {
  return y_stride >= width && u_stride >= chroma_width && v_stride >= chroma_width &&
         ((y_stride | u_stride | v_stride) >> 31) == 0;
}

// I420 planes at |in|'s data plus the offsets, rows the strides apart:
// checked, then described in place (or copied).
inline FrameConversion ConvertI420(const zuv::base::VideoFrame& in, int64_t y_offset, int64_t y_stride,
                                   int64_t u_offset, int64_t u_stride, int64_t v_offset,
                                   int64_t v_stride, RtcEngineVideoFrame* out,
                                   std::vector<uint8_t>* scratch) {
  const int64_t w = in.width, h = in.height;
  if (!IsSide(w) || !IsSide(h)) return FrameConversion::kDropped;
  if (!StridesHold(w, (w + 1) / 2, y_stride, u_stride, v_stride)) {
    LogRefusedStrides(y_stride, u_stride, v_stride, w, h);
    return FrameConversion::kDropped;
  }
  FillPlanes(HeadOf(in), in.data + y_offset, static_cast<int>(y_stride), in.data + u_offset,
             static_cast<int>(u_stride), in.data + v_offset, static_cast<int>(v_stride), scratch, out);
  return FrameConversion::kPicture;
}

// Every record: refused (the strides with a log line), described, copied
// or without pixels.
[[gnu::noinline]] FrameConversion ConvertAnySinkFrame(const zuv::base::VideoFrame& in,
                                                      RtcEngineVideoFrame* out,
                                                      std::vector<uint8_t>* scratch) {
  using zuv::base::VideoFrame;
  if (in.format == VideoFrame::kFormatNative) {
    if (!IsSide(in.width) || !IsSide(in.height)) return FrameConversion::kDropped;
    FillNoPixels(HeadOf(in), out);
    return FrameConversion::kNoPixels;
  }
  if (in.format != VideoFrame::kFormatI420 || in.data == nullptr) return FrameConversion::kDropped;
  if (in.y_stride != 0 || in.u_stride != 0 || in.v_stride != 0)
    return ConvertI420(in, in.y_offset, in.y_stride, in.u_offset, in.u_stride, in.v_offset,
                       in.v_stride, out, scratch);
  // A record that owns packed I420 bytes carries no plane fields.
  if (!IsSide(in.width) || !IsSide(in.height)) return FrameConversion::kDropped;
  const int64_t cw = (in.width + 1) / 2, ch = (in.height + 1) / 2;
  const int64_t u_offset = in.width * in.height;
  return ConvertI420(in, 0, in.width, u_offset, cw, u_offset + cw * ch, cw, out, scratch);
}

// The frame path's conversion, inlined into the sink's delivery. The common
// record, I420 planes in place whose sides, strides and offsets the record's
// fields hold, is described here with no more than its checks; any other
// (or one that fails them) goes out of line to ConvertAnySinkFrame, which
// refuses, copies or converts it with the same result the checks here give.
// Each part is stored once it has passed its checks, so that few values are
// live at a time; a record that fails a later check is written again, whole.
[[gnu::always_inline]] inline FrameConversion ConvertSinkFrameInline(
    const zuv::base::VideoFrame& in, RtcEngineVideoFrame* out, std::vector<uint8_t>* scratch) {
  const int64_t w = in.width, h = in.height;
  if (in.format != zuv::base::VideoFrame::kFormatI420 || in.data == nullptr || !IsSide(w) || !IsSide(h))
    return ConvertAnySinkFrame(in, out, scratch);
  const int64_t y_stride = in.y_stride, u_stride = in.u_stride, v_stride = in.v_stride;
  // A packed record's zero strides fail here too.
  if (!StridesHold(w, (w + 1) / 2, y_stride, u_stride, v_stride))
    return ConvertAnySinkFrame(in, out, scratch);
  out->width = static_cast<int32_t>(w);
  out->height = static_cast<int32_t>(h);
  out->stride[0] = static_cast<int32_t>(y_stride);
  out->stride[1] = static_cast<int32_t>(u_stride);
  out->stride[2] = static_cast<int32_t>(v_stride);
  const int64_t y_offset = in.y_offset;
  const int64_t u_from_y = in.u_offset - y_offset, v_from_y = in.v_offset - y_offset;
  if (!FitsOffset(u_from_y) || !FitsOffset(v_from_y)) return ConvertAnySinkFrame(in, out, scratch);
  out->offset[0] = 0;
  out->offset[1] = static_cast<int32_t>(u_from_y);
  out->offset[2] = static_cast<int32_t>(v_from_y);
  out->data = const_cast<uint8_t*>(in.data + y_offset);
  out->count = 3;
  out->frameType = RtcEngineVideoFrameRawData;
  out->pixelFormat = RtcEngineVideoPixelFormatI420;
  out->timestamp = in.timestamp;
  out->rotation = in.rotation;
  out->mirror = in.frame_flag;
  out->dataSize = 0;
  out->textureId = 0;
  return FrameConversion::kPicture;
}

}  // namespace

FrameConversion ConvertSinkFrame(const zuv::base::VideoFrame& in, RtcEngineVideoFrame* out,
                                 std::vector<uint8_t>* scratch) {
  return ConvertSinkFrameInline(in, out, scratch);
}

FrameConversion ConvertCaptureFrame(const zuv::base::VideoCaptureFrame& in,
                                    RtcEngineVideoFrame* out,
                                    ::rtc::scoped_refptr<webrtc::I420BufferInterface>* keep,
                                    std::vector<uint8_t>* scratch) {
  if (in.type != zuv::base::kCaptureFrameI420) {
    FillNoPixels({in.timestamp_ms, in.width, in.height, in.rotation, false}, out);
    return FrameConversion::kNoPixels;
  }
  if (!in.holder || !in.holder->buffer()) return FrameConversion::kDropped;
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = in.holder->buffer()->ToI420();
  if (!i420) return FrameConversion::kDropped;
  FillPlanes({in.timestamp_ms, i420->width(), i420->height(), in.rotation, false}, i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
             i420->StrideV(), scratch, out);
  *keep = std::move(i420);
  return FrameConversion::kPicture;
}

// Shared by the SDK sink's callback and the adapter, so that the callback
// stays valid after the sink (and its adapter) are gone. Deliveries are
// serialised by the receiver's lock, which also makes the SDK sink's
// destructor wait for one in flight; no lock of its own is needed.
struct VideoSinkEx::Gate {
  std::atomic<RtcEngineVideoStreamSink*> sink{nullptr};  // null once closed
  // The thread inside OnFrame (its thread pointer, 0 for none: read inline,
  // where a thread id costs a library call in every delivery); written
  // only by that thread.
  std::atomic<uintptr_t> delivering{0};
  // Under the receiver's lock. The record is rewritten whole by every
  // delivery: kept here, it costs no construction in the frame path.
  RtcEngineVideoFrame frame;
  std::vector<uint8_t> scratch;

  void Deliver(const zuv::base::VideoFrame& record) {
    RtcEngineVideoStreamSink* target = sink.load(std::memory_order_acquire);
    if (target == nullptr) return;
    if (ConvertSinkFrameInline(record, &frame, &scratch) == FrameConversion::kDropped) return;
    delivering.store(ThisThread(), std::memory_order_relaxed);
    target->OnFrame(frame);
    delivering.store(0, std::memory_order_relaxed);
  }
};

VideoSinkEx::VideoSinkEx(RtcEngineVideoStreamSink* sink)
    : gate_(std::make_shared<Gate>()),
      callback_sink_(std::make_unique<zuv::base::FrameCallbackSink>()) {
  gate_->sink.store(sink, std::memory_order_release);
  callback_sink_->SetCallback(
      [gate = gate_](const zuv::base::VideoFrame& record) { gate->Deliver(record); });
}

VideoSinkEx::~VideoSinkEx() {
  gate_->sink.store(nullptr, std::memory_order_release);
  if (gate_->delivering.load(std::memory_order_relaxed) == ThisThread()) {
    // Inside this sink's own OnFrame: the receiver's lock is held around
    // this very delivery, and the SDK sink's destructor takes it, so another
    // thread ends the SDK sink once the delivery has returned. The closed
    // gate already keeps frames out.
    std::thread([sink = std::move(callback_sink_)]() mutable { sink.reset(); }).detach();
  }
  // Otherwise the SDK sink goes with this object: its destructor waits for a
  // delivery in flight and stops the receiver.
}

RtcEngineVideoStreamSink::RtcEngineVideoStreamSink() : sink_ex_(new VideoSinkEx(this)) {}

RtcEngineVideoStreamSink::~RtcEngineVideoStreamSink() {
  delete sink_ex_;
  sink_ex_ = nullptr;
}

zuv::base::FrameCallbackSink* RtcEngineVideoStreamSink::GetSinkImpl() {
  return sink_ex_ ? sink_ex_->callback_sink() : nullptr;
}

VideoFrameObserverAdapter::~VideoFrameObserverAdapter() { SetTarget(nullptr); }

void VideoFrameObserverAdapter::OnFrame(const zuv::base::VideoCaptureFrame& capture) {
  RtcEngineVideoFrame frame;
  ::rtc::scoped_refptr<webrtc::I420BufferInterface> keep;
  std::vector<uint8_t> scratch;
  if (ConvertCaptureFrame(capture, &frame, &keep, &scratch) == FrameConversion::kDropped) return;
  VideoFrameObserverTarget* target;
  Call call{std::this_thread::get_id(), 0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = target_;
    if (target == nullptr) return;
    call.generation = generation_;
    in_flight_.push_back(call);
  }
  if (target->GetObservedFramePosition() & kObserveCapturedFrames)
    target->OnCaptureVideoFrame(frame);
  std::lock_guard<std::mutex> lock(mutex_);
  in_flight_.erase(std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Call& c) {
    return c.thread == call.thread && c.generation == call.generation;
  }));
  idle_.notify_all();
}

void VideoFrameObserverAdapter::SetTarget(VideoFrameObserverTarget* target) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  target_ = target;
  // Calls that begin from now on see the new target and are not waited for.
  const uint64_t before = ++generation_;
  idle_.wait(lock, [&] {
    return std::all_of(in_flight_.begin(), in_flight_.end(),
                       [&](const Call& c) { return c.thread == self || c.generation >= before; });
  });
}

}  // namespace vela::rtc

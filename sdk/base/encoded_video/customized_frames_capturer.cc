#include "sdk/base/encoded_video/customized_frames_capturer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "media/base/video_common.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/platform_thread_types.h"
#include "rtc_base/time_utils.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace zuv::base {

namespace {

constexpr int64_t kSlowDeliveryMs = 50;
constexpr int32_t kDownScalePixels = 921600;  // 1280 x 720
constexpr int32_t kDownScaleHeight = 1280;
// Encoded-mode frames may come this much early (the step period's jitter).
constexpr int64_t kPacingSlackMs = 4;

bool DimensionValid(int64_t value) {
  return value > 0 && value <= kMaxGeneratorDimension;
}

}  // namespace

// ---- EncodedFrameBuffer ----------------------------------------------------------

rtc::scoped_refptr<EncodedFrameBuffer> EncodedFrameBuffer::Create(EncoderFrameHandle handle) {
  return rtc::scoped_refptr<EncodedFrameBuffer>(new rtc::RefCountedObject<EncodedFrameBuffer>(std::move(handle)));
}

EncodedFrameBuffer::EncodedFrameBuffer(EncoderFrameHandle handle) : handle_(std::move(handle)) {}

EncodedFrameBuffer::~EncodedFrameBuffer() = default;

const EncodedFrameBuffer* EncodedFrameBuffer::From(const webrtc::VideoFrameBuffer* buffer) {
  if (!buffer || buffer->type() != Type::kNative) return nullptr;
  const auto* ours = dynamic_cast<const EncodedFrameBuffer*>(buffer);
  return ours && ours->tag_ == kTag ? ours : nullptr;
}

// ---- CustomizedFramesCapturer ----------------------------------------------------

int32_t CustomizedFramesCapturer::WaitingTimeMs(int32_t fps) {
  if (fps <= 0) return 10;
  return std::max<int32_t>(10, 1000 / (2 * fps));
}

CustomizedFramesCapturer::CustomizedFramesCapturer(std::unique_ptr<FrameGenerator> generator, MvxConfigPtr config)
    : generator_(std::move(generator)), config_(std::move(config)) {
  if (generator_) {
    width_ = generator_->GetWidth();
    height_ = generator_->GetHeight();
    fps_ = generator_->GetFps();
    type_ = generator_->GetType();
  }
}

CustomizedFramesCapturer::CustomizedFramesCapturer(int32_t width,
                                                   int32_t height,
                                                   int32_t fps,
                                                   int32_t bitrate_kbps,
                                                   std::shared_ptr<ExternalVideoEncoder> encoder,
                                                   MvxConfigPtr config)
    : encoder_(std::move(encoder)),
      config_(std::move(config)),
      width_(width),
      height_(height),
      fps_(fps),
      bitrate_kbps_(bitrate_kbps) {}

CustomizedFramesCapturer::~CustomizedFramesCapturer() {
  Stop();
}

void CustomizedFramesCapturer::SetDefaultSupportedFormat() {
  SetSupportedFormats({cricket::VideoFormat(width_, height_, 100000, cricket::FOURCC_I420)});
}

bool CustomizedFramesCapturer::GetPreferredFourccs(std::vector<uint32_t>* fourccs) const {
  if (!fourccs) return false;
  const std::vector<cricket::VideoFormat> formats = GetSupportedFormats();
  if (!formats.empty()) fourccs->push_back(formats.front().fourcc);
  return true;
}

bool CustomizedFramesCapturer::Start(const cricket::VideoFormat& format) {
  if (IsRunning()) {
    VELA_LOG(ERROR) << "Yuv Frame Generator is already running";
    return false;
  }
  // A previous loop that ended by itself leaves its thread to join.
  Stop();
  if (!VideoCapturerBase::Start(format)) {
    VELA_LOG(ERROR) << "Yuv Frame Generator failed to start";
    return false;
  }
  waiting_time_ms_ = WaitingTimeMs(fps_);
  VELA_LOG(INFO) << "CustomizedFramesThread fps=" << fps_ << ", waiting_time_ms=" << waiting_time_ms_;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    quit_ = false;
    has_thread_ = true;
    thread_finished_.store(false);
    thread_ = std::thread([this] { Run(); });
  }
  VELA_LOG(INFO) << "Yuv Frame Generator started";
  return true;
}

void CustomizedFramesCapturer::Run() {
  rtc::SetCurrentThreadName("CustomizedVideoCapturerThread");
  std::unique_lock<std::mutex> lock(thread_mutex_);
  while (!quit_) {
    lock.unlock();
    ReadFrame();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(waiting_time_ms_), [this] { return quit_; });
  }
  thread_finished_.store(true);
}

void CustomizedFramesCapturer::Stop() {
  std::thread thread;
  bool had_thread = false;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    quit_ = true;
    had_thread = has_thread_;
    has_thread_ = false;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  if (had_thread) {
    thread_finished_.store(true);
    VELA_LOG(INFO) << "Yuv Frame Generator stopped";
    VideoCapturerBase::Stop();
  }
}

bool CustomizedFramesCapturer::IsRunning() const {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return has_thread_ && !thread_finished_.load();
}

int32_t CustomizedFramesCapturer::ReadFrame() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return encoder_ ? ReadEncodedFrame() : ReadGeneratorFrame();
}

int32_t CustomizedFramesCapturer::PrepareFrameBuffer(uint32_t size) {
  const int32_t width = generator_->GetWidth();
  const int32_t height = generator_->GetHeight();
  const int32_t stride = generator_->GetStride();
  if (!DimensionValid(width) || !DimensionValid(height) || stride < width || stride > 2 * kMaxGeneratorDimension) {
    VELA_LOG(ERROR) << "Invalid generator frame: width " << width << ", height " << height << ", stride " << stride;
    return kFrameError;
  }
  if (stride != buffer_stride_ || height != buffer_height_ || frame_buffer_.empty()) {
    VELA_LOG(VERBOSE) << "Allocate new memory for frame buffer.";
    const uint64_t chroma_stride = (static_cast<uint64_t>(stride) + 1) / 2;
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(stride)} * height + ((height + 1) / 2) * 2 * chroma_stride;
    frame_buffer_.assign(bytes, 0);
    frame_buffer_size_ = static_cast<uint32_t>(bytes);
    buffer_stride_ = stride;
    buffer_height_ = height;
  }
  if (size > frame_buffer_size_) {
    VELA_LOG(ERROR) << "User provides invalid data size. Expected size: " << frame_buffer_size_
                    << ", user wants: " << size;
    return kFrameError;
  }
  return kFrameDelivered;
}

int32_t CustomizedFramesCapturer::ReadGeneratorFrame() {
  if (!generator_) return kFrameNone;
  const uint32_t size = generator_->GetNextFrameSize();
  if (size == 0) return kFrameNone;
  if (PrepareFrameBuffer(size) != kFrameDelivered) return kFrameError;
  const int32_t width = generator_->GetWidth();
  const int32_t height = generator_->GetHeight();
  const int32_t rotation = generator_->GetRotation();
  const uint32_t copied = generator_->GenerateNextFrame(frame_buffer_.data(), frame_buffer_size_);
  if (copied != size) {
    VELA_LOG(ERROR) << "Failed to get video frame.";
    return kFrameError;
  }
  width_ = width;
  height_ = height;

  // The generator's layout: Y at the stride, U and V at half of it.
  const int32_t stride_y = buffer_stride_;
  const int32_t stride_uv = (stride_y + 1) / 2;
  const uint8_t* y = frame_buffer_.data();
  const uint8_t* u = y + static_cast<size_t>(stride_y) * height;
  const uint8_t* v = u + static_cast<size_t>(stride_uv) * ((height + 1) / 2);
  // A pooled buffer: a frame that a sink still holds keeps its pixels.
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = pool_.CreateI420Buffer(width, height);
  // Every pooled buffer still held by sinks: a buffer of its own.
  if (!buffer) buffer = webrtc::I420Buffer::Create(width, height);
  libyuv::I420Copy(y, stride_y, u, stride_uv, v, stride_uv, buffer->MutableDataY(), buffer->StrideY(),
                   buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width,
                   height);
  webrtc::VideoRotation video_rotation = webrtc::kVideoRotation_0;
  if (rotation == 90 || rotation == 180 || rotation == 270) video_rotation = static_cast<webrtc::VideoRotation>(rotation);
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(buffer)
                                 .set_timestamp_rtp(0)
                                 .set_timestamp_ms(rtc::TimeMillis())
                                 .set_rotation(video_rotation)
                                 .build();
  if (int64_t{width} * height > kDownScalePixels) {
    const int32_t target_width =
        static_cast<int32_t>(static_cast<float>(width) * kDownScaleHeight / static_cast<float>(height)) & ~15;
    SetTargetResolution(target_width, kDownScaleHeight);
  }
  const int64_t start = rtc::TimeMillis();
  OnFrame(frame, width, height);
  const int64_t cost = rtc::TimeMillis() - start;
  if (cost > kSlowDeliveryMs) VELA_LOG(INFO) << "render a frame cost " << cost << " ms";
  return kFrameDelivered;
}

int32_t CustomizedFramesCapturer::ReadEncodedFrame() {
  // No generator paces encoded mode: at most the stream's frame rate (the
  // steps come twice as often).
  const int64_t now = rtc::TimeMillis();
  if (fps_ > 0 && last_encoded_ms_ >= 0 && (now - last_encoded_ms_) * fps_ < 1000 - fps_ * kPacingSlackMs) {
    return kFrameNone;
  }
  last_encoded_ms_ = now;
  EncoderFrameHandle handle;
  handle.encoder = encoder_;
  handle.width = width_;
  handle.height = height_;
  handle.fps = fps_;
  handle.bitrate_kbps = bitrate_kbps_;
  webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                 .set_video_frame_buffer(EncodedFrameBuffer::Create(std::move(handle)))
                                 .set_timestamp_rtp(0)
                                 .set_timestamp_ms(rtc::TimeMillis())
                                 .set_rotation(webrtc::kVideoRotation_0)
                                 .build();
  const int64_t start = rtc::TimeMillis();
  encoded_sinks_.OnFrame(frame);
  const int64_t cost = rtc::TimeMillis() - start;
  if (cost > kSlowDeliveryMs) VELA_LOG(INFO) << "encoding a frame cost " << cost << " ms";
  return kFrameDelivered;
}

void CustomizedFramesCapturer::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                               const rtc::VideoSinkWants& wants) {
  if (encoder_) {
    encoded_sinks_.AddOrUpdateSink(sink, wants);
    return;
  }
  VideoCapturerBase::AddOrUpdateSink(sink, wants);
}

void CustomizedFramesCapturer::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  if (encoder_) {
    encoded_sinks_.RemoveSink(sink);
    return;
  }
  VideoCapturerBase::RemoveSink(sink);
}

// ---- Makers ----------------------------------------------------------------------

std::unique_ptr<VideoCapturerBase> CreateCustomizedFramesCapturer(std::unique_ptr<FrameGenerator> generator,
                                                                  const MvxConfigPtr& config) {
  if (!generator) {
    VELA_LOG(ERROR) << "CreateFramesCapturer: no frame generator";
    return nullptr;
  }
  const int32_t width = generator->GetWidth();
  const int32_t height = generator->GetHeight();
  if (!DimensionValid(width) || !DimensionValid(height) || generator->GetStride() < width) {
    VELA_LOG(ERROR) << "CreateFramesCapturer: invalid generator size " << width << "x" << height << ", stride "
                    << generator->GetStride();
    return nullptr;
  }
  auto capturer = std::make_unique<CustomizedFramesCapturer>(std::move(generator), config);
  capturer->SetDefaultSupportedFormat();
  return capturer;
}

std::unique_ptr<VideoCapturerBase> CreateEncodedFramesCapturer(int32_t width,
                                                               int32_t height,
                                                               int32_t fps,
                                                               int32_t bitrate_kbps,
                                                               std::shared_ptr<ExternalVideoEncoder> encoder,
                                                               const MvxConfigPtr& config) {
  if (!encoder || !DimensionValid(width) || !DimensionValid(height) || fps < 0 || bitrate_kbps < 0) {
    VELA_LOG(ERROR) << "CreateEncodedFramesCapturer: invalid arguments, encoder " << (encoder ? "set" : "null")
                    << ", " << width << "x" << height << "@" << fps << ", " << bitrate_kbps << " kbps";
    return nullptr;
  }
  auto capturer =
      std::make_unique<CustomizedFramesCapturer>(width, height, fps, bitrate_kbps, std::move(encoder), config);
  capturer->SetDefaultSupportedFormat();
  return capturer;
}

std::unique_ptr<VideoCapturerBase> CreateEncodedFramesCapturer(int32_t width,
                                                               int32_t height,
                                                               int32_t fps,
                                                               int32_t bitrate_kbps,
                                                               ExternalVideoEncoder* encoder,
                                                               const MvxConfigPtr& config) {
  std::shared_ptr<ExternalVideoEncoder> held = encoder ? encoder->weak_from_this().lock() : nullptr;
  if (encoder && !held) {
    VELA_LOG(ERROR) << "CreateEncodedFramesCapturer: the encoder must be owned by a std::shared_ptr";
    return nullptr;
  }
  return CreateEncodedFramesCapturer(width, height, fps, bitrate_kbps, std::move(held), config);
}

}  // namespace zuv::base

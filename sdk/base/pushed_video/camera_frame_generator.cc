/*
 * Turns a camera that pushes frames into a source the consumer pulls from. Start opens the camera
 * through the opener and registers the generator as its sink. OnFrame then copies each usable
 * frame into a pooled buffer and appends it to a bounded queue. GetNextFrameSize moves the oldest
 * queued frame into current_, and GenerateNextFrame packs that frame into the caller's memory, so
 * the size has to be asked for first. The mutex covers the queue and the pool, while current_ is
 * touched without it and belongs to the consumer's thread.
 */
#include "sdk/base/pushed_video/camera_frame_generator.h"

#include <cstring>
#include <utility>

#include "api/video/i420_buffer.h"
#include "libyuv/planar_functions.h"
#include "media_engine/rtc_base/log.h"
#include "modules/video_capture/video_capture.h"
#include "modules/video_capture/video_capture_factory.h"

namespace zuv::base {

namespace {

// The release's capture module: one sink, started by capability.
class DeviceGeneratorCamera : public GeneratorCamera {
 public:
  explicit DeviceGeneratorCamera(rtc::scoped_refptr<webrtc::VideoCaptureModule> module)
      : module_(std::move(module)) {}
  // Covers a camera dropped without a Stop call; after an explicit Stop, registered_ is false and
  // this does nothing.
  ~DeviceGeneratorCamera() override { Stop(); }

  int Start(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, int width, int height, int fps) override {
    webrtc::VideoCaptureCapability capability;
    capability.width = width;
    capability.height = height;
    capability.maxFPS = fps;
    capability.videoType = webrtc::VideoType::kI420;
    module_->RegisterCaptureDataCallback(sink);
    // Set before StartCapture and whatever it answers, so a failed start still has its callback
    // deregistered by Stop.
    registered_ = true;
    return module_->StartCapture(capability) == 0 ? 0 : -1;
  }

  void Stop() override {
    if (!registered_) return;
    // Capture stops before the callback is removed, the reverse of the order in Start.
    module_->StopCapture();
    module_->DeRegisterCaptureDataCallback();
    registered_ = false;
  }

 private:
  const rtc::scoped_refptr<webrtc::VideoCaptureModule> module_;
  bool registered_ = false;
};

}  // namespace

std::unique_ptr<GeneratorCamera> OpenDeviceGeneratorCamera(const std::string& id, const MvxConfigPtr&) {
  rtc::scoped_refptr<webrtc::VideoCaptureModule> module = webrtc::VideoCaptureFactory::Create(id.c_str());
  // A null module becomes a null camera, which Start reports as a failed open.
  if (!module) return nullptr;
  return std::make_unique<DeviceGeneratorCamera>(std::move(module));
}

// Zero or negative sides give 0, which GenerateNextFrame treats as nothing to copy. Rounding each
// chroma side up matters for odd sizes: 3x3 gives 9 + 2 * (2 * 2) = 17, where halving the area
// would lose bytes.
uint32_t I420FrameSize(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  return static_cast<uint32_t>(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
}

// Only stores its arguments; no camera is opened until Start. An empty opener is replaced here, so
// Start can call opener_ without testing it.
CameraFrameGenerator::CameraFrameGenerator(rtc::MessageThread* thread,
                                           std::string device_id,
                                           int32_t width,
                                           int32_t height,
                                           int32_t fps,
                                           MvxConfigPtr config,
                                           GeneratorCameraOpener opener)
    : thread_(thread),
      device_id_(std::move(device_id)),
      width_(width),
      height_(height),
      fps_(fps),
      config_(std::move(config)),
      opener_(opener ? std::move(opener) : GeneratorCameraOpener(OpenDeviceGeneratorCamera)) {}

CameraFrameGenerator::~CameraFrameGenerator() {
  // The camera was started on the factory thread and stops there; with that
  // thread gone (or on it already) it stops here.
  if (thread_ && !thread_->IsCurrent() && !thread_->IsQuitting()) {
    thread_->Invoke<void>(rtc::Location("~CameraFrameGenerator", __FILE__), [this] { StopCamera(); });
  }
  // Does the work when the Invoke above was skipped, and finds camera_ already null when it ran.
  // Either way the camera has stopped before the mutex, queue and pool that OnFrame uses are
  // destroyed.
  StopCamera();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

// Resetting camera_ makes a second call harmless, which the destructor relies on.
void CameraFrameGenerator::StopCamera() {
  if (!camera_) return;
  camera_->Stop();
  camera_.reset();
}

int CameraFrameGenerator::Start() {
  if (!device_id_.empty()) {
    // A repeated Start releases the earlier camera before opening the same id again.
    StopCamera();
    camera_ = opener_(device_id_, config_);
  }
  // Reached with a null camera_ in two ways: the id was empty, so the opener was not called, or
  // the opener found no camera.
  if (!camera_) {
    if (device_id_.empty()) {
      VELA_LOG(ERROR) << "Cannot open video capturer " << device_id_
                      << ". Please make sure camera ID is correct and it is not in use.";
    } else {
      VELA_LOG(ERROR) << "init video capturer failed, id=" << device_id_;
    }
    return -1;
  }
  // The start result is not the generator's: a camera that never delivers
  // leaves a generator that yields no frame.
  if (camera_->Start(this, width_, height_, fps_) != 0) {
    VELA_LOG(WARNING) << "CameraFrameGenerator: camera " << device_id_ << " did not start";
  }
  return 0;
}

void CameraFrameGenerator::OnFrame(const webrtc::VideoFrame& frame) {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> source = frame.video_frame_buffer();
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = source ? source->ToI420() : nullptr;
  // Frames without usable I420 data are dropped here and do not count in pushed_.
  if (!i420 || i420->width() <= 0 || i420->height() <= 0) return;
  const int width = i420->width();
  const int height = i420->height();
  rtc::scoped_refptr<webrtc::I420Buffer> packed;
  {
    // The lock is held for the pool request only. The pixel copy below runs without it, so a
    // consumer looking at the queue does not wait for a whole picture to be copied.
    std::lock_guard<std::mutex> lock(mutex_);
    // A pooled buffer is reused only once nobody holds it any more.
    packed = pool_.CreateI420Buffer(width, height);
  }
  if (!packed) return;
  libyuv::I420Copy(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV(),
                   packed->MutableDataY(), packed->StrideY(), packed->MutableDataU(), packed->StrideU(),
                   packed->MutableDataV(), packed->StrideV(), width, height);
  auto copy = std::make_shared<webrtc::VideoFrame>(webrtc::VideoFrame::Builder()
                                                       .set_video_frame_buffer(packed)
                                                       .set_rotation(webrtc::kVideoRotation_0)
                                                       .set_timestamp_us(frame.timestamp_us())
                                                       .set_timestamp_rtp(frame.timestamp())
                                                       .build());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At 30 fps the bound is 10: the eleventh unread frame clears the ten before it and is then
    // queued alone. Below 3 fps the bound is 0, so each new frame replaces the waiting one; the
    // empty check keeps the first frame from logging a warning.
    const size_t bound = static_cast<size_t>(fps_ > 0 ? fps_ / 3 : 0);
    if (queue_.size() >= bound && !queue_.empty()) {
      VELA_LOG(WARNING) << "video frame list is overstock, size=" << queue_.size();
      queue_.clear();
    }
    queue_.push_back(std::move(copy));
  }
  // Counts frames that were queued, including those a later overflow discards.
  ++pushed_;
}

uint32_t CameraFrameGenerator::GetNextFrameSize() {
  for (int look = 0; look < VideoFrameGenerator::kFrameLooks; ++look) {
    std::shared_ptr<webrtc::VideoFrame> front;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each look takes the lock afresh, so OnFrame can add a frame between two looks. When every
      // look finds nothing the answer is 0 and current_ keeps the frame taken earlier.
      if (queue_.empty()) continue;
      front = std::move(queue_.front());
      queue_.pop_front();
    }
    // Replacing current_ drops the generator's reference to the previous frame, whose buffer the
    // pool may then reuse.
    current_ = std::move(front);
    ++taken_;
    return I420FrameSize(current_->width(), current_->height());
  }
  return 0;
}

uint32_t CameraFrameGenerator::GenerateNextFrame(uint8_t* buffer, uint32_t capacity) {
  // The frame is not consumed: until GetNextFrameSize takes another, repeated calls copy the same
  // picture.
  if (!current_ || !buffer) return 0;
  const webrtc::I420BufferInterface* i420 = current_->video_frame_buffer()->GetI420();
  if (!i420) return 0;
  const int width = i420->width();
  const int height = i420->height();
  const uint32_t size = I420FrameSize(width, height);
  // Checked before the first write, so a short buffer is left untouched rather than partly filled.
  if (size == 0 || capacity < size) return 0;
  // Plane by plane, tightly packed, whatever the buffer's strides.
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  uint8_t* y = buffer;
  // For 641x481 the U plane starts at byte 308321 and the V plane 321 * 241 = 77361 bytes later,
  // at 385682; the end is 463043, the value of I420FrameSize.
  uint8_t* u = y + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(chroma_width) * chroma_height;
  libyuv::I420Copy(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV(), y,
                   width, u, chroma_width, v, chroma_width, width, height);
  return size;
}

size_t CameraFrameGenerator::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace zuv::base

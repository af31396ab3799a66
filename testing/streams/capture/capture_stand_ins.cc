#include "testing/streams/capture/capture_stand_ins.h"

#include <algorithm>

namespace zuv::base::testing {

absl::optional<ScreenCaptureOptions> StandInEngineCapturer::GetCaptureOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

void StandInEngineCapturer::SetCaptureOptions(const ScreenCaptureOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
  ++writes_;
}

int StandInEngineCapturer::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

StandInAdaptedCapturer::StandInAdaptedCapturer(AdaptedKind kind, int32_t type, std::shared_ptr<CaptureFrameQueue> queue)
    : kind_(kind), type_(type), queue_(std::move(queue)) {}

void StandInAdaptedCapturer::InitProxy(int32_t width, int32_t height, int32_t fps, int32_t max_pixel_count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_ = {width, height, fps, max_pixel_count};
  }
  SetSupportedFormats({cricket::VideoFormat(width, height, fps > 0 ? cricket::VideoFormat::FpsToInterval(fps) : 100000,
                                            cricket::FOURCC_I420)});
}

StandInAdaptedCapturer::Proxy StandInAdaptedCapturer::proxy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxy_;
}

void StandInAdaptedCapturer::OnCapturedFrame(const webrtc::VideoFrame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = frame;
  }
  ++frames_;
  OnFrame(frame);
}

void StandInAdaptedCapturer::OnNativeFrame(const webrtc::VideoFrame& frame, int32_t, int32_t) {
  ++native_frames_;
  OnFrame(frame);
}

webrtc::VideoFrame StandInAdaptedCapturer::last_frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *last_;
}

StandInCapturerFactory::StandInCapturerFactory(std::vector<std::string> camera_ids,
                                               std::vector<cricket::VideoFormat> formats)
    : camera_ids_(std::move(camera_ids)), formats_(std::move(formats)) {}

std::vector<std::string> StandInCapturerFactory::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

StandInAdaptedCapturer* StandInCapturerFactory::last_adapted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_adapted_raw_;
}

void StandInCapturerFactory::Remember(StandInAdaptedCapturer* adapted) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_adapted_raw_ = adapted;
}

std::unique_ptr<VideoCapturerBase> StandInCapturerFactory::OpenCamera(const std::string& id, const MvxConfigPtr&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.push_back(id);
  }
  if (give_nothing_) return nullptr;
  auto camera = std::make_unique<ScriptedCapturer>(formats_);
  last_camera_ = camera.get();
  return camera;
}

std::unique_ptr<VideoCapturerBase> StandInCapturerFactory::CreateFramesCapturer(std::unique_ptr<FrameGenerator> generator,
                                                                                const MvxConfigPtr&) {
  if (give_nothing_ || !generator) return nullptr;
  return std::make_unique<ScriptedCapturer>(std::vector<cricket::VideoFormat>{cricket::VideoFormat(
      generator->GetWidth(), generator->GetHeight(), 100000, cricket::FOURCC_I420)});
}

std::unique_ptr<VideoCapturerBase> StandInCapturerFactory::CreateEncodedFramesCapturer(
    int32_t width, int32_t height, int32_t, int32_t, ExternalVideoEncoder*, const MvxConfigPtr&) {
  if (give_nothing_) return nullptr;
  return std::make_unique<ScriptedCapturer>(
      std::vector<cricket::VideoFormat>{cricket::VideoFormat(width, height, 100000, cricket::FOURCC_I420)});
}

std::unique_ptr<VideoCapturerBase> StandInCapturerFactory::CreateDesktopCapturer(
    bool, std::unique_ptr<WindowCaptureObserver>&, const MvxConfigPtr&) {
  if (give_nothing_) return nullptr;
  // A screen of moving content at 1280x720, 30 fps.
  auto desktop = std::make_unique<ScriptedCapturer>(
      std::vector<cricket::VideoFormat>{
          cricket::VideoFormat(1280, 720, cricket::VideoFormat::FpsToInterval(30), cricket::FOURCC_I420)},
      /*moving=*/true);
  last_desktop_ = desktop.get();
  return desktop;
}

std::unique_ptr<AdaptedCapturer> StandInCapturerFactory::CreateAdaptedOver(
    rtc::VideoSourceInterface<webrtc::VideoFrame>*, int32_t type, const MvxConfigPtr&) {
  if (give_nothing_) return nullptr;
  auto adapted = std::make_unique<StandInAdaptedCapturer>(AdaptedKind::kOver, type);
  Remember(adapted.get());
  return adapted;
}

std::shared_ptr<AdaptedCapturer> StandInCapturerFactory::CreateAdapted(int32_t type, const MvxConfigPtr&) {
  if (give_nothing_) return nullptr;
  auto adapted = std::make_shared<StandInAdaptedCapturer>(AdaptedKind::kFromType, type);
  Remember(adapted.get());
  return adapted;
}

std::unique_ptr<AdaptedCapturer> StandInCapturerFactory::CreateAdaptedFromQueue(
    int32_t type, std::shared_ptr<CaptureFrameQueue> queue, const MvxConfigPtr&) {
  if (give_nothing_) return nullptr;
  auto adapted = std::make_unique<StandInAdaptedCapturer>(AdaptedKind::kFromQueue, type, std::move(queue));
  Remember(adapted.get());
  return adapted;
}

std::unique_ptr<VideoCapturerBase> StandInCapturerFactory::CreateWrapper(int32_t, std::shared_ptr<AdaptedCapturer> adapted,
                                                                         const MvxConfigPtr&) {
  if (give_nothing_ || !adapted) return nullptr;
  ++wrappers_;
  return std::make_unique<StandInWrapper>(std::move(adapted));
}

void StandInAudioStage::AddLevelSink(AudioLevelSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.push_back(sink);
}

void StandInAudioStage::RemoveLevelSink(AudioLevelSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(sinks_, sink);
}

void StandInAudioStage::Push(const std::vector<int16_t>& samples, size_t channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AudioLevelSink* sink : sinks_) sink->OnData(samples.data(), 16, 48000, channels, samples.size() / channels);
}

size_t StandInAudioStage::sinks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

}  // namespace zuv::base::testing

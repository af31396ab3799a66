/*
 * Stands in for a camera or screen: a scripted capturer gives preset answers to control calls,
 * logs most of them by text, and feeds numbered pattern frames to its registered sinks. Frames
 * start in DeliverFrame, called by a test or by the pump thread, are laid out there as one of five
 * layouts, and pass through Deliver to the sinks. One mutex guards the call log, the sinks, the
 * observers and the open and capturing state; a second one guards starting and stopping the pump.
 * The factory builds capturers and watchers and shares a tracker with them, through which a test
 * finds the latest live one.
 */
#include "testing/capture_rig/scripted_device_capturer.h"

#include <string.h>

#include <chrono>
#include <utility>

#include "media_engine/pc/video_pattern.h"
#include "rtc_base/time_utils.h"
#include "third_party/libyuv/include/libyuv/convert.h"
#include "third_party/libyuv/include/libyuv/convert_argb.h"
#include "third_party/libyuv/include/libyuv/convert_from.h"

namespace vela::testing {
namespace {

// Answers with the fixed list it was built from, so what the factory was asked for can be read
// back unchanged.
class RigDeviceSource : public zuv::base::CameraDeviceSource {
 public:
  explicit RigDeviceSource(std::vector<cricket::VideoFormat> formats) : formats_(std::move(formats)) {}
  std::vector<cricket::VideoFormat> Formats() const override { return formats_; }

 private:
  const std::vector<cricket::VideoFormat> formats_;
};

// A buffer the pipeline treats as native: it has an I420 form but is not one.
class RigNativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit RigNativeBuffer(rtc::scoped_refptr<webrtc::I420Buffer> i420) : i420_(std::move(i420)) {}
  // Reporting kNative sends callers through ToI420 instead of letting them read planes directly.
  Type type() const override { return Type::kNative; }
  int width() const override { return i420_->width(); }
  int height() const override { return i420_->height(); }
  // Hands out the wrapped buffer itself with no conversion, so the pattern decodes exactly as it
  // was drawn.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return i420_; }

 private:
  const rtc::scoped_refptr<webrtc::I420Buffer> i420_;
};

}  // namespace

rtc::scoped_refptr<webrtc::I420Buffer> PatternBuffer(int number, int width, int height) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  vela::media::SyntheticVideoSource::DrawCounter(number, *buffer);
  return buffer;
}

// The buffer may be of a kind other than I420; ToI420 is not const, hence the cast. A failed
// conversion and a picture without a readable counter both give -1, so real frame numbers should
// not be negative.
int DecodePattern(const webrtc::VideoFrameBuffer& buffer) {
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 =
      const_cast<webrtc::VideoFrameBuffer&>(buffer).ToI420();
  if (!i420) return -1;
  std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*i420);
  return counter ? *counter : -1;
}

ScriptedDeviceCapturer::ScriptedDeviceCapturer(rtc::MessageThread* thread,
                                               zuv::base::CaptureObserver* events,
                                               CapturerScript script,
                                               std::function<void(ScriptedDeviceCapturer*)> on_destroy)
    : thread_(thread), events_(events), script_(std::move(script)), on_destroy_(std::move(on_destroy)) {}

// The pump thread uses this object, so it is joined before anything else goes. Only then does the
// callback let the factory forget the pointer.
ScriptedDeviceCapturer::~ScriptedDeviceCapturer() {
  StopPump();
  if (on_destroy_) on_destroy_(this);
}

// Takes mutex_ itself, and the mutex is not recursive, so callers log first and lock afterwards.
// The off-thread flag is never reset: one call from another thread marks the capturer for good.
void ScriptedDeviceCapturer::Record(const std::string& call) {
  if (!thread_->IsCurrent()) off_thread_call_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

void ScriptedDeviceCapturer::AddOrUpdateSink(zuv::base::CaptureFrameSink* sink, const zuv::base::SinkSetting& setting) {
  Record("AddOrUpdateSink");
  std::lock_guard<std::mutex> lock(mutex_);
  // A sink already in the list only gets its setting replaced. Adding it a second time would hand
  // it each frame twice.
  for (auto& entry : sinks_) {
    if (entry.first == sink) {
      entry.second = setting;
      return;
    }
  }
  sinks_.emplace_back(sink, setting);
}

void ScriptedDeviceCapturer::RemoveSink(zuv::base::CaptureFrameSink* sink) {
  Record("RemoveSink");
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(sinks_, [&](const auto& entry) { return entry.first == sink; });
}

int ScriptedDeviceCapturer::Open(int type, const std::string& id) {
  Record("Open(" + std::to_string(type) + "," + id + ")");
  // The type is reported even when the script makes Open fail. It goes out before mutex_ is taken,
  // so an owner that calls back into the capturer from here does not deadlock.
  events_->SetCaptureType(script_.capture_type);
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = script_.open_result == 0;
  return script_.open_result;
}

void ScriptedDeviceCapturer::Close() {
  Record("Close");
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = false;
  capturing_ = false;
}

int ScriptedDeviceCapturer::Start(int width, int height, int fps) {
  Record("Start(" + std::to_string(width) + "," + std::to_string(height) + "," + std::to_string(fps) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  // The request is stored even when the script makes Start fail. An fps of zero or less is kept as
  // interval 0 and is not converted.
  desired_ = cricket::VideoFormat(width, height, fps > 0 ? cricket::VideoFormat::FpsToInterval(fps) : 0,
                                  cricket::FOURCC_I420);
  // A start can succeed and still leave IsCapturing false: with start_result 0 and
  // capturing_after_start false, the caller gets 0 but sees no capture until set_capturing(true).
  capturing_ = script_.start_result == 0 && script_.capturing_after_start;
  return script_.start_result;
}

void ScriptedDeviceCapturer::Stop() {
  Record("Stop");
  std::lock_guard<std::mutex> lock(mutex_);
  capturing_ = false;
}

bool ScriptedDeviceCapturer::IsOpened() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

// No start is ever pending, since Start settles its outcome before it returns.
bool ScriptedDeviceCapturer::IsStarting() {
  return false;
}

bool ScriptedDeviceCapturer::IsCapturing() {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturing_;
}

// Changes the state without an entry in the call log, so a test can make capture begin or end on
// its own and still compare calls() exactly.
void ScriptedDeviceCapturer::set_capturing(bool capturing) {
  std::lock_guard<std::mutex> lock(mutex_);
  capturing_ = capturing;
}

void ScriptedDeviceCapturer::SetCaptureOptions(const zuv::base::ScreenCaptureOptions* options) {
  Record("SetCaptureOptions");
  std::lock_guard<std::mutex> lock(mutex_);
  // Null leaves the earlier options in place. A script that keeps no options drops the record,
  // though the call is still logged.
  if (script_.keeps_options && options) options_ = *options;
}

const zuv::base::ScreenCaptureOptions* ScriptedDeviceCapturer::GetCaptureOptions() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Points at the member itself, so a later SetCaptureOptions changes what the caller sees through
  // it.
  return script_.keeps_options ? &options_ : nullptr;
}

void ScriptedDeviceCapturer::SetCaptureConfig(int width, int height, int fps) {
  Record("SetCaptureConfig(" + std::to_string(width) + "," + std::to_string(height) + "," + std::to_string(fps) + ")");
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the width can be read back through config_width(); height and fps appear in the call log
  // alone.
  config_width_ = width;
}

// The two scripted sizes are matched exactly, and others pass if they fit in 1920x1080. So 640x480
// is supported, 2560x1440 is not, and neither is 1080x1920, whose height is over the limit. The
// rate plays no part, and the query is not logged.
bool ScriptedDeviceCapturer::IsFormatSupport(int width, int height, int fps) {
  if (width == 1280 && height == 720) return script_.support720;
  if (width == 1920 && height == 1080) return script_.support1080;
  return width <= 1920 && height <= 1080;
}

void ScriptedDeviceCapturer::AddObserver(const std::weak_ptr<zuv::base::VideoCapturerObserver>& observer) {
  Record("AddObserver");
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.push_back(observer);
}

void ScriptedDeviceCapturer::RemoveObserver(const std::weak_ptr<zuv::base::VideoCapturerObserver>& observer) {
  Record("RemoveObserver");
  auto target = observer.lock();
  std::lock_guard<std::mutex> lock(mutex_);
  // Weak pointers have no equality, so both sides are locked and compared. An observer that is
  // already gone locks to null, and removing it clears every expired entry.
  std::erase_if(observers_, [&](const auto& entry) { return entry.lock() == target; });
}

const cricket::VideoFormat* ScriptedDeviceCapturer::GetDesiredFormat() {
  // The address stays the same for the capturer's life while Start rewrites the contents, so a
  // watcher holding it reports the latest request.
  return &desired_;
}

void ScriptedDeviceCapturer::SetCameraDeviceSource(std::shared_ptr<zuv::base::CameraDeviceSource> source) {
  Record("SetCameraDeviceSource");
  std::lock_guard<std::mutex> lock(mutex_);
  device_source_ = std::move(source);
}

void ScriptedDeviceCapturer::RaiseEvent(int code, int64_t detail, const std::string& message) {
  events_->OnCaptureError(code, detail, message);
}

void ScriptedDeviceCapturer::Deliver(const zuv::base::VideoCaptureFrame& frame) {
  std::vector<std::pair<zuv::base::CaptureFrameSink*, zuv::base::SinkSetting>> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sinks are called from a copy with mutex_ free, so one may add or remove sinks inside
    // OnFrame. A sink removed by another thread during delivery can still get this frame and must
    // live until the delivery ends.
    sinks = sinks_;
  }
  for (const auto& entry : sinks) entry.first->OnFrame(frame);
}

void ScriptedDeviceCapturer::DeliverRecord(const zuv::base::VideoCaptureFrame& frame) {
  Deliver(frame);
}

void ScriptedDeviceCapturer::DeliverFrame(int number, int width, int height, RigLayout layout, int64_t timestamp_ms) {
  rtc::scoped_refptr<webrtc::I420Buffer> pattern = PatternBuffer(number, width, height);
  zuv::base::VideoCaptureFrame frame;
  frame.width = width;
  frame.height = height;
  frame.timestamp_ms = timestamp_ms;
  std::vector<uint8_t> bytes;
  switch (layout) {
    case RigLayout::kI420Holder:
      zuv::base::MakeVideoCaptureFrame(pattern, frame, 0);
      // Set again after the helper has filled the frame, so the caller's stamp stands whatever the
      // helper wrote.
      frame.timestamp_ms = timestamp_ms;
      break;
    case RigLayout::kNative:
      frame.type = zuv::base::kCaptureFrameNative;
      // The picture travels in the holder alone; bytes stays empty, so the overwrite at the end is
      // skipped.
      frame.holder = std::make_shared<zuv::base::FrameBufferHolder>(
          rtc::make_ref_counted<RigNativeBuffer>(pattern), zuv::base::kCaptureFrameHolderType);
      break;
    case RigLayout::kI420Raw: {
      // Chroma sizes round up so odd sizes keep their last column and row. A 5x3 frame has 3x2
      // chroma planes: 15 + 2 x 6 = 27 bytes, with U at offset 15 and V at 21.
      const int chroma_width = (width + 1) / 2;
      const int chroma_height = (height + 1) / 2;
      bytes.resize(size_t(width) * height + 2 * size_t(chroma_width) * chroma_height);
      libyuv::I420Copy(pattern->DataY(), pattern->StrideY(), pattern->DataU(), pattern->StrideU(), pattern->DataV(),
                       pattern->StrideV(), bytes.data(), width, bytes.data() + width * height, chroma_width,
                       bytes.data() + width * height + chroma_width * chroma_height, chroma_width, width, height);
      frame.type = zuv::base::kCaptureFrameI420;
      frame.data = bytes.data();
      break;
    }
    case RigLayout::kARGB:
    case RigLayout::kBGRA: {
      // Rows padded by 8 bytes: the stride is not 4 x width.
      frame.stride = width * 4 + 8;
      // At width 640 a row takes 2568 bytes, of which the last 8 stay zero. A consumer that
      // assumes 2560 reads each row 8 bytes further off than the one before, and the picture
      // slants.
      bytes.assign(size_t(frame.stride) * height, 0);
      const auto convert = layout == RigLayout::kARGB ? libyuv::I420ToARGB : libyuv::I420ToBGRA;
      convert(pattern->DataY(), pattern->StrideY(), pattern->DataU(), pattern->StrideU(), pattern->DataV(),
              pattern->StrideV(), bytes.data(), frame.stride, width, height);
      frame.type = layout == RigLayout::kARGB ? zuv::base::kCaptureFrameARGB : zuv::base::kCaptureFrameBGRA;
      frame.data = bytes.data();
      break;
    }
  }
  Deliver(frame);
  // The bytes were lent for the call only.
  if (!bytes.empty()) memset(bytes.data(), 0x5a, bytes.size());
}

void ScriptedDeviceCapturer::StartPump(int first, int width, int height, int fps, RigLayout layout) {
  // Ends a running pump before the lock is taken, because StopPump locks the same mutex. Assigning
  // to a thread that is still joinable would end the process.
  StopPump();
  std::lock_guard<std::mutex> lock(pump_mutex_);
  pumping_ = true;
  pump_ = std::thread([this, first, width, height, fps, layout] {
    // An fps below 1 counts as 1, which avoids dividing by zero. 30 fps gives 33333 microseconds.
    const auto interval = std::chrono::microseconds(1000000 / std::max(fps, 1));
    auto next = std::chrono::steady_clock::now();
    // Each frame carries the time it was due, as a camera's carries its
    // capture time: a pump that fell behind hands on several at once, and
    // frames stamped with one millisecond reach the encoder as repeats,
    // which it drops uncounted.
    const int64_t start_us = rtc::TimeMicros();
    for (int number = first, k = 0; pumping_.load(); ++number, ++k) {
      // The stamp is worked out from the start in microseconds and cut to milliseconds last, so
      // rounding does not add up. From 1000 ms at 30 fps, the stamps run 1000, 1033, 1066, 1099.
      DeliverFrame(number, width, height, layout, (start_us + k * interval.count()) / 1000);
      // Counted once the sinks have returned. The count is not reset, so it runs on across pumps.
      ++pumped_;
      // The due time advances from the previous due time and not from now, so a late wake-up does
      // not slow the average rate. When the pump is behind, the sleep returns at once.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });
}

void ScriptedDeviceCapturer::StopPump() {
  std::lock_guard<std::mutex> lock(pump_mutex_);
  pumping_ = false;
  // Waits for the frame in delivery and for the sleep after it, up to about one interval. It must
  // not be called from a sink on the pump thread, which would be joining itself.
  if (pump_.joinable()) pump_.join();
}

std::vector<std::string> ScriptedDeviceCapturer::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t ScriptedDeviceCapturer::sink_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

int ScriptedDeviceCapturer::config_width() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_width_;
}

// A snapshot that may hold observers already gone, so lock each entry before using it.
std::vector<std::weak_ptr<zuv::base::VideoCapturerObserver>> ScriptedDeviceCapturer::observers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_;
}

std::shared_ptr<zuv::base::CameraDeviceSource> ScriptedDeviceCapturer::device_source() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_source_;
}

ScriptedWatcher::ScriptedWatcher(zuv::base::CaptureFormatResult result,
                                 const cricket::VideoFormat* requested,
                                 std::function<void(ScriptedWatcher*)> on_destroy)
    : result_(std::move(result)), requested_(requested), on_destroy_(std::move(on_destroy)) {}

ScriptedWatcher::~ScriptedWatcher() {
  if (on_destroy_) on_destroy_(this);
}

std::unique_ptr<zuv::base::DeviceCapturer> ScriptedDeviceFactory::Make(rtc::MessageThread* thread,
                                                                            zuv::base::CaptureObserver* events) {
  if (make_nothing) return nullptr;
  // The callback holds the tracker and not the factory, so a capturer that outlives its factory
  // can still report its end. The script is copied in here; later changes to it reach only
  // capturers made afterwards.
  std::shared_ptr<Tracker> tracker = tracker_;
  auto capturer = std::make_unique<ScriptedDeviceCapturer>(thread, events, script, [tracker](ScriptedDeviceCapturer* c) {
    std::lock_guard<std::mutex> lock(tracker->mutex);
    // An owner may make a new capturer before dropping the old one. After making A then B, the end
    // of A leaves `last` at B; the end of B sets it to null, even if A still lives.
    if (tracker->last == c) tracker->last = nullptr;
  });
  std::lock_guard<std::mutex> lock(tracker_->mutex);
  tracker_->last = capturer.get();
  ++tracker_->made;
  return capturer;
}

std::unique_ptr<zuv::base::DeviceCapturer> ScriptedDeviceFactory::CreateCameraCapturer(
    rtc::MessageThread* thread,
    zuv::base::CaptureObserver* events,
    const zuv::base::MvxConfigPtr& config) {
  // Camera and screen capturers are built alike; what sets them apart is the script, such as
  // keeps_options.
  return Make(thread, events);
}

std::unique_ptr<zuv::base::DeviceCapturer> ScriptedDeviceFactory::CreateScreenCapturer(
    rtc::MessageThread* thread,
    zuv::base::CaptureObserver* events,
    const zuv::base::MvxConfigPtr& config) {
  return Make(thread, events);
}

std::shared_ptr<zuv::base::CameraDeviceSource> ScriptedDeviceFactory::CreateCameraDeviceSource(
    const std::vector<cricket::VideoFormat>& formats,
    const zuv::base::MvxConfigPtr& config) {
  return std::make_shared<RigDeviceSource>(formats);
}

std::unique_ptr<zuv::base::VideoCapturerWatcher> ScriptedDeviceFactory::CreateFormatWatcher(
    rtc::MessageThread* thread,
    zuv::base::VideoCapturerImpl* capturer,
    const cricket::VideoFormat* desired,
    zuv::base::CaptureFormatResult result,
    const zuv::base::MvxConfigPtr& config) {
  if (!make_watchers) return nullptr;
  std::shared_ptr<Tracker> tracker = tracker_;
  // The watcher keeps `desired` as a pointer and reads it on Report, so the format record must
  // still exist then.
  auto watcher = std::make_unique<ScriptedWatcher>(std::move(result), desired,
                                                   [tracker](ScriptedWatcher* w) {
                                                     std::lock_guard<std::mutex> lock(tracker->mutex);
                                                     if (tracker->last_watcher == w) tracker->last_watcher = nullptr;
                                                   });
  std::lock_guard<std::mutex> lock(tracker_->mutex);
  tracker_->last_watcher = watcher.get();
  return watcher;
}

ScriptedDeviceCapturer* ScriptedDeviceFactory::last() const {
  std::lock_guard<std::mutex> lock(tracker_->mutex);
  return tracker_->last;
}

ScriptedWatcher* ScriptedDeviceFactory::last_watcher() const {
  std::lock_guard<std::mutex> lock(tracker_->mutex);
  return tracker_->last_watcher;
}

int ScriptedDeviceFactory::made() const {
  std::lock_guard<std::mutex> lock(tracker_->mutex);
  return tracker_->made;
}

ScopedScriptedFactory::ScopedScriptedFactory() : factory_(std::make_shared<ScriptedDeviceFactory>()) {
  zuv::base::SetCaptureDeviceFactory(factory_);
}

ScopedScriptedFactory::~ScopedScriptedFactory() {
  // Sets null and does not put back an earlier factory, so these scopes do not nest: the end of an
  // inner one leaves the outer one's factory uninstalled.
  zuv::base::SetCaptureDeviceFactory(nullptr);
}

}  // namespace vela::testing

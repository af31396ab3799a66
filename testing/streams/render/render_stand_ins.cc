#include "testing/streams/render/render_stand_ins.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "api/make_ref_counted.h"

namespace zuv::base::testing {

webrtc::VideoFrame FlatFrame(int width, int height, uint8_t value, int64_t timestamp_us) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  memset(buffer->MutableDataY(), value, buffer->StrideY() * height);
  memset(buffer->MutableDataU(), 128, buffer->StrideU() * buffer->ChromaHeight());
  memset(buffer->MutableDataV(), 128, buffer->StrideV() * buffer->ChromaHeight());
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(timestamp_us).build();
}

std::optional<uint8_t> FirstLuma(const VideoRenderBuffer& buffer) {
  if (!buffer.data || buffer.format != kVideoRenderBufferI420)
    return std::nullopt;
  return buffer.data[buffer.y_offset];
}

void RecordingRenderTarget::RenderBuffer(std::unique_ptr<VideoRenderBuffer> buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  std::optional<uint8_t> luma = buffer ? FirstLuma(*buffer) : std::nullopt;
  lumas_.push_back(luma ? *luma : -1);
  last_ = std::move(buffer);
  changed_.notify_all();
}

void RecordingRenderTarget::SetMirror(bool mirror) {
  std::lock_guard<std::mutex> lock(mutex_);
  mirror_ = mirror;
  ++mirror_calls_;
}

bool RecordingRenderTarget::IsMirror() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mirror_;
}

int RecordingRenderTarget::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::vector<int> RecordingRenderTarget::lumas() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lumas_;
}

std::unique_ptr<VideoRenderBuffer> RecordingRenderTarget::TakeLast() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(last_);
}

bool RecordingRenderTarget::WaitForCount(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
}

int RecordingRenderTarget::mirror_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mirror_calls_;
}

bool FakeWindowRenderer::Init(uintptr_t window) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = window;
  return init_ok_;
}

void FakeWindowRenderer::SetMirror(bool mirror) {
  std::lock_guard<std::mutex> lock(mutex_);
  mirror_ = mirror;
}

void FakeWindowRenderer::SetSourceMirror(bool mirror) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_mirror_ = mirror;
}

void FakeWindowRenderer::SetRenderMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  render_mode_ = mode;
}

void FakeWindowRenderer::AddObserver(std::weak_ptr<StreamObserver> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.push_back(std::move(observer));
}

uintptr_t FakeWindowRenderer::window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

void FakeWindowRenderer::OnFrame(const webrtc::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!video_muted_)
    ++frames_;
}

void FakeWindowRenderer::SetVideoMuted(bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (muted != video_muted_)
    picture_changes_.push_back(muted ? "mute" : "unmute");
  video_muted_ = muted;
}

void FakeWindowRenderer::ClearPicture() {
  std::lock_guard<std::mutex> lock(mutex_);
  picture_changes_.push_back("clear");
}

bool FakeWindowRenderer::video_muted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_muted_;
}

std::vector<std::string> FakeWindowRenderer::picture_changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return picture_changes_;
}

bool FakeWindowRenderer::mirror() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mirror_;
}

bool FakeWindowRenderer::source_mirror() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return source_mirror_;
}

int32_t FakeWindowRenderer::render_mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return render_mode_;
}

void FakeWindowRenderer::SetBackgroundColor(uint8_t red, uint8_t green, uint8_t blue) {
  std::lock_guard<std::mutex> lock(mutex_);
  background_ = (red << 16) | (green << 8) | blue;
}

int32_t FakeWindowRenderer::background() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return background_;
}

int FakeWindowRenderer::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t FakeWindowRenderer::observers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.size();
}

FakeWindowRendererFactory::FakeWindowRendererFactory() {
  VideoRenderLinux::SetCreator([this]() -> std::shared_ptr<VideoRenderLinux> {
    std::lock_guard<std::mutex> lock(mutex_);
    auto renderer = std::make_shared<FakeWindowRenderer>(init_ok_);
    made_.push_back(renderer);
    return renderer;
  });
}

FakeWindowRendererFactory::~FakeWindowRendererFactory() {
  VideoRenderLinux::SetCreator(nullptr);
}

void FakeWindowRendererFactory::set_init_ok(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  init_ok_ = ok;
}

std::vector<std::shared_ptr<FakeWindowRenderer>> FakeWindowRendererFactory::made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

rtc::scoped_refptr<FakeVideoTrack> FakeVideoTrack::Create(std::string id,
                                                         rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source) {
  return rtc::make_ref_counted<FakeVideoTrack>(std::move(id), std::move(source));
}

void FakeVideoTrack::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                     const rtc::VideoSinkWants& wants) {
  broadcaster_.AddOrUpdateSink(sink, wants);
  std::lock_guard<std::mutex> lock(mutex_);
  ++add_calls_;
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
    sinks_.push_back(sink);
}

void FakeVideoTrack::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++remove_calls_;
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
      ++unknown_removals_;
      return;
    }
    std::erase(sinks_, sink);
  }
  broadcaster_.RemoveSink(sink);
}

bool FakeVideoTrack::HasSink(const rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end();
}

size_t FakeVideoTrack::sink_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

int FakeVideoTrack::add_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return add_calls_;
}

int FakeVideoTrack::unknown_removals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unknown_removals_;
}

int FakeVideoTrack::remove_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remove_calls_;
}

rtc::scoped_refptr<FakeMediaStream> FakeMediaStream::Create(std::string id, webrtc::VideoTrackVector video) {
  return rtc::make_ref_counted<FakeMediaStream>(std::move(id), std::move(video));
}

}  // namespace zuv::base::testing

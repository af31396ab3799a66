/*
 * Passes each capturer call straight to a shared inner capturer and returns its answer unchanged,
 * caching nothing about running, format or sinks, so a start or stop made directly on the inner
 * one shows in the next query here.
 */
#include "sdk/base/desktop_capture/video_capturer_wrapper.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

VideoCapturerWrapper::VideoCapturerWrapper(int32_t source_type,
                                           std::shared_ptr<VideoCapturerBase> inner,
                                           MvxConfigPtr config)
    : source_type_(source_type), inner_(std::move(inner)), config_(std::move(config)) {
  VELA_LOG_T(INFO) << "VideoCapturerWrapper::ctor";
}

// Makes no Stop call; releasing inner_ destroys the capturer only if this was its last reference.
VideoCapturerWrapper::~VideoCapturerWrapper() {
  VELA_LOG_T(INFO) << "VideoCapturerWrapper::~dtor";
}

std::vector<cricket::VideoFormat> VideoCapturerWrapper::GetSupportedFormats() const {
  return inner_->GetSupportedFormats();
}

bool VideoCapturerWrapper::GetBestCaptureFormat(const cricket::VideoFormat& desired,
                                                cricket::VideoFormat* best) const {
  return inner_->GetBestCaptureFormat(desired, best);
}

bool VideoCapturerWrapper::Start(const cricket::VideoFormat& format) {
  return inner_->Start(format);
}

// Starts are not counted, so one Stop here ends the capture for the inner capturer's other owner
// as well.
void VideoCapturerWrapper::Stop() {
  inner_->Stop();
}

bool VideoCapturerWrapper::IsRunning() const {
  return inner_->IsRunning();
}

CaptureState VideoCapturerWrapper::capture_state() const {
  return inner_->capture_state();
}

absl::optional<cricket::VideoFormat> VideoCapturerWrapper::GetCaptureFormat() const {
  return inner_->GetCaptureFormat();
}

void VideoCapturerWrapper::OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps) {
  inner_->OnOutputFormatRequest(width, height, fps);
}

void VideoCapturerWrapper::MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview) {
  inner_->MarkPreviewSink(sink, preview);
}

// The sink is registered with the inner capturer and stays there after the wrapper is deleted, so
// it has to be removed before the sink itself is destroyed.
void VideoCapturerWrapper::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                           const rtc::VideoSinkWants& wants) {
  inner_->AddOrUpdateSink(sink, wants);
}

void VideoCapturerWrapper::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  inner_->RemoveSink(sink);
}

}  // namespace zuv::base

// VideoCapturerWrapper: lets two owners share one capturer. A local camera
// stream keeps the real capturer (shared) and hands the video track source a
// wrapper as its sole owner; the wrapper forwards start, stop, state, formats,
// sinks and output requests to the inner capturer and captures nothing of its
// own. Deleting the wrapper drops only its reference: the inner capturer
// goes on running for its other owner.
//
// Threads: any thread, as the inner capturer allows (VideoCapturerBase
// allows all).
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/factory/video_capturer_base.h"

namespace zuv::base {

class VideoCapturerWrapper : public VideoCapturerBase {
 public:
  // `inner` must not be null.
  VideoCapturerWrapper(int32_t source_type, std::shared_ptr<VideoCapturerBase> inner, MvxConfigPtr config);
  ~VideoCapturerWrapper() override;

  int32_t source_type() const { return source_type_; }
  const std::shared_ptr<VideoCapturerBase>& inner() const { return inner_; }

  std::vector<cricket::VideoFormat> GetSupportedFormats() const override;
  bool GetBestCaptureFormat(const cricket::VideoFormat& desired, cricket::VideoFormat* best) const override;
  bool Start(const cricket::VideoFormat& format) override;
  void Stop() override;
  bool IsRunning() const override;
  CaptureState capture_state() const override;
  absl::optional<cricket::VideoFormat> GetCaptureFormat() const override;
  void OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps) override;
  void MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview) override;
  // The form with the added wants fields marks through MarkPreviewSink and
  // attaches through the form below, so it reaches the inner capturer too.
  using VideoCapturerBase::AddOrUpdateSink;
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;

 private:
  const int32_t source_type_;
  const std::shared_ptr<VideoCapturerBase> inner_;
  const MvxConfigPtr config_;
};

}  // namespace zuv::base

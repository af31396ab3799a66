#include "sdk/base/streams/local_stream_impl.h"

#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/factory/stream_labels.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_thread_helpers.h"

namespace zuv::base {

using stream_internal::Read;
using stream_internal::ReadOnSdkThread;
using stream_internal::Write;

LocalStreamImpl::~LocalStreamImpl() {
  VELA_LOG_T(INFO) << "LocalStreamImpl::dtor";
  // The level sink leaves the capture stage before it goes (the stage locks).
  UnregisterLevelSink();
  {
    std::lock_guard<std::mutex> lock(capture_mutex_);
    adapted_capturer_ = nullptr;
    frame_queue_ = nullptr;
  }
  screen_capturer_ = nullptr;
  // The tracks leave the media stream where the stream's media belongs: on
  // the SDK thread (in place, or waited for from an application thread).
  // An engine thread never waits for it; the core's release posts its own
  // steps there.
  if (rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = stream_ ? stream_->MediaStream() : nullptr) {
    if (sdk_thread::IsCurrent()) {
      RemoveAllTracks(*media_stream);
    } else if (!stream_internal::OnEngineThread()) {
      SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("~LocalStreamImpl"),
                        [media_stream] { RemoveAllTracks(*media_stream); }, true);
    }
  }
  constraints_.reset();
  for (const std::string& label : labels_) ReleaseStreamLabel(label);
  stream_internal::ReleaseStreamCore(RTC_FROM_HERE_WITH_FUNCTION("~LocalStreamImpl"), stream_, pc_factory_);
}

std::shared_ptr<CustomizedStreamParameters> LocalStreamImpl::LocalCustomizedParameters() const {
  return ReadOnSdkThread(RTC_FROM_HERE_WITH_FUNCTION("LocalCustomizedParameters"), weak_from_this(),
                         &LocalStreamImpl::customized_parameters_);
}

std::shared_ptr<DesktopStreamParameters> LocalStreamImpl::LocalDesktopParameters() const {
  return ReadOnSdkThread(RTC_FROM_HERE_WITH_FUNCTION("LocalDesktopParameters"), weak_from_this(),
                         &LocalStreamImpl::desktop_parameters_);
}

int32_t LocalStreamImpl::DegradationPreference() const {
  return Read(mutex_, degradation_preference_);
}

void LocalStreamImpl::SetDegradationPreference(int32_t preference) {
  Write(mutex_, degradation_preference_, preference);
}

std::shared_ptr<CaptureFrameQueue> LocalStreamImpl::frame_queue() const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return frame_queue_;
}

std::shared_ptr<AdaptedCapturer> LocalStreamImpl::adapted_capturer() const {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  return adapted_capturer_;
}

void LocalStreamImpl::MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview) {
  for (const CapturerVideoSource& own : own_sources_) own.source->MarkPreviewSink(sink, preview);
}

}  // namespace zuv::base

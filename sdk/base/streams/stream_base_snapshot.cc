// StreamBase::TakeSnapshot: a one-shot SnapshotSink on the first video
// track, held to one outcome (image, conversion failure or time-out) and
// taken off the track exactly once.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/media_helpers/snapshot_sink.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_impl.h"

namespace zuv::base {
namespace {

std::atomic<int> g_snapshot_timeout_ms{StreamBase::kSnapshotTimeoutMs};

// One request: the sink on its track until the first outcome. The outcome
// comes from the sink's thread (image or failure) or from the SDK thread
// (time-out); whichever is first takes the sink off and reports, the others
// find the request ended. A request dropped unended (its time-out dropped
// with a stopped SDK thread) still takes its sink off.
class SnapshotRequest {
 public:
  SnapshotRequest(rtc::scoped_refptr<webrtc::VideoTrackInterface> track,
                  std::shared_ptr<SnapshotSink> sink,
                  SnapshotSuccessCallback on_success,
                  SnapshotFailureCallback on_failure)
      : track_(std::move(track)),
        sink_(std::move(sink)),
        on_success_(std::move(on_success)),
        on_failure_(std::move(on_failure)) {}
  ~SnapshotRequest() { Detach(); }
  SnapshotRequest(const SnapshotRequest&) = delete;
  SnapshotRequest& operator=(const SnapshotRequest&) = delete;

  void Succeed(std::shared_ptr<VideoFrame> image) {
    if (!Detach())
      return;
    if (on_success_)
      on_success_(std::move(image));
  }
  void Fail(std::shared_ptr<Exception> exception) {
    if (!Detach())
      return;
    if (on_failure_)
      on_failure_(std::move(exception));
  }

 private:
  // True for the first caller only.
  bool Detach() {
    if (ended_.exchange(true))
      return false;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    std::shared_ptr<SnapshotSink> sink;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      track = std::move(track_);
      sink = std::move(sink_);
    }
    // After RemoveSink returns no frame is in the sink; then it may go.
    if (track && sink)
      track->RemoveSink(sink.get());
    return true;
  }

  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;  // guarded by mutex_
  std::shared_ptr<SnapshotSink> sink_;                     // guarded by mutex_
  const SnapshotSuccessCallback on_success_;
  const SnapshotFailureCallback on_failure_;
};

}  // namespace

void StreamBase::SetSnapshotTimeoutMs(int timeout_ms) {
  g_snapshot_timeout_ms = timeout_ms;
}

int StreamBase::snapshot_timeout_ms() {
  return g_snapshot_timeout_ms;
}

void StreamBase::TakeSnapshot(SnapshotOptions options,
                              SnapshotSuccessCallback on_success,
                              SnapshotFailureCallback on_failure) {
  VELA_LOG_T(INFO) << "StreamBase::TakeSnapshot";
  // Outcomes go to the application-observer queue, never to the caller.
  SnapshotSuccessCallback success;
  if (on_success) {
    success = [on_success](std::shared_ptr<VideoFrame> image) {
      SdkThread::Post2App("StreamBase::TakeSnapshot->OnSuccess", on_success, std::move(image));
    };
  }
  SnapshotFailureCallback failure;
  if (on_failure) {
    failure = [on_failure](std::shared_ptr<Exception> exception) {
      SdkThread::Post2App("StreamBase::TakeSnapshot->OnFailure", on_failure, std::move(exception));
    };
  }
  std::weak_ptr<StreamBase> weak = weak_from_this();
  SdkThread::Invoke(
      RTC_FROM_HERE_WITH_FUNCTION("TakeSnapshot"),
      [&] {
        if (const std::shared_ptr<StreamBase> core = weak.lock())
          core->SnapshotStep(options, std::move(success), std::move(failure));
      },
      true);
}

void StreamBase::SnapshotStep(SnapshotOptions options,
                              SnapshotSuccessCallback on_success,
                              SnapshotFailureCallback on_failure) {
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = MediaStream();
  if (!media_stream) {
    VELA_LOG_T(ERROR) << "it's not found media stream.";
    if (on_failure)
      on_failure(
          std::make_shared<Exception>(ExceptionType{StreamBase::kSnapshotNotFound}, "it's not found media stream"));
    return;
  }
  const webrtc::VideoTrackVector tracks = media_stream->GetVideoTracks();
  if (tracks.empty() || !tracks.front()) {
    VELA_LOG_T(ERROR) << "Attach failed because of no video tracks.";
    if (on_failure)
      on_failure(
          std::make_shared<Exception>(ExceptionType{StreamBase::kSnapshotNotFound}, "it's not found video track"));
    return;
  }
  if (tracks.size() > 1) {
    VELA_LOG_T(WARNING) << "There are more than one video tracks, the first one will be attached to renderer.";
  }
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> track = tracks.front();
  auto sink = std::make_shared<SnapshotSink>(options.format, options.mirror, pc_factory_);
  sink->SetStreamMirror(EffectiveSourceMirror());
  auto request = std::make_shared<SnapshotRequest>(track, sink, std::move(on_success), std::move(on_failure));
  std::weak_ptr<SnapshotRequest> weak_request = request;
  sink->SetOnSuccess([weak_request](std::shared_ptr<VideoFrame> image) {
    if (const std::shared_ptr<SnapshotRequest> r = weak_request.lock())
      r->Succeed(std::move(image));
  });
  sink->SetOnFailure([weak_request](std::shared_ptr<Exception> exception) {
    if (const std::shared_ptr<SnapshotRequest> r = weak_request.lock())
      r->Fail(std::move(exception));
  });
  track->AddOrUpdateSink(sink.get(), rtc::VideoSinkWants());
  // The time-out owns the request: it ends it unless an outcome came first.
  SdkThread::PostDelayed(
      RTC_FROM_HERE_WITH_FUNCTION("TakeSnapshot"),
      [request] {
        request->Fail(std::make_shared<Exception>(ExceptionType{StreamBase::kSnapshotFailed}, "snapshot timed out"));
      },
      snapshot_timeout_ms());
}

}  // namespace zuv::base

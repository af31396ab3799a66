// What the translation units of VideoCapturerImpl (lifecycle, delivery,
// reporting) share; not for other users.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/video_processing/video_processing.h"

namespace zuv::base {

// Slow-consumer dropper: at most 10 queued frames, dropping above 2.
inline constexpr int32_t kDropperLimit = 10;
inline constexpr float kDropperRatio = 0.2f;
// Frames waiting for the capture thread beyond which arrivals are dropped
// whatever the dropper says, so a stalled thread never queues without bound.
inline constexpr int kMaxQueuedFrames = 30;

// The capturer's registration with a processing stage.
class VideoCapturerImpl::ProcessingCallbackAdapter : public VideoProcessingCallback {
 public:
  explicit ProcessingCallbackAdapter(VideoCapturerImpl* owner) : owner_(owner) {}
  void ProcessCompleted(int dropped, const VideoCaptureFrame& frame) override {
    owner_->ProcessCompleted(dropped, frame);
  }

 private:
  VideoCapturerImpl* const owner_;
};

// Inline on the capture thread; posted (answering `posted_result`) when
// dispatched; otherwise a blocking call there. Posted bodies run only while
// the capturer lives. A blocking call made while posted work of this
// capturer is still queued waits behind it (a synchronous send would
// overtake it: a Start right after a posted Open would find nothing open).
template <class R, class F>
R VideoCapturerImpl::Run(const rtc::Location& location, bool dispatched, R posted_result, F&& body) {
  if (OnCaptureThread()) return body();
  if (dispatched) {
    std::weak_ptr<char> alive = alive_;
    proxy_->PostClosure(location, [alive, body = std::forward<F>(body)]() mutable {
      if (alive.expired()) return;
      body();
    });
    return posted_result;
  }
  if (async_mode_ && proxy_->size() > 0) {
    struct Call {
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
      R result{};
    };
    // Signals when the task runs or, on a quitting thread, is dropped unrun.
    struct Done {
      std::shared_ptr<Call> call;
      explicit Done(std::shared_ptr<Call> c) : call(std::move(c)) {}
      Done(Done&& other) noexcept = default;
      ~Done() {
        if (!call) return;
        std::lock_guard<std::mutex> lock(call->mutex);
        call->done = true;
        call->done_changed.notify_all();
      }
    };
    auto call = std::make_shared<Call>();
    proxy_->PostClosure(location, [done = Done(call), &body]() mutable {
      R result = body();
      std::lock_guard<std::mutex> lock(done.call->mutex);
      done.call->result = result;
    });
    std::unique_lock<std::mutex> lock(call->mutex);
    call->done_changed.wait(lock, [&] { return call->done; });
    return call->result;
  }
  return thread_->Invoke<R>(location, [&body]() -> R { return body(); });
}

// Every observer, in order, on the application observer queue; each task
// holds the observer weakly.
template <class F>
void VideoCapturerImpl::NotifyObservers(const char* caller, F&& call) {
  std::vector<std::weak_ptr<VideoCapturerObserver>> observers;
  {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observers = observers_;
  }
  for (const auto& observer : observers) {
    SdkThread::Post2App(caller, [observer, call] {
      if (std::shared_ptr<VideoCapturerObserver> target = observer.lock()) call(*target);
    });
  }
}

}  // namespace zuv::base

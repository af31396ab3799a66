/*
 * Moves each notification from the calling thread to the SDK thread: the caller only works out the
 * kind and posts a task, and the task calls the stream. Create is the way in, because it sets the
 * weak self-reference that the tasks copy; without it they would find no observer and do nothing.
 */
#include "sdk/base/delay/rtp_receiver_observer.h"

#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {

int32_t FirstPacketKind(cricket::MediaType media_type) {
  return media_type == cricket::MEDIA_TYPE_AUDIO ? kFirstPacketKindAudio : kFirstPacketKindVideo;
}

std::shared_ptr<RtpReceiverObserver> RtpReceiverObserver::Create(std::weak_ptr<RtpObserverListener> listener,
                                                                 std::shared_ptr<Stream> stream) {
  std::shared_ptr<RtpReceiverObserver> observer(new RtpReceiverObserver(std::move(listener), std::move(stream)));
  // Weak, since a shared pointer to itself would keep the observer alive for ever.
  observer->self_ = observer;
  return observer;
}

RtpReceiverObserver::RtpReceiverObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<Stream> stream)
    : listener_(std::move(listener)), stream_(std::move(stream)) {}

RtpReceiverObserver::~RtpReceiverObserver() = default;

void RtpReceiverObserver::OnFirstPacketReceived(cricket::MediaType media_type) {
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnFirstPacketReceived"),
                  [weak = self_, kind = FirstPacketKind(media_type)] {
                    // The locked pointer keeps the observer, and with it the stream, alive until
                    // the call returns, even if the owner lets go meanwhile. A null stream is
                    // skipped.
                    auto self = weak.lock();
                    if (self && self->stream_) self->stream_->TriggerOnStreamFirstPacketReceived(kind);
                  });
}

void RtpReceiverObserver::OnFirstVideoFrameReceived() {
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnFirstVideoFrameReceived"), [weak = self_] {
    auto self = weak.lock();
    if (self && self->stream_) self->stream_->TriggerOnStreamFirstVideoFrameReceived();
  });
}

}  // namespace zuv::base

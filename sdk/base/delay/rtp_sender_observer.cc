/*
 * Posts the first-packet-sent notification to the SDK thread, where the task calls the local
 * stream if the observer still exists. The kind is computed before posting, by the same function
 * the receiver side uses, so audio gives 1 and anything else 2 in both directions.
 */
#include "sdk/base/delay/rtp_sender_observer.h"

#include <utility>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {

std::shared_ptr<RtpSenderObserver> RtpSenderObserver::Create(std::weak_ptr<RtpObserverListener> listener,
                                                             std::shared_ptr<LocalStream> stream) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<RtpSenderObserver> observer(new RtpSenderObserver(std::move(listener), std::move(stream)));
  observer->self_ = observer;
  return observer;
}

RtpSenderObserver::RtpSenderObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<LocalStream> stream)
    : listener_(std::move(listener)), stream_(std::move(stream)) {}

RtpSenderObserver::~RtpSenderObserver() = default;

void RtpSenderObserver::OnFirstPacketSent(cricket::MediaType media_type) {
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnFirstPacketSent"),
                  [weak = self_, kind = FirstPacketKind(media_type)] {
                    // Holds the observer for the length of the call; after its release the lock
                    // gives null and the event is dropped.
                    auto self = weak.lock();
                    if (self && self->stream_) self->stream_->TriggerOnStreamFirstPacketSent(kind);
                  });
}

}  // namespace zuv::base

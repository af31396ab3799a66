// RtpReceiverObserver: watches one RTP receiver of a subscribed stream and
// turns the media engine's first-packet and first-video-frame notifications
// into the stream's events on the SDK thread.
//
// The peer connection channel creates one per receiver, owns it by shared
// pointer (Create), registers it with the receiver (SetObserver) and feeds
// OnFirstVideoFrameReceived from the receiver's frame transformer. The
// notifications come on media engine threads, touch only the observer's own
// references and return at once; each posts one task to the SDK thread that
// holds a weak reference to the observer and does nothing once the observer
// is gone. Repeated notifications are not filtered.
#pragma once

#include <memory>

#include "api/media_types.h"
#include "api/rtp_receiver_interface.h"
#include "sdk/base/streams/stream.h"

namespace zuv::base {

// What the channel hands every RTP observer: kept (weakly) for the
// observer's lifetime; the observers report to the stream, not to it.
class RtpObserverListener {
 public:
  virtual ~RtpObserverListener() = default;
};

// Kind of a first-packet event for a media type: 1 audio, 2 anything else.
int32_t FirstPacketKind(cricket::MediaType media_type);

class RtpReceiverObserver : public webrtc::RtpReceiverObserverInterface {
 public:
  // `stream`: the subscribed stream, kept alive by the observer.
  static std::shared_ptr<RtpReceiverObserver> Create(std::weak_ptr<RtpObserverListener> listener,
                                                     std::shared_ptr<Stream> stream);
  ~RtpReceiverObserver() override;
  RtpReceiverObserver(const RtpReceiverObserver&) = delete;
  RtpReceiverObserver& operator=(const RtpReceiverObserver&) = delete;

  // Media engine threads: the stream's TriggerOnStreamFirstPacketReceived
  // with the kind, and TriggerOnStreamFirstVideoFrameReceived.
  void OnFirstPacketReceived(cricket::MediaType media_type) override;
  virtual void OnFirstVideoFrameReceived();

  const std::shared_ptr<Stream>& stream() const { return stream_; }

 private:
  RtpReceiverObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<Stream> stream);

  std::weak_ptr<RtpReceiverObserver> self_;
  const std::weak_ptr<RtpObserverListener> listener_;
  const std::shared_ptr<Stream> stream_;
};

}  // namespace zuv::base

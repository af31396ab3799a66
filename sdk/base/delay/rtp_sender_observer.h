// RtpSenderObserver: watches one RTP sender of a published stream and turns
// its first-packet-sent notification into the stream's event on the SDK
// thread. The release has no observer interface on RTP senders; the channel
// feeds OnFirstPacketSent from the sender's frame transformer.
//
// Threads and lifetime as RtpReceiverObserver: created by the peer
// connection channel under a shared pointer; the notification comes on a
// media engine thread and posts one task to the SDK thread holding a weak
// reference, which does nothing once the observer is gone.
#pragma once

#include <memory>

#include "api/media_types.h"
#include "sdk/base/streams/stream.h"
#include "sdk/base/delay/rtp_receiver_observer.h"

namespace zuv::base {

// What an RTP sender reports to its observer.
class RtpSenderObserverInterface {
 public:
  virtual void OnFirstPacketSent(cricket::MediaType media_type) = 0;

 protected:
  virtual ~RtpSenderObserverInterface() = default;
};

class RtpSenderObserver : public RtpSenderObserverInterface {
 public:
  // `stream`: the published stream, kept alive by the observer.
  static std::shared_ptr<RtpSenderObserver> Create(std::weak_ptr<RtpObserverListener> listener,
                                                   std::shared_ptr<LocalStream> stream);
  ~RtpSenderObserver() override;
  RtpSenderObserver(const RtpSenderObserver&) = delete;
  RtpSenderObserver& operator=(const RtpSenderObserver&) = delete;

  // Media engine threads: the stream's TriggerOnStreamFirstPacketSent.
  void OnFirstPacketSent(cricket::MediaType media_type) override;

  const std::shared_ptr<LocalStream>& stream() const { return stream_; }

 private:
  RtpSenderObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<LocalStream> stream);

  std::weak_ptr<RtpSenderObserver> self_;
  const std::weak_ptr<RtpObserverListener> listener_;
  const std::shared_ptr<LocalStream> stream_;
};

}  // namespace zuv::base

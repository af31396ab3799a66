// The media engine of one peer connection of the media server's
// one-connection mode: a peer-connection factory of its own, with its own
// worker and signalling threads and hardware-free audio device, on the
// server's network thread. A connection's packets, receive streams and
// senders then keep to its own worker thread: an uplink flooded with the
// packets of a hundred streams does not hold up the blocking worker calls
// with which a downlink's renegotiation puts a hundred senders in place. Its
// offer/answer work keeps to its own signalling thread: one connection's
// renegotiation does not wait for another's.
//
// Threads: made and destroyed on the server's control thread (no peer
// connection of its factory may outlive it); the factory is used as any
// peer-connection factory is.
#pragma once

#include <memory>
#include <string>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

namespace vela::media_server {

class ConnectionEngine {
 public:
  // Null (and `error`) when the factory cannot be made.
  static std::unique_ptr<ConnectionEngine> Create(rtc::Thread* network, const std::string& name, std::string* error);
  ~ConnectionEngine();
  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  webrtc::PeerConnectionFactoryInterface* factory() const { return factory_.get(); }
  rtc::Thread* worker() const { return worker_.get(); }
  rtc::Thread* signaling() const { return signaling_.get(); }

 private:
  ConnectionEngine() = default;

  std::unique_ptr<rtc::Thread> signaling_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<webrtc::TaskQueueFactory> device_queues_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> device_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace vela::media_server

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
// Making one (threads, audio device, factory) takes 10 to 40 ms of a busy
// host, and a joining client asks for two connections at once: Take hands out
// an engine made ahead on a thread of its own, so that a new connection's
// answer does not wait for it, and Retire destroys a finished one there.
//
// Threads: Create, Take, Retire and DropSpares on the server's control
// thread (no peer connection of an engine's factory may outlive it); the
// factory is used as any peer-connection factory is.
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
  // Null (and `error`) when the factory cannot be made. `forward`: its
  // senders forward publications' encoded frames where the codec matches
  // (forward_frames.h).
  static std::unique_ptr<ConnectionEngine> Create(rtc::Thread* network, const std::string& name, std::string* error,
                                                  bool forward = false);
  // An engine on `network` made ahead when one is ready, or being made (it
  // is waited for), else one made now; then the spares of `network` are made
  // up to kSpares again, on a thread of their own. Null (and `error`) as
  // Create; spares of each `forward` kind apart.
  static std::unique_ptr<ConnectionEngine> Take(rtc::Thread* network, std::string* error, bool forward = false);
  // Engines made from now on take FlexFEC-03, which our Reed-Solomon FEC
  // stands in for where the registry names a stream (media_server.h,
  // our_fec), and our FEC controller. Set before the first Take.
  static void SetOurFec(bool on);
  // Destroys `engine` (its peer connections closed and released) on the
  // spares' retiring thread of its network, or here when that has none.
  static void Retire(std::unique_ptr<ConnectionEngine> engine);
  // Destroys the spares of `network`, the engines retired there and the two
  // threads: before the network thread goes.
  static void DropSpares(rtc::Thread* network);
  // Engines of one network kept made ahead: a joining client's uplink and
  // downlink.
  static constexpr size_t kSpares = 2;
  // How many of `network`'s spares of that kind are ready now.
  static size_t ReadySpares(rtc::Thread* network, bool forward = false);
  ~ConnectionEngine();
  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  webrtc::PeerConnectionFactoryInterface* factory() const { return factory_.get(); }
  rtc::Thread* worker() const { return worker_.get(); }
  rtc::Thread* signaling() const { return signaling_.get(); }

 private:
  ConnectionEngine() = default;

  rtc::Thread* network_ = nullptr;
  std::unique_ptr<rtc::Thread> signaling_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<webrtc::TaskQueueFactory> device_queues_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> device_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace vela::media_server

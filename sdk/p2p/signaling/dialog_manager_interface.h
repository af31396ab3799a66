// What the peer-to-peer signalling client needs of the call dialog layer: the
// transport, the observer, the dialog manager's operations and the way one is
// made. DialogManager implements DialogManagerInterface; the client makes it
// with DialogManager::Create unless a maker was installed with
// SetDialogManagerMaker (tests). Every operation is called on the SDK thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"
#include "sdk/p2p/p2p_statistics.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace zuv::p2p {

// Mute flags a dialog carries: audio muted, then video muted.
struct MuteFlags {
  bool audio_muted = false;
  bool video_muted = false;
  bool operator==(const MuteFlags&) const = default;
};

// Takes the messages a transport receives. Implemented by the transaction
// layer; called on any thread, and the message is copied before the call
// returns.
class P2pSignalingReceiver {
 public:
  virtual ~P2pSignalingReceiver() = default;
  virtual void OnReceiveSignaling(const SignalingMessage& message) = 0;
};

// The integrator's signalling transport: it alone chooses the wire form of a
// message. Send runs on "zuv-sdk-app-observer-queue"; its callbacks and
// OnReceiveSignaling may come on any thread.
class SignalingTransport {
 public:
  virtual ~SignalingTransport() = default;
  virtual void SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) = 0;
  virtual void Send(const SignalingMessage& message,
                    std::function<void()> on_success,
                    std::function<void(int32_t code, const std::string& message)> on_failure) = 0;
};
using P2pSignalingTransport = SignalingTransport;

// Reports of the dialog layer, on the SDK thread. Action 0 is a candidate
// added, 1 candidates removed.
class DialogManagerObserver {
 public:
  virtual ~DialogManagerObserver() = default;
  virtual void OnCalleeTry(const std::string& call_id, const Party& callee, const std::string& attachment) {}
  virtual void OnCalleeRing(const std::string& call_id, const Party& callee, const std::string& attachment) {}
  virtual void OnCalleeAccept(const std::string& call_id, const Party& callee, const std::string& sdp) {}
  virtual void OnIncomingCall(const std::string& call_id,
                              const Party& caller,
                              const std::string& call_type,
                              const std::string& biz_type,
                              const std::string& sdp,
                              const std::string& attachment) {}
  virtual void OnCallerConfirmed(const std::string& call_id, const Party& caller) {}
  virtual void OnSessionUpdate(const std::string& call_id,
                               const Party& peer,
                               uint8_t action,
                               const std::string& payload) {}
  virtual void OnRemoteStatusChanged(const std::string& call_id, bool audio_muted, bool video_muted) {}
  virtual void OnReceiveCustomMessage(const std::string& call_id,
                                      const std::string& message_id,
                                      const std::string& content_type,
                                      const std::string& content) {}
  virtual void OnReceiveCustomMessageResponse(const std::string& message_id,
                                              const std::string& content_type,
                                              const std::string& content) {}
  virtual void OnHangup(const std::string& call_id,
                        const Party& peer,
                        int32_t reason,
                        const std::string& extra) {}
  virtual void OnTerminated() {}
};

using SuccessCallback = std::function<void()>;
using MessageIdCallback = std::function<void(const std::string& message_id)>;
using FailureCallback = std::function<void(int32_t code, const std::string& message)>;

class DialogManagerInterface {
 public:
  virtual ~DialogManagerInterface() = default;

  virtual void MakeCall(const std::string& call_id,
                        const Party& peer,
                        const std::string& call_type,
                        const std::string& biz_type,
                        const std::string& sdp,
                        const std::string& attachment,
                        const MuteFlags& mute,
                        SuccessCallback on_success,
                        FailureCallback on_failure) = 0;
  virtual void AcceptCall(const std::string& call_id,
                          const std::string& sdp,
                          const MuteFlags& mute,
                          SuccessCallback on_success,
                          FailureCallback on_failure) = 0;
  virtual void ConfirmCall(const std::string& call_id,
                           SuccessCallback on_success,
                           FailureCallback on_failure) = 0;
  virtual void UpdateSession(const std::string& call_id,
                             uint8_t action,
                             const std::string& payload,
                             SuccessCallback on_success,
                             FailureCallback on_failure) = 0;
  virtual void UpdateSessionStatus(const std::string& call_id,
                                   const MuteFlags& mute,
                                   SuccessCallback on_success,
                                   FailureCallback on_failure) = 0;
  virtual void SendCustomMessage(const std::string& call_id,
                                 const std::string& content_type,
                                 const std::string& content,
                                 MessageIdCallback on_success,
                                 FailureCallback on_failure) = 0;
  virtual void RespondCustomMessage(const std::string& message_id,
                                    const std::string& content_type,
                                    const std::string& content,
                                    SuccessCallback on_success,
                                    FailureCallback on_failure) = 0;
  virtual void Hangup(const std::string& call_id,
                      int32_t reason,
                      const std::string& extra,
                      bool release_only,
                      SuccessCallback on_success,
                      FailureCallback on_failure) = 0;
  virtual void KeepCallAlive(const std::string& call_id) = 0;
  virtual void SetRingAttachment(const std::string& attachment) = 0;
  virtual void EnableVideoCall(bool enabled) = 0;
};

// Makes a dialog manager on the SDK thread: local party, transport, weak
// observer, weak statistics (may be empty), configuration (may be empty).
using DialogManagerMaker = std::function<std::shared_ptr<DialogManagerInterface>(
    const Party& local,
    std::shared_ptr<SignalingTransport> transport,
    std::weak_ptr<DialogManagerObserver> observer,
    std::weak_ptr<P2pStatistics> statistics,
    std::shared_ptr<vela::media::MvxConfig> config)>;

// Installs the maker (null removes it). Thread-safe.
void SetDialogManagerMaker(DialogManagerMaker maker);
DialogManagerMaker GetDialogManagerMaker();

}  // namespace zuv::p2p

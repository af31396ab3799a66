// What the peer-to-peer signalling client needs of the call dialog layer: the
// parties, the dialog manager's operations and the way one is made. The
// dialog layer implements DialogManagerInterface and installs its maker with
// SetDialogManagerMaker; every operation is called on the SDK thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"

namespace zuv::p2p {

// A party of a call: the local user, or the peer.
struct Party {
  std::string uid;
  std::string domain;
  std::string nick;
  std::string did;
  std::string ua;
  bool operator==(const Party&) const = default;
};

// Mute flags a dialog carries: audio muted, then video muted.
struct MuteFlags {
  bool audio_muted = false;
  bool video_muted = false;
  bool operator==(const MuteFlags&) const = default;
};

// The transport the transaction layer sends and receives through (opaque here).
class SignalingTransport {
 public:
  virtual ~SignalingTransport() = default;
};

// Reports of the dialog layer; the operations belong to the dialog layer.
class DialogManagerObserver {
 public:
  virtual ~DialogManagerObserver() = default;
};

class P2pStatistics;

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

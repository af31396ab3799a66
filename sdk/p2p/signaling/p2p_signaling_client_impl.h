// P2pSignalingClientImpl: the signalling client of one-to-one calls. Every
// operation runs synchronously on the SDK thread and calls the dialog
// manager there; result callbacks are re-posted to the application observer
// queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/p2p/signaling/dialog_manager_interface.h"

namespace zuv::p2p {

using P2pSignalingObserver = DialogManagerObserver;

class P2pSignalingClient {
 public:
  virtual ~P2pSignalingClient() = default;

  virtual void MakeCall(const std::string& call_id,
                        const Party& peer,
                        const std::string& call_type,
                        const std::string& biz_type,
                        const std::string& sdp,
                        bool audio_mute,
                        bool video_mute,
                        const std::string& attachment,
                        SuccessCallback on_success,
                        FailureCallback on_failure) = 0;
  virtual void AcceptCall(const std::string& call_id,
                          const std::string& sdp,
                          bool audio_mute,
                          bool video_mute,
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
  virtual void UpdateSessionStatus(const std::string& call_id,
                                   bool audio_mute,
                                   bool video_mute,
                                   SuccessCallback on_success,
                                   FailureCallback on_failure) = 0;
  virtual void EnableVideoCall(bool enabled) = 0;
};

class P2pSignalingClientImpl : public P2pSignalingClient {
 public:
  // Builds the dialog manager on the SDK thread, through the installed maker
  // when there is one, else DialogManager::Create. Empty when the SDK thread
  // is not running or no dialog manager was made (an identity without uid,
  // domain or did; no transport).
  static std::shared_ptr<P2pSignalingClient> Create(
      const Party& identity,
      std::shared_ptr<SignalingTransport> transport,
      std::shared_ptr<P2pSignalingObserver> observer,
      std::shared_ptr<vela::media::MvxConfig> config);

  // Releases the dialog manager and the observer on the SDK thread (on this
  // thread when the SDK thread no longer runs).
  ~P2pSignalingClientImpl() override;

  void MakeCall(const std::string& call_id,
                const Party& peer,
                const std::string& call_type,
                const std::string& biz_type,
                const std::string& sdp,
                bool audio_mute,
                bool video_mute,
                const std::string& attachment,
                SuccessCallback on_success,
                FailureCallback on_failure) override;
  void AcceptCall(const std::string& call_id,
                  const std::string& sdp,
                  bool audio_mute,
                  bool video_mute,
                  SuccessCallback on_success,
                  FailureCallback on_failure) override;
  void ConfirmCall(const std::string& call_id,
                   SuccessCallback on_success,
                   FailureCallback on_failure) override;
  void UpdateSession(const std::string& call_id,
                     uint8_t action,
                     const std::string& payload,
                     SuccessCallback on_success,
                     FailureCallback on_failure) override;
  void SendCustomMessage(const std::string& call_id,
                         const std::string& content_type,
                         const std::string& content,
                         MessageIdCallback on_success,
                         FailureCallback on_failure) override;
  void RespondCustomMessage(const std::string& message_id,
                            const std::string& content_type,
                            const std::string& content,
                            SuccessCallback on_success,
                            FailureCallback on_failure) override;
  void Hangup(const std::string& call_id,
              int32_t reason,
              const std::string& extra,
              bool release_only,
              SuccessCallback on_success,
              FailureCallback on_failure) override;
  void KeepCallAlive(const std::string& call_id) override;
  void SetRingAttachment(const std::string& attachment) override;
  void UpdateSessionStatus(const std::string& call_id,
                           bool audio_mute,
                           bool video_mute,
                           SuccessCallback on_success,
                           FailureCallback on_failure) override;
  void EnableVideoCall(bool enabled) override;

  // Mute flags of the last MakeCall, AcceptCall or UpdateSessionStatus.
  MuteFlags mute_flags() const;

 private:
  P2pSignalingClientImpl(std::shared_ptr<DialogManagerInterface> dialog_manager,
                         std::shared_ptr<P2pSignalingObserver> observer);

  std::shared_ptr<DialogManagerInterface> dialog_manager_;
  std::shared_ptr<P2pSignalingObserver> observer_;
  bool audio_mute_ = false;  // SDK thread
  bool video_mute_ = false;  // SDK thread
};

}  // namespace zuv::p2p

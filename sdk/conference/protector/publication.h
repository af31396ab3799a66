// ConferencePublication: the application's handle on one published local
// stream. It owns no media and sends no signalling: every operation runs on
// the SDK thread (the caller blocks until it has run) and forwards, with the
// session id, to the conference client it holds weakly. Application
// callbacks and observer events arrive on "zuv-sdk-app-observer-queue".
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

class ConferencePublicationObserver {
 public:
  virtual ~ConferencePublicationObserver() = default;
  virtual void OnEnded() {}
  virtual void OnMute(TrackKind kind) {}
  virtual void OnUnmute(TrackKind kind) {}
};

class ConferencePublication {
 public:
  virtual ~ConferencePublication() = default;
  // Role 0 "communication", 1 "multimedia" (the client rejects others).
  virtual void SetAudioStreamRole(int32_t role, SuccessCallback on_success,
                                  FailureCallback on_failure) = 0;
  virtual void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
                    const SignalingRequestOptions& options) = 0;
  virtual void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
                      const SignalingRequestOptions& options) = 0;
  // Unpublishes (once); the publication is ended from then on.
  virtual void Stop() = 0;
  virtual void AddObserver(std::weak_ptr<ConferencePublicationObserver> observer) = 0;
  virtual void RemoveObserver(std::weak_ptr<ConferencePublicationObserver> observer) = 0;
  virtual void SetSwitchNetworkSmartlyEnable(bool enable) = 0;
  virtual void SetNetowrkDualChannelEnable(bool enable) = 0;
  virtual void SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) = 0;
  // Only video (kind 2) can be republished.
  virtual void Republish(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  virtual std::string SessionId() const = 0;
  virtual std::string AudioSessionId() const = 0;
  virtual std::string VideoSessionId() const = 0;
  virtual bool IsEnded() const = 0;
};

class ConferencePublicationImpl : public ConferencePublication, public ConferenceStreamObserver {
 public:
  using ConfigSlot = std::shared_ptr<std::shared_ptr<vela::media::MvxConfig>>;

  // Multi-connection client: the session id the server assigned; the audio
  // and video session ids are that id when the flag is set, else empty.
  // SDK thread. Does not contact the client.
  static std::shared_ptr<ConferencePublicationImpl> Create(std::weak_ptr<ConferenceObjectClient> client,
                                                           const std::string& session_id,
                                                           const std::string& stream_id,
                                                           const ConfigSlot& config_slot,
                                                           bool has_audio,
                                                           bool has_video);
  // One-connection client: the session id is the stream id.
  static std::shared_ptr<ConferencePublicationImpl> Create(std::weak_ptr<ConferenceObjectClient> client,
                                                           const std::string& audio_session_id,
                                                           const std::string& video_session_id,
                                                           const std::string& stream_id,
                                                           const ConfigSlot& config_slot);
  ~ConferencePublicationImpl() override;

  ConferencePublicationImpl(const ConferencePublicationImpl&) = delete;
  ConferencePublicationImpl& operator=(const ConferencePublicationImpl&) = delete;

  void SetAudioStreamRole(int32_t role, SuccessCallback on_success,
                          FailureCallback on_failure) override;
  void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) override;
  void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
            const SignalingRequestOptions& options) override;
  void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) override;
  void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
              const SignalingRequestOptions& options) override;
  void Stop() override;
  void AddObserver(std::weak_ptr<ConferencePublicationObserver> observer) override;
  void RemoveObserver(std::weak_ptr<ConferencePublicationObserver> observer) override;
  void SetSwitchNetworkSmartlyEnable(bool enable) override;
  void SetNetowrkDualChannelEnable(bool enable) override;
  void SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) override;
  void Republish(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
                 const SignalingRequestOptions& options) override;
  std::string SessionId() const override { return session_id_; }
  std::string AudioSessionId() const override { return audio_session_id_; }
  std::string VideoSessionId() const override { return video_session_id_; }
  bool IsEnded() const override { return ended_.load(); }

  // ConferenceStreamObserver; SDK thread (fatal check).
  void OnStreamMuteOrUnmute(const std::string& stream_id, TrackKind kind, bool muted) override;

 private:
  ConferencePublicationImpl(std::weak_ptr<ConferenceObjectClient> client,
                            const std::string& session_id,
                            const std::string& stream_id,
                            const std::string& audio_session_id,
                            const std::string& video_session_id,
                            const ConfigSlot& config_slot);

  enum class Event { kEnded, kMute, kUnmute };
  void NotifyObservers(Event event, TrackKind kind, const rtc::Location& location);

  using ClientCall =
      std::function<void(ConferenceObjectClient& client, SuccessCallback, FailureCallback)>;
  // Runs `call` on the SDK thread with the live client and the logged callbacks
  // of `operation`; fails with "Session ended." once the session or client is gone.
  void CallClient(const char* operation, SuccessCallback on_success, FailureCallback on_failure,
                  const ClientCall& call);

  std::weak_ptr<ConferencePublicationImpl> self_;
  std::weak_ptr<ConferenceObjectClient> client_;
  const std::string session_id_;
  const std::string stream_id_;
  const std::string audio_session_id_;
  const std::string video_session_id_;
  std::atomic<bool> ended_{false};
  std::vector<std::weak_ptr<ConferencePublicationObserver>> observers_;  // SDK thread
  std::shared_ptr<vela::media::MvxConfig> mvx_config_;
  ConfigSlot mvx_config_slot_;
};

}  // namespace zuv::conference

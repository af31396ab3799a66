// ConferenceSubscription: the application's handle on one subscribed remote
// stream. It owns no media: every operation forwards, with the session id, to
// the conference client it holds weakly. By default operations run on the
// SDK thread and the caller blocks until they have run; with asynchronous
// operations (one-connection client) ApplyOptions, SetVideoSuperResolution-
// Config, Stop and the destructor queue their work instead. Application
// callbacks and observer events arrive on "zuv-sdk-app-observer-queue".
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

class ConferenceSubscriptionObserver {
 public:
  virtual ~ConferenceSubscriptionObserver() = default;
  virtual void OnEnded() {}
  virtual void OnMute(TrackKind kind) {}
  virtual void OnUnmute(TrackKind kind) {}
};

class ConferenceSubscription {
 public:
  virtual ~ConferenceSubscription() = default;
  virtual void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
                    const SignalingRequestOptions& options) = 0;
  virtual void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void SetVideoSuperResolutionConfig(const VideoSuperResolutionConfig& config) = 0;
  virtual void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
                      const SignalingRequestOptions& options) = 0;
  // The client's result, -1 when the client is gone or the call could not run.
  virtual int32_t SetStreamVolumeGain(float gain) = 0;
  virtual int32_t EnableStreamVadChangedNotifier(bool enable) = 0;
  // Unsubscribes once. Fails ("Session ended.", type 3003) when the client
  // is gone or the subscription has already ended.
  virtual void Stop(SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual bool IsEnded() const = 0;
  virtual std::string SessionId() const = 0;
  virtual void ApplyOptions(const SubscriptionUpdateOptions& options, SuccessCallback on_success,
                            FailureCallback on_failure) = 0;
  virtual void AddObserver(std::weak_ptr<ConferenceSubscriptionObserver> observer) = 0;
  virtual void RemoveObserver(std::weak_ptr<ConferenceSubscriptionObserver> observer) = 0;
  virtual void SetSwitchNetworkSmartlyEnable(bool enable) = 0;
  virtual void SetNetowrkDualChannelEnable(bool enable) = 0;
};

class ConferenceSubscriptionImpl : public ConferenceSubscription, public ConferenceStreamObserver {
 public:
  // SDK thread. Empty when the client is gone; otherwise registers the new
  // object with the client's stream-observer list.
  static std::shared_ptr<ConferenceSubscriptionImpl> Create(std::weak_ptr<ConferenceObjectClient> client,
                                                            const std::string& session_id,
                                                            const std::string& stream_id,
                                                            bool async_operations);
  ~ConferenceSubscriptionImpl() override;

  ConferenceSubscriptionImpl(const ConferenceSubscriptionImpl&) = delete;
  ConferenceSubscriptionImpl& operator=(const ConferenceSubscriptionImpl&) = delete;

  void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) override;
  void Mute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
            const SignalingRequestOptions& options) override;
  void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure) override;
  void SetVideoSuperResolutionConfig(const VideoSuperResolutionConfig& config) override;
  void Unmute(TrackKind kind, SuccessCallback on_success, FailureCallback on_failure,
              const SignalingRequestOptions& options) override;
  int32_t SetStreamVolumeGain(float gain) override;
  int32_t EnableStreamVadChangedNotifier(bool enable) override;
  void Stop(SuccessCallback on_success, FailureCallback on_failure) override;
  bool IsEnded() const override { return ended_.load(); }
  std::string SessionId() const override { return session_id_; }
  void ApplyOptions(const SubscriptionUpdateOptions& options, SuccessCallback on_success,
                    FailureCallback on_failure) override;
  void AddObserver(std::weak_ptr<ConferenceSubscriptionObserver> observer) override;
  void RemoveObserver(std::weak_ptr<ConferenceSubscriptionObserver> observer) override;
  void SetSwitchNetworkSmartlyEnable(bool enable) override;
  void SetNetowrkDualChannelEnable(bool enable) override;

  // ConferenceStreamObserver; SDK thread (fatal check).
  void OnStreamMuteOrUnmute(const std::string& stream_id, TrackKind kind, bool muted) override;
  // Stops the subscription (with empty callbacks) when it is this stream.
  void OnStreamRemoved(const std::string& stream_id) override;

  // Last configuration handed to the client (SDK thread).
  VideoSuperResolutionConfig super_resolution_config() const { return super_resolution_config_; }

 private:
  ConferenceSubscriptionImpl(std::weak_ptr<ConferenceObjectClient> client,
                             const std::string& session_id,
                             const std::string& stream_id,
                             bool async_operations);

  // kMute/kUnmute follow a successful request; kStreamMute/kStreamUnmute
  // come from the client's stream events.
  enum class Event { kEnded, kMute, kUnmute, kStreamMute, kStreamUnmute };
  void NotifyObservers(Event event, TrackKind kind, const rtc::Location& location);
  void MuteOrUnmute(bool mute, TrackKind kind, SuccessCallback on_success,
                    FailureCallback on_failure, const SignalingRequestOptions& options);

  std::weak_ptr<ConferenceSubscriptionImpl> self_;
  std::weak_ptr<ConferenceObjectClient> client_;
  const std::string session_id_;
  const std::string stream_id_;
  std::atomic<bool> ended_{false};
  std::vector<std::weak_ptr<ConferenceSubscriptionObserver>> observers_;  // SDK thread
  VideoSuperResolutionConfig super_resolution_config_;                    // SDK thread
  const bool async_operations_;
};

}  // namespace zuv::conference

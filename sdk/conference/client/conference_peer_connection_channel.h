// What the conference client needs of the objects that carry its media: the
// local stream it publishes, the peer connection channel it keeps per
// publication or subscription, the records it configures them with, and the
// media engine's audio streams that it reaches on the media worker thread.
// The client makes channels and reaches the audio streams only through
// ConferenceStreamServices, so that the modules providing them plug in.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/rtc_certificate.h"
#include "rtc_base/thread.h"
#include "sdk/base/media_stream_faces.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/client/conference_remote_stream.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::base {

class EncodedFrameObserver;
class PeerConnectionDependencyFactory;

}  // namespace zuv::base

namespace zuv::conference {

inline constexpr int32_t kDefaultPublishTimeoutMs = 120000;
inline constexpr int32_t kDefaultSubscribeTimeoutMs = 120000;

struct AudioEncodingSpec {
  AudioCodecSpec codec;
  uint64_t max_bitrate = 0;  // 0: not set
  bool operator==(const AudioEncodingSpec&) const = default;
};

struct VideoEncodingSpec {
  VideoCodecSpec codec;
  uint64_t max_bitrate = 0;  // 0: not set
  bool hardware_accelerated = false;
  bool operator==(const VideoEncodingSpec&) const = default;
};

struct PublishOptions {
  std::vector<AudioEncodingSpec> audio;
  std::vector<VideoEncodingSpec> video;
  // Acknowledgement time-out of the publish request (none when not above 0).
  int32_t timeout_ms = kDefaultPublishTimeoutMs;
  int32_t reserved = 0;
};

struct SubscribeOptions {
  struct Audio {
    bool disabled = false;
    std::vector<AudioCodecSpec> codecs;
  } audio;
  struct Video {
    bool disabled = false;
    std::vector<VideoCodecSpec> codecs;
    uint64_t width = 0;
    uint64_t height = 0;
    // Lets the channel leave the resolution out for one stream kind.
    bool omit_resolution = true;
    double frame_rate = 0;
    double bitrate_multiplier = 0;
    uint64_t keyframe_interval = 0;
    int32_t reserved = 0;
    // Acknowledgement time-out of the subscribe request.
    int32_t timeout_ms = kDefaultSubscribeTimeoutMs;
  } video;
  // Selective audio asked of the server.
  bool selective = false;
  // Taken while simultaneous interpretation is in use: no selective audio.
  bool simultaneous_interpretation = false;
};

// What a new channel is made with.
struct PeerConnectionChannelConfiguration {
  PeerConnectionChannelConfiguration()
      : rtc(webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive) {}
  webrtc::PeerConnectionInterface::RTCConfiguration rtc;
  std::vector<VideoEncodingSpec> video;
  std::vector<AudioEncodingSpec> audio;
  int32_t publish_timeout_ms = -1;    // -1: none
  int32_t subscribe_timeout_ms = -1;  // -1: none
};

// Video super-resolution of the subscriptions: one part for camera streams,
// one for screen shares, and which part the last change addressed.
struct SuperResolutionSettings {
  struct Part {
    bool enable = false;
    std::string model;
    bool not_degraded = true;
    bool operator==(const Part&) const = default;
  };
  Part camera;
  Part screen;
  bool is_screen = false;
  bool operator==(const SuperResolutionSettings&) const = default;
};

// One peer connection for one publication or subscription. Every operation
// runs on the SDK thread except SetSelectiveOutputVolume (media worker
// thread). Each operation with continuations calls exactly one of them
// later, on the SDK thread.
class ConferencePeerConnectionChannel : public ConferencePeerConnectionChannelInterface {
 public:
  // GetSecondaryId: the session id (empty until the server gave one).
  // GetStreamId: the id of the remote stream object a subscription holds
  // (empty for a publication).
  // The id of the stream the channel publishes or subscribes, recorded when
  // Publish or Subscribe starts.
  virtual std::string GetChannelStreamId() const = 0;
  // SSRC of the audio receive stream, 0 when none.
  virtual uint32_t GetAudioSsrc() const = 0;
  // The published local stream, or the subscribed remote stream (else empty).
  virtual std::shared_ptr<zuv::base::LocalStream> GetLocalStream() const = 0;
  virtual std::shared_ptr<RemoteStream> GetRemoteStream() const = 0;
  // ICE connected or completed (cleared on failure, unpublish, unsubscribe).
  virtual bool IsConnected() const = 0;

  virtual void AddObserver(std::weak_ptr<ConferencePcChannelObserver> observer) = 0;
  virtual void SetCustomerInfo(const std::string& key, const std::string& value) = 0;
  virtual void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) = 0;
  virtual void SetAudioSfuEnabled(bool enabled) = 0;
  virtual void SetSupportAudioSelective(bool value) = 0;
  virtual bool SupportAudioSelective() const = 0;
  virtual void SetSsrcGroups(const std::map<std::string, std::map<uint32_t, uint32_t>>& groups) = 0;

  virtual void Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                       SessionCallback on_success,
                       FailureCallback on_failure) = 0;
  virtual void Subscribe(std::shared_ptr<RemoteStream> stream,
                         const SubscribeOptions& options,
                         SessionCallback on_success,
                         FailureCallback on_failure) = 0;
  virtual void Unpublish(const std::string& session_id, SuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void Unsubscribe(const std::string& session_id,
                           SuccessCallback on_success,
                           FailureCallback on_failure) = 0;

  // Stream-control messages "pause" / "play" for the track kinds.
  virtual void PauseAudio(SuccessCallback on_success, FailureCallback on_failure,
                          const SignalingRequestOptions& options) = 0;
  virtual void PauseVideo(SuccessCallback on_success, FailureCallback on_failure,
                          const SignalingRequestOptions& options) = 0;
  virtual void PauseAudioVideo(SuccessCallback on_success, FailureCallback on_failure,
                               const SignalingRequestOptions& options) = 0;
  virtual void PlayAudio(SuccessCallback on_success, FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  virtual void PlayVideo(SuccessCallback on_success, FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  virtual void PlayAudioVideo(SuccessCallback on_success, FailureCallback on_failure,
                              const SignalingRequestOptions& options) = 0;
  // Role 0 "communication", 1 "multimedia".
  virtual void SetAudioStreamRole(int32_t role, SuccessCallback on_success, FailureCallback on_failure) = 0;

  virtual void SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) = 0;
  // Keys "performance" and "audio".
  virtual void SetConfig(const std::string& key, bool enable) = 0;
  virtual void SetDegradationPreference(int32_t preference, const std::string& stream_id, bool on_publish) = 0;
  virtual void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                       zuv::base::EncodedFrameObserver* observer) = 0;
  virtual void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) = 0;
  virtual void SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings) = 0;
  // Media worker thread only.
  virtual void SetSelectiveOutputVolume(uint32_t ssrc, double gain) = 0;
  // Refreshes the subscription description after a subscription update.
  virtual void UpdateSubscribeInfo(const SubscriptionUpdateOptions& options) = 0;
  virtual void DetachReceiverObserver(const std::string& stream_id) = 0;
};

// The media engine's audio stream registered under an SSRC (media worker
// thread only).
class AudioStreamControl {
 public:
  virtual ~AudioStreamControl() = default;
  virtual void SetVolumeGain(uint32_t ssrc, float gain) = 0;
  virtual void EnableVadChangedNotifier(const std::string& session_id, bool enable) = 0;
};

// The media engine's audio transport. FindSendingStream runs on
// WorkerThread() only; the stream it returns stays valid for that task.
class AudioTransportLookup {
 public:
  virtual ~AudioTransportLookup() = default;
  virtual rtc::Thread* WorkerThread() = 0;
  virtual AudioStreamControl* FindSendingStream(uint32_t ssrc) = 0;
};

using ConferencePcChannelPtr = std::shared_ptr<ConferencePeerConnectionChannel>;

// How the client reaches the media objects. Every member may stay unset: a
// client without a channel maker fails publish and subscribe with 3001, the
// other steps are left out (logged).
struct ConferenceStreamServices {
  std::function<ConferencePcChannelPtr(const PeerConnectionChannelConfiguration& configuration,
                                       const std::shared_ptr<ConferenceClientStatistics>& statistics,
                                       const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
                                       const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
                                       const MvxConfigPtr& config)>
      make_channel;
  // The process-wide DTLS certificate, empty when none can be made.
  std::function<rtc::scoped_refptr<rtc::RTCCertificate>()> dtls_certificate;
  std::function<std::shared_ptr<AudioTransportLookup>(
      const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context)>
      audio_transport;
  // Switches the media engine's SFU audio mixer on (blocks until done).
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context)>
      enable_sfu_audio_mixer;
  // The media engine's hook made before an unpublish with "arcrtc_general".
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context)> before_unpublish;
};

// The full channel of a list entry, or null for other entries.
inline ConferencePeerConnectionChannel* FullChannel(const std::shared_ptr<ConferencePeerConnectionChannelInterface>& c) {
  return dynamic_cast<ConferencePeerConnectionChannel*>(c.get());
}

}  // namespace zuv::conference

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

#include "api/data_channel_interface.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/rtc_certificate.h"
#include "rtc_base/thread.h"
#include "sdk/base/audio_engine/remote_audio_source_control.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace vela::media {
struct StatsAttr;
}  // namespace vela::media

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
    // The server's layer by level (4 its highest); not requested while 0.
    int32_t resolution_level = 0;
    // Acknowledgement time-out of the subscribe request.
    int32_t timeout_ms = kDefaultSubscribeTimeoutMs;
  } video;
  // Selective audio asked of the server.
  bool selective = false;
  // Taken while simultaneous interpretation is in use: no selective audio.
  bool simultaneous_interpretation = false;
};

// The list forms of publish, unpublish, subscribe and unsubscribe (the
// one-peer-connection client carries them out; the multi-connection client
// ignores them).
struct TrackPublishRequest {
  std::shared_ptr<zuv::base::LocalStream> stream;
  std::string track_id;
  PublishOptions options;
  std::function<void(std::shared_ptr<ConferencePublication>)> on_success;
  FailureCallback on_failure;
};

struct TrackUnpublishRequest {
  std::shared_ptr<zuv::base::LocalStream> stream;
  std::string track_id;
  SuccessCallback on_success;
  FailureCallback on_failure;
};

struct StreamSubscribeRequest {
  std::shared_ptr<RemoteStream> stream;
  SubscribeOptions options;
  std::function<void(std::shared_ptr<ConferenceSubscription>)> on_success;
  FailureCallback on_failure;
};

struct StreamUnsubscribeRequest {
  std::shared_ptr<RemoteStream> stream;
  SuccessCallback on_success;
  FailureCallback on_failure;
};

// What a new channel is made with: the engine's configuration (ICE servers
// and policies), the codec preferences and the publish / subscribe
// time-outs.
using PeerConnectionChannelConfiguration = zuv::base::PeerConnectionChannelConfiguration;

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

// Events of a conference peer connection channel, on the SDK thread.
class ConferencePeerConnectionChannelObserver {
 public:
  virtual ~ConferencePeerConnectionChannelObserver() = default;
  // The channel ended its session because of a stream error (type 3001,
  // the error's text); `stream` is the published or subscribed stream.
  virtual void OnStreamError(std::shared_ptr<zuv::base::Stream> stream,
                             std::shared_ptr<zuv::base::Exception> exception) {}
  // Never called by the channel.
  virtual void OnChannelReservedEvent() {}
  // The one-peer-connection downlink recovered its tracks: the client
  // re-applies its remembered audio settings (nothing else changes).
  virtual void RecoverCurrentAudioStreamSetting() {}
};

// One peer connection for one publication or subscription, as the
// conference client uses it. Every operation runs on the SDK thread except
// SetSelectiveOutputVolume (any thread; the channel changes threads itself).
// Publish, Subscribe, Unpublish, Unsubscribe and the play/pause operations
// call exactly one of their continuations later, in a task of its own on
// the SDK thread, never inside the call.
class ConferencePeerConnectionChannelInterface {
 public:
  virtual ~ConferencePeerConnectionChannelInterface() = default;

  // ---- Identity -------------------------------------------------------------------
  // The session id the server gave the publication or subscription (empty
  // until then).
  virtual std::string GetSessionId() const = 0;
  // The id of the carried stream (the published local stream, or the
  // subscribed remote stream), recorded when Publish or Subscribe starts.
  virtual std::string GetStreamId() const = 0;
  // The id of the subscribed remote stream, empty for a publication.
  virtual std::string GetSubStreamId() const = 0;
  // First SSRC of the negotiated audio / video content, 0 when none.
  virtual uint32_t GetAudioSsrc() const = 0;
  virtual uint32_t GetVideoSsrc() const = 0;
  // The published local stream, or the subscribed remote stream (else empty).
  virtual std::shared_ptr<zuv::base::LocalStream> GetLocalStream() const = 0;
  virtual std::shared_ptr<RemoteStream> GetRemoteStream() const = 0;
  // True when the channel subscribes a remote stream that has audio.
  virtual bool SubscribesStreamWithAudio() const = 0;
  // ICE connected or completed (cleared on failure, unpublish, unsubscribe).
  virtual bool IsConnected() const = 0;

  // ---- Setup ---------------------------------------------------------------------
  // Expired observers are pruned; an observer already registered is not
  // added twice.
  virtual void AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) = 0;
  virtual void SetCustomerInfo(const std::string& key, const std::string& value) = 0;
  virtual void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) = 0;
  virtual void ResetEndToEndDelayStats() = 0;
  virtual void SetSupportAudioSelective(bool value) = 0;
  virtual bool IsSupportAudioSelective() const = 0;
  // Set before Publish: the offer options then carry "supportExtLossRate".
  virtual void SetSupportExtLossRate(bool value) = 0;
  // The SSRC groups kept for the subscribed stream, applied after every
  // remote description (the client's write right after Subscribe).
  virtual void SetSsrcGroups(const zuv::base::SsrcGroupMap& groups) = 0;

  // ---- Publish and subscribe -----------------------------------------------------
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

  // ---- Stream control --------------------------------------------------------------
  // Stream-control ("pause" / "play") requests for the track kinds. `context`
  // is the client's own value, handed unchanged to the signalling channel's
  // stream-control request of a publication.
  virtual void PauseAudio(SuccessCallback on_success, FailureCallback on_failure, const void* context) = 0;
  virtual void PauseVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) = 0;
  virtual void PauseAudioVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) = 0;
  virtual void PlayAudio(SuccessCallback on_success, FailureCallback on_failure, const void* context) = 0;
  virtual void PlayVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) = 0;
  virtual void PlayAudioVideo(SuccessCallback on_success, FailureCallback on_failure, const void* context) = 0;
  // Role 1 "multimedia", any other "communication"; applied locally at once.
  virtual void SetAudioStreamRole(int32_t role, SuccessCallback on_success, FailureCallback on_failure) = 0;
  // Selective-audio SSRC groups (stream id -> SSRC -> retransmission SSRC);
  // nothing unless selective audio is supported.
  virtual void AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) = 0;
  virtual void RemoveSSRCGroups(const zuv::base::SsrcGroupMap& groups) = 0;
  // Any thread.
  virtual void SetSelectiveOutputVolume(uint32_t ssrc, double gain) = 0;
  // The published video's encoder now produces width x height.
  virtual void OnVideoEncodeResolutionChange(uint32_t width, uint32_t height) = 0;
  // Refreshes the subscription description after a resolution update.
  virtual void UpdateSubscriptionResolution(const VideoResolution& resolution) = 0;
  // Detaches the channel's RTP receiver observers from the remote stream.
  virtual void RemoveRemoteReceiverObserver() = 0;

  // ---- Sender settings (the peer connection channel's own operations) --------------
  virtual void SetVideoRuntimeMaxBitrate(const int32_t* bitrates, int32_t count) = 0;
  // Keys "performance" and "audio".
  virtual void SetConfig(const std::string& key, bool enable) = 0;
  virtual void SetDegradationPreference(int32_t preference, const std::string& stream_id, bool on_publish) = 0;
  virtual void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                       zuv::base::EncodedFrameObserver* observer) = 0;
  virtual void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) = 0;
  virtual void SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings) = 0;

  // ---- Server events -----------------------------------------------------------------
  // Renegotiates with an ICE restart (server failover).
  virtual void Reoffer() = 0;
  // The server failed the session's stream: the session ends and the
  // observers hear of it.
  virtual void OnStreamError(const std::string& text) = 0;
  // The server declared the stream ready.
  virtual void OnReadyMessage() = 0;
  // The per-session notification: the string "success" / "failure", or the
  // answer object {"type": "answer", "sdp": text}.
  virtual void OnSignalingMessage(sio::message::ptr message) = 0;
  // Publishing channel: appends the current values of the send-side
  // statistics sources (audio send stream, video send stream, bandwidth
  // estimation); a record whose sources are missing stays null.
  virtual void GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>* items) = 0;
};

// The remote-control call channel: one data channel between two
// participants, its texts relayed by the client. SDK thread only except
// SetObserver; it reports to its observer on the SDK thread, except
// OnRemoteDataMessage (the data channel's delivering thread).
class ConferenceRmccPeerConnectionChannelInterface {
 public:
  virtual ~ConferenceRmccPeerConnectionChannelInterface() = default;
  virtual void SetObserver(std::weak_ptr<ConferenceRmccPeerConnectionChannelObserver> observer) = 0;
  virtual void SetCustomerInfo(const std::string& key, const std::string& value) = 0;
  // Caller: the offer arrives through the observer's OnSendLocalDescription.
  virtual void MakeCall(const std::string& remote_user_id) = 0;
  // Callee: the answer arrives through the observer's OnSendLocalDescription.
  virtual void AcceptCall(const std::string& remote_user_id, const std::string& offer) = 0;
  virtual void ConfirmCall(const std::string& answer) = 0;
  virtual void CancelCall() = 0;
  // One candidate message of the other side ("addCandidates" /
  // "removeCandidates").
  virtual void UpdateRemoteCandidates(const std::string& candidates) = 0;
  virtual void SendDataChannelMessage(const webrtc::DataBuffer& buffer) = 0;
};

// The media engine's received audio streams by SSRC, reached on the media
// worker thread: the dependency factory's remote_audio_source_control()
// implements the lookup.
using AudioStreamControl = zuv::base::RemoteAudioStreamControl;
using AudioTransportLookup = zuv::base::RemoteAudioStreamLookup;

using ConferencePcChannelPtr = std::shared_ptr<ConferencePeerConnectionChannelInterface>;

// The single uplink or downlink channel of the one-peer-connection client
// (conference_peer_connection_channel2.h).
class ConferencePeerConnectionChannel2Interface;
using ConferencePcChannel2Ptr = std::shared_ptr<ConferencePeerConnectionChannel2Interface>;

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
  // The one-peer-connection client's uplink and downlink channels, with the
  // same arguments; without it that client fails publish and subscribe
  // with 3001.
  std::function<ConferencePcChannel2Ptr(const PeerConnectionChannelConfiguration& configuration,
                                        const std::shared_ptr<ConferenceClientStatistics>& statistics,
                                        const std::shared_ptr<ConferenceSignalingChannelInterface>& signaling,
                                        const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>& context,
                                        const MvxConfigPtr& config)>
      make_onepc_channel;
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

}  // namespace zuv::conference

// What the one-peer-connection conference client (ConferenceClientImpl2)
// needs of its two channels: one uplink that carries every published stream
// and track, one downlink that carries every subscribed stream. The client
// hands its queued publish, unpublish, subscribe and unsubscribe operations
// over in batches of the request records below; the channel answers every
// request once.
//
// Threads: every operation runs on the SDK thread "zuv-sdk-main". Every
// callback a channel is handed (InitPeerConnection, IceRestart, the batch
// requests, the stream controls) is called at most once, as a task of its
// own on the SDK thread, never inside the call that handed it over.
//
// The client makes channels only through
// ConferenceStreamServices::make_onepc_channel.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/client/conference_peer_connection_channel.h"

namespace vela::media {
struct StatsAttr;
}  // namespace vela::media

namespace zuv::conference {

// Track id (or label) to the session id the server gave the track.
using TrackSessionMap = std::map<std::string, std::string>;
using TracksPublishedCallback = std::function<void(TrackSessionMap audio, TrackSessionMap video)>;
// `grouped`: the maps hold every track of the stream answered in this
// acknowledgement (the client then releases the track ids they name).
using TrackPublishedCallback = std::function<void(TrackSessionMap audio, TrackSessionMap video, bool grouped)>;

// Track kind of a track request that asks the channel to find the kind of
// the named track itself.
inline constexpr int32_t kTrackKindFromStream = 4;
// Most streams (or tracks) the client hands to one batch call.
inline constexpr size_t kMaxStreamsPerChannelCall = 100;

// The publish settings of one stream or track.
struct PublishParameters {
  std::vector<AudioEncodingSpec> audio;
  std::vector<VideoEncodingSpec> video;
  int32_t timeout_ms = kDefaultPublishTimeoutMs;
  // Screen-cast video is transcoded by the server (not forwarded only).
  bool screen_transcode = false;
};

// One stream of BatchPublish.
struct StreamPublishItem {
  std::shared_ptr<zuv::base::LocalStream> stream;
  PublishParameters parameters;
  TracksPublishedCallback on_success;
  FailureCallback on_failure;
  uint32_t request_id = 0;
};

// One track of BatchPublishTrack.
struct TrackPublishItem {
  std::shared_ptr<zuv::base::LocalStream> stream;
  std::string track_id;
  int32_t track_kind = kTrackKindFromStream;
  PublishParameters parameters;
  TrackPublishedCallback on_success;
  FailureCallback on_failure;
  // The answers of all tracks of the stream in one acknowledgement come in
  // one call.
  bool group_by_stream = false;
  uint32_t request_id = 0;
};

// One stream of BatchUnpublish or BatchUnsubscribe. The client leaves the
// session maps empty; the channel fills its own copy.
struct StreamRemovalRequest {
  std::string stream_id;
  SuccessCallback on_success;
  FailureCallback on_failure;
  uint32_t request_id = 0;
  TrackSessionMap audio_sessions;
  TrackSessionMap video_sessions;
};

// One track of BatchUnPublishTrack; `kind` and `session_id` are the
// channel's to fill.
struct BatchUnpublishTrackRequest {
  std::string stream_id;
  std::string track_id;
  int32_t kind = kTrackKindFromStream;
  SuccessCallback on_success;
  FailureCallback on_failure;
  uint32_t request_id = 0;
  std::string session_id;
};

// One stream of BatchSubscribe. `options.simultaneous_interpretation` marks
// the stream's audio as an interpretation channel (kept out of selective
// audio forwarding when the configuration allows it).
struct SubscribeRequest {
  std::shared_ptr<RemoteStream> stream;
  SubscribeOptions options;
  TracksPublishedCallback on_success;
  FailureCallback on_failure;
  // 4294967295 marks the channel's own failover resubscription.
  uint32_t request_id = 0;
};

// The client's names of the request records.
using BatchPublishRequest = StreamPublishItem;
using BatchUnpublishRequest = StreamRemovalRequest;
using BatchPublishTrackRequest = TrackPublishItem;
using BatchSubscribeRequest = SubscribeRequest;
using BatchUnsubscribeRequest = StreamRemovalRequest;

// The video part of a subscription update the downlink keeps for the
// stream's statistics description.
struct SubscriptionVideoUpdate {
  uint64_t width = 0;
  uint64_t height = 0;
  double frame_rate = 0;
  double bitrate_multiplier = 0;
  uint64_t key_frame_interval = 0;
};

class ConferencePeerConnectionChannel2Interface {
 public:
  virtual ~ConferencePeerConnectionChannel2Interface() = default;

  // ---- Set-up (before InitPeerConnection) ---------------------------------------
  virtual void AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver> observer) = 0;
  // "roomid" and "info".
  virtual void SetCustomerInfo(const std::string& key, const std::string& value) = 0;
  virtual void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>& stats) = 0;
  // Uplink: the offers ask for extended loss rates (audio SFU).
  virtual void SetSupportExtLossRate(bool enabled) = 0;
  // Downlink: audio is forwarded selectively (audio SFU).
  virtual void SetAudioSfuEnabled(bool enabled) = 0;
  virtual void SetSimulcastEnabled(bool enabled) = 0;
  virtual void SetCollateConfig(bool enabled, int32_t interval) = 0;
  // Downlink: the range the subscription SSRCs are drawn from (base and
  // size mask; 0 and 0: none).
  virtual void SetSubSsrcPool(uint32_t base, uint32_t mask) = 0;

  // ---- Connection ------------------------------------------------------------------
  // Starts a negotiation (again on an existing channel); exactly one callback.
  virtual void InitPeerConnection(bool downlink, SuccessCallback on_success, FailureCallback on_failure) = 0;
  // False, calling back neither, when the restart is refused (signalling
  // state not stable, or a failover in progress).
  virtual bool IceRestart(bool need_reset_connection_id, SuccessCallback on_success, FailureCallback on_failure) = 0;
  // Empty until the server gave one.
  virtual std::string GetConnectionId() const = 0;
  // The last WebRTC ICE connection state (4: failed).
  virtual int32_t IceConnectionState() const = 0;
  // ICE connected or completed; cleared when ICE fails.
  virtual bool IsIceConnected() const = 0;
  // The channel carries at least one publication (uplink) or subscription
  // (downlink).
  virtual bool HasMediaStreams() const = 0;

  // ---- Batches (each request answered once; the callbacks are moved out) ------------
  // BatchPublish and BatchPublishTrack apply each stream's
  // DegradationPreference() to its video senders.
  virtual void BatchPublish(std::vector<StreamPublishItem>& items) = 0;
  virtual void BatchUnpublish(std::vector<StreamRemovalRequest>& requests) = 0;
  virtual void BatchPublishTrack(std::vector<TrackPublishItem>& items) = 0;
  virtual void BatchUnPublishTrack(std::vector<BatchUnpublishTrackRequest>& requests) = 0;
  virtual void BatchSubscribe(std::vector<SubscribeRequest>& requests) = 0;
  virtual void BatchUnsubscribe(std::vector<StreamRemovalRequest>& requests) = 0;
  // Removes the senders of the streams' tracks (of the named tracks) at once.
  virtual void RemoveLocalTracks(const std::vector<std::shared_ptr<zuv::base::LocalStream>>& streams) = 0;
  virtual void RemoveLocalTracks(
      const std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>& tracks) = 0;
  // Replaces the audio SSRC groups of the known audio-SFU remote streams.
  virtual void ResetSsrcGroups(const zuv::base::SsrcGroupMap& groups) = 0;

  // ---- Per-session operations ----------------------------------------------------------
  // Publishes the session's video again (track kind 2 only).
  virtual void RePublish(const std::string& stream_id,
                         int32_t track_kind,
                         SuccessCallback on_success,
                         FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  // Role 1 "multimedia", any other "communication".
  virtual void SetAudioStreamRole(const std::string& stream_id,
                                  int32_t role,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure) = 0;
  // The video degradation preference of a published stream.
  virtual void SetDegradationPreference(int32_t preference, const std::string& stream_id) = 0;
  virtual void OnVideoEncodeResolutionChange(const std::string& session_id, uint32_t width, uint32_t height) = 0;
  // Subscription ids the server recorded for the stream, ascending.
  virtual std::vector<std::string> GetSubscribedVideoSessionIds(const std::string& stream_id) = 0;
  virtual void UpdateSubscriptionVideoOptions(const std::string& stream_id, const SubscriptionVideoUpdate& update) = 0;

  // ---- Look-ups -----------------------------------------------------------------------
  virtual std::vector<std::string> GetPublishedStreamIds() = 0;
  virtual std::vector<std::string> GetSubscribedStreamIds() = 0;
  // One entry per subscribed stream (duplicates kept), without mcu streams
  // and the owners "admin", "mcu" and "mcu_live".
  virtual std::vector<std::string> GetSubscribedOwnerIds() = 0;
  // The local stream published under the session id, or empty.
  virtual std::shared_ptr<zuv::base::LocalStream> GetPublishedStream(const std::string& session_id) = 0;
  virtual std::shared_ptr<zuv::base::LocalStream> GetPublishedScreenStream() = 0;
  virtual std::shared_ptr<RemoteStream> GetSubscribedScreenStream(const std::string& owner_id) = 0;
  // The send-side statistics items of the published streams.
  virtual void GetBweIndex(std::vector<std::unique_ptr<vela::media::StatsAttr>>* items) = 0;

  // ---- Server messages about the connection and the remote streams ------------------
  // The server reported "ready" for the channel's connection (before the
  // "success" message that follows it).
  virtual void OnReadyMessage() = 0;
  // A negotiation message: an object (offer, answer or candidate) or the
  // text "success" / "failure".
  virtual void OnSignalingMessage(sio::message::ptr message) = 0;
  // Asks the server to close its side of the connection; without a
  // connection id nothing is sent and neither callback runs.
  virtual void SendClosePeerConnection(SuccessCallback on_success, FailureCallback on_failure) = 0;
  // Failover summary items: the published stream that owns a session id
  // (uplink), the subscribed stream that owns one (downlink); empty if none.
  virtual std::string GetStreamIdBySessionId(const std::string& session_id) = 0;
  virtual std::string GetSubscribedStreamIdBySessionId(const std::string& session_id) = 0;
  // The server removed a remote stream: its pending and current
  // subscriptions end.
  virtual void OnStreamRemoved(const std::string& stream_id) = 0;
  // The video SSRC the downlink receives for a subscribed stream, 0 if none.
  virtual uint32_t GetVideoSsrc(const std::string& stream_id) = 0;
  // Audio SSRC groups (msid -> media SSRC -> retransmission SSRC) of
  // audio-SFU remote streams, added to or removed from the downlink.
  virtual void AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) = 0;
  virtual void RemoveSSRCGroups(const zuv::base::SsrcGroupMap& groups) = 0;

  // ---- Stream settings ------------------------------------------------------------------
  // Stream-control requests ("pause" / "play") for the audio, the video or
  // both of a carried stream; `options` go unchanged to the signalling
  // request. Exactly one callback.
  virtual void PauseAudio(const std::string& stream_id,
                          SuccessCallback on_success,
                          FailureCallback on_failure,
                          const SignalingRequestOptions& options) = 0;
  virtual void PauseVideo(const std::string& stream_id,
                          SuccessCallback on_success,
                          FailureCallback on_failure,
                          const SignalingRequestOptions& options) = 0;
  virtual void PlayAudio(const std::string& stream_id,
                         SuccessCallback on_success,
                         FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  virtual void PlayVideo(const std::string& stream_id,
                         SuccessCallback on_success,
                         FailureCallback on_failure,
                         const SignalingRequestOptions& options) = 0;
  virtual void SetStreamPaused(bool pause,
                               const std::string& stream_id,
                               SuccessCallback on_success,
                               FailureCallback on_failure,
                               const SignalingRequestOptions& options) = 0;
  // First audio SSRC of a carried stream, 0 when none is known.
  virtual uint32_t GetAudioSsrc(const std::string& stream_id) = 0;
  // Track ids (labels) of a carried stream of `kind` ("audio", "video").
  virtual std::vector<std::string> GetTrackIds(const std::string& stream_id, const std::string& kind) = 0;
  // The subscribed stream that owns the track, empty when none.
  virtual std::string SubscribedStreamIdOfItem(const std::string& track_id) = 0;
  // Downlink: the first selectively forwarded subscription with audio, empty
  // when none.
  virtual std::string GetFirstAudioSelectiveSubscribeStreamId() = 0;
  // Any thread (the client calls it on the media worker thread).
  virtual void SetSelectiveOutputVolume(uint32_t selector, double volume) = 0;
  // Runtime caps (kbps per layer) of the stream's video senders.
  virtual void SetVideoRuntimeMaxBitrate(const int32_t* max_kbps, int32_t count, const std::string& stream_id) = 0;
  // Announces the new bitrate range of a published screen-cast stream.
  virtual void RePublishBitrates(const std::string& stream_id, const int32_t* bitrates, int32_t count) = 0;
  virtual void SetVideoSuperResolutionConfig(const SuperResolutionSettings& settings,
                                             const std::string& stream_id,
                                             const std::vector<std::string>& track_ids) = 0;
  // Keys "performance" and "audio".
  virtual void SetConfig(const std::string& key, bool enable) = 0;
  virtual void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                       zuv::base::EncodedFrameObserver* observer) = 0;
  virtual void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream) = 0;
};

// The "resolutionLevel" of a subscription update: levels 1 to 6 give 2 to
// the power of the level; any other level 0.
inline int32_t EncodeResolutionLevel(int32_t level) {
  return level >= 1 && level <= 6 ? (1 << level) : 0;
}

}  // namespace zuv::conference

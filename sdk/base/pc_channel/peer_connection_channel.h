// PeerConnectionChannel: the base of every channel that owns one WebRTC peer
// connection (the conference channels, the one-connection channel, the
// peer-to-peer channel). It creates the peer connection through the
// dependency factory, keeps the channel configuration, and offers its
// derived classes the operations on descriptions, candidates, tracks, the
// data channel and the RTP senders; the peer connection's notifications reach
// the derived classes through the virtual hooks below.
//
// Threads:
// - The SDK thread ("zuv-sdk-main"): construction, ResetPeerConnection,
//   ClosePeerConnection, the observer makers and every operation marked
//   "SDK thread" check that they run there (a failed check of
//   "sdk_thread::IsCurrent()" stops the process). Operations that enumerate or
//   change RTP senders and receivers run their body on the engine's
//   signalling thread through a synchronous invoke; the SDK thread waits.
// - The engine's signalling thread: the peer connection's and the data
//   channel's notifications; the network thread: the DTLS notifications.
//   Derived classes that override them post their work to the SDK thread.
//   No engine thread ever waits for the SDK thread.
//
// Ownership: a channel is always owned by a shared pointer. The engine sees a
// forwarder holding a weak reference; description results come back to the
// SDK thread in tasks holding weak references. The destructor closes the peer
// connection before releasing it when it runs on the SDK thread; anywhere
// else (for example when an engine notification held the last reference) it
// hands that teardown to the SDK thread and returns without waiting.
//
// Result codes: the operations that forward to the engine return its result
// (bool, or -1 for "nothing matched"); without a peer connection every
// operation logs "<name> abort, peerconnection is null" (queries: "<name>
// error, peerconnection is null") and returns its neutral result.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtp_receiver_interface.h"
#include "api/rtp_sender_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/encoded_video/encoded_image_relay.h"
#include "sdk/base/streams/stream.h"
#include "sdk/base/pc_channel/peer_connection_channel_observers.h"
#include "sdk/base/pc_channel/server_fec.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sdp_utils.h"
#include "sdk/media_constraints.h"

namespace vela::media {
class ConnectionStatsBinding;
class MvxConfig;
class PeerConnectionStatsSource;
class WebrtcStatisticsInterface;
class StatsSource;
class RelayPreference;
class TrackBatchLayer;
class RemoteDecodedDumpSink;
class VideoRenderStatsSink;
}  // namespace vela::media

namespace zuv::base {

class EndToEndDelayStats;
class FrameReader;
enum class FrameReaderSlot;
class FrameTapTransformer;
class PeerConnectionDependencyFactory;
class RtpObserverListener;
class RtpReceiverObserver;
class RtpSenderObserver;
// A track of the one-connection channel's batched adds and removals.
struct TrackInfo;

using MvxConfigHolder = ConfigHolder;

struct VideoCodecParameters {
  VideoCodecType name = VideoCodecType::H264;
  std::string profile;
  bool operator==(const VideoCodecParameters&) const = default;
};

struct AudioCodecParameters {
  AudioCodecType name = AudioCodecType::OPUS;
  uint64_t channel_count = 0;  // not read by the channel
  uint64_t clock_rate = 0;     // not read by the channel
  bool operator==(const AudioCodecParameters&) const = default;
};

struct VideoCodecPreference {
  VideoCodecParameters codec;
  uint64_t max_bitrate = 0;  // kbps; 0: no cap
  bool hardware_accelerated = false;
  bool operator==(const VideoCodecPreference&) const = default;
};

struct AudioCodecPreference {
  AudioCodecParameters codec;
  uint64_t max_bitrate = 0;  // kbps; 0: no cap
  bool operator==(const AudioCodecPreference&) const = default;
};

// The engine's configuration plus the codec preferences (most preferred
// first; their order is the codec order of every local description) and the
// time-outs that derived channels arm.
struct PeerConnectionChannelConfiguration : public webrtc::PeerConnectionInterface::RTCConfiguration {
  PeerConnectionChannelConfiguration();
  explicit PeerConnectionChannelConfiguration(
      webrtc::PeerConnectionInterface::RTCConfigurationType type);

  std::vector<VideoCodecPreference> video;
  std::vector<AudioCodecPreference> audio;
  int32_t publish_timeout = -1;    // ms; -1: not set
  int32_t subscribe_timeout = -1;  // ms; -1: not set
  // One audio and one video m-section carrying many tracks, each with the
  // ssrcs the server learns from the channel's own messages. Only the
  // one-connection channel sets it: this engine release carries several
  // tracks' ssrc lines in one m-section only under Plan B. Every other
  // channel is Unified Plan whatever sdp_semantics says.
  bool plan_b = false;
};

// Per-track caps of ApplyBitrateSettings(list).
struct TrackBitrateSettings {
  std::string track_id;
  std::vector<AudioCodecPreference> audio;
  std::vector<VideoCodecPreference> video;
};

// What the encoder factory answers for "H264": hardware acceleration,
// internal source, and two further flags of the engine, the last always true.
struct H264EncoderInfo {
  bool hardware_accelerated = false;
  bool internal_source = false;
  bool engine_flag = false;
  bool engine_flag_forced = false;
  bool operator==(const H264EncoderInfo&) const = default;
};

// Stream id -> (SSRC -> retransmission SSRC).
using SsrcGroupMap = std::map<std::string, std::map<uint32_t, uint32_t>>;

struct SuperResolutionConfig {
  bool enable = false;
  std::string model;
  bool not_degraded = true;
  bool operator==(const SuperResolutionConfig&) const = default;
};

class PeerConnectionChannel : public webrtc::PeerConnectionObserver,
                              public webrtc::DataChannelObserver,
                              public sigslot::has_slots<>,
                              public std::enable_shared_from_this<PeerConnectionChannel> {
 public:
  using Configuration = PeerConnectionChannelConfiguration;
  using DataBufferHolder = std::unique_ptr<webrtc::DataBuffer>;

  // SDK thread. Creates the peer connection (see IsPeerConnectionNull for a
  // refusal of the engine).
  PeerConnectionChannel(PeerConnectionChannelConfiguration configuration,
                        std::shared_ptr<PeerConnectionDependencyFactory> factory,
                        std::shared_ptr<MvxConfigHolder> mvx_config);
  ~PeerConnectionChannel() override;
  PeerConnectionChannel(const PeerConnectionChannel&) = delete;
  PeerConnectionChannel& operator=(const PeerConnectionChannel&) = delete;

  // ---- Construction, lifetime, configuration ------------------------------
  // SDK thread: closes and drops the peer connection and the data channel and
  // builds a new peer connection from the same configuration.
  void ResetPeerConnection();
  // SDK thread: closes and drops the peer connection; the data channel stays.
  void ClosePeerConnection();
  bool IsPeerConnectionNull() const;
  // Logged against the peer connection now and after every reset.
  void SetCustomerInfo(const std::string& key, const std::string& value);
  void UpdateBweSettings();
  void AddDefaultVideoCodecs();
  // SDK thread. Closure observers (functional_sdp_observers.h) whose results
  // come back on the SDK thread while `self` lives.
  rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> MakeCreateSdpObserver(
      std::weak_ptr<PeerConnectionChannel> self);
  rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> MakeSetSdpObserver(
      std::weak_ptr<PeerConnectionChannel> self,
      std::function<void()> on_success,
      std::function<void(const std::string&)> on_failure);

  // ---- Offer and answer (SDK thread) --------------------------------------
  void CreateOffer(rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> observer);
  void CreateAnswer(rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> observer);
  // Applies a copy of `description` whose codecs follow the configured
  // order (its text is edited and parsed again when the order changes); the
  // caller keeps `description`. Any size the engine parses is taken (a 1 MB
  // offer is); a null description, or one whose edited text does not parse,
  // fails through `observer`.
  void SetLocalDescription(rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> observer,
                           const webrtc::SessionDescriptionInterface* description);
  // Applies an unedited copy of `description`; the caller keeps it. A null
  // description fails through `observer`.
  void SetRemoteDescription(rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> observer,
                            const webrtc::SessionDescriptionInterface* description);
  // A copy of the current local description, read on the signalling thread.
  std::unique_ptr<webrtc::SessionDescriptionInterface> LocalDescription() const;
  bool GetLocalDescriptionString(std::string& sdp) const;
  bool CanCreateAnswer() const;
  webrtc::PeerConnectionInterface::SignalingState GetSignalingState() const;

  // ---- Candidates (SDK thread) ---------------------------------------------
  bool SetRemoteIceCandidate(const webrtc::IceCandidateInterface* candidate);
  bool RemoveRemoteIceCandidates(const std::vector<cricket::Candidate>& candidates);

  // ---- Switches and information (any thread) -------------------------------
  // Stored for the channel kinds that read them ("performance", "p2p").
  void SetConfig(const std::string& key, bool enable);
  std::optional<bool> ConfigSwitch(const std::string& key) const;
  // Relayed (TURN) candidate pairs rank first while on. Turn it on before the
  // descriptions are applied: only ICE transports made while it is on keep
  // gathering relay candidates once a direct pair has connected.
  void PreferTurnRelay(bool prefer);
  // No format is defined for it: always "".
  std::string GetMediaContentInfo() const;

  // ---- Tracks and streams --------------------------------------------------
  // SDK thread: every audio, then every video track of `stream`, under its id.
  void AddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream);
  // SDK thread. Plan B connections only: the list goes to the track-batch
  // layer, which renegotiates locally against the recorded answer, one
  // batch at a time. True: the list was handed over (false without a peer
  // connection, for an empty list or a Unified Plan connection). `done`
  // (may be empty) runs on the signalling thread when the layer ended the
  // batch, true when it negotiated: only then do the senders of added
  // tracks have their encodings.
  using TracksDone = std::function<void(bool negotiated)>;
  bool AddTracks(const std::vector<std::shared_ptr<const TrackInfo>>& tracks, TracksDone done = nullptr);
  bool RemoveTracks(const std::vector<std::shared_ptr<const TrackInfo>>& tracks);
  // The layer of a Plan B connection (null otherwise); it holds the answer
  // last applied through SetRemoteDescription (which applies it with the
  // layer's received tracks), and CreateOffer keeps its send parameters in
  // every offer.
  std::shared_ptr<vela::media::TrackBatchLayer> track_batch_layer() const { return track_layer_; }

  // ---- Statistics (SDK thread) ----------------------------------------------
  // The statistics binding of the current peer connection's own field-trial
  // view (new with each peer connection): bound, its congestion controllers
  // report "bwe" under it.
  std::shared_ptr<vela::media::ConnectionStatsBinding> connection_statistics() const {
    return connection_statistics_;
  }
  // Binds it to `registry` (a registry that is not the media engine's
  // unbinds) under `id`, the id the owner collects "bwe" by.
  void BindConnectionStatistics(const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry,
                                const std::string& id);
  // The connection's "peerconnection" source gets its signalling state now,
  // then every signalling and ICE connection state and the DTLS outcome
  // (through the forwarder). The same source again changes nothing; null
  // detaches.
  void AttachPeerConnectionStats(const std::shared_ptr<vela::media::PeerConnectionStatsSource>& source);
  // The channel's "connection" source (held weakly) gets a "select" event at
  // each switch of the selected candidate pair; empty: none.
  void AttachConnectionStats(const std::weak_ptr<vela::media::StatsSource>& source);
  // Any thread (the peer connection's proxy marshals).
  std::vector<rtc::scoped_refptr<webrtc::RtpSenderInterface>> GetSenders(const std::string& stream_id) const;
  std::vector<rtc::scoped_refptr<webrtc::RtpReceiverInterface>> GetReceivers(const std::string& stream_id) const;

  // ---- Encoded frames, key frames (SDK thread) -----------------------------
  // 0 when the observer was installed on a sender of the stream's video;
  // -1 when no sender matched. It sees the frames of the sender's SSRC (from
  // the next description on when the sender has none yet); null removes it.
  int32_t SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                                  std::shared_ptr<EncodedFrameObserver> observer);
  // The same for the application's encoded-image observer: one
  // EncodedImageRelay per sender of the stream's video, installed on the
  // sender's encoder-to-packetizer frame transformer, holding the observer
  // weakly; every frame of the sender reaches it. An empty or expired
  // observer removes the relays.
  int32_t SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                                  std::weak_ptr<EncodedImageObserver> observer);
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream);

  // ---- RTP observers (any thread; only with "enableFirstPacketObserver") ---
  void AddSenderObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<LocalStream> stream);
  void RemoveSenderObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<LocalStream> stream);
  void AddReceiverObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<Stream> stream);
  void RemoveReceiverObserver(std::weak_ptr<RtpObserverListener> listener, std::shared_ptr<Stream> stream);

  // ---- End-to-end delay (SDK thread) ---------------------------------------
  // Feeds `stats` with every frame of every sender and receiver, also of
  // those that later descriptions add, until DetachEndToEndDelay.
  void AttachEndToEndDelay(std::shared_ptr<EndToEndDelayStats> stats);
  void DetachEndToEndDelay();

  // ---- Data channel --------------------------------------------------------
  // SDK thread. A previous data channel is unregistered and closed.
  void CreateDataChannel(const std::string& label);
  // SDK thread. The buffer stays the caller's.
  virtual void DataChannelSendData(const DataBufferHolder& buffer);

  // ---- Sender settings -----------------------------------------------------
  void ApplyBitrateSettings();
  void ApplyBitrateSettings(const std::vector<TrackBitrateSettings>& settings);
  void SetVideoRuntimeMaxBitrate(const int32_t* max_kbps, int32_t count);
  void SetVideoRuntimeMaxBitrate(const int32_t* max_kbps, int32_t count, const std::string& stream_id);
  // The engine keeps the priority per sender, on its first encoding.
  void UpdateVideoStramBitratePriority(const std::string& stream_id, double priority);
  void SetDegradationPreference(int32_t preference, const std::string& stream_id, bool store_only);
  void ActiveVideoStream(bool active);
  void ActiveVideoStream(const std::string& stream_id, bool active);
  void ActiveLocalStream(const std::string& stream_id, bool active);
  // Track kinds: 1 audio, 2 video, 3 both; only 2 and 3 act.
  void SuspendVideo(int32_t track_kind);
  void ResumeVideo(int32_t track_kind);
  void SuspendVideo(const std::string& stream_id, int32_t track_kind);
  void ResumeVideo(const std::string& stream_id, int32_t track_kind);
  // Role 1: music ("multimedia"), any other: speech ("communication").
  void ApplyAudioStreamRole(int32_t role);
  // Stored (no audio retransmission in this engine); on a Plan B
  // connection each audio ssrc is also a receive stream of the track layer.
  virtual void AddSSRCGroups(const SsrcGroupMap& groups);
  virtual void RemoveSSRCGroups(const SsrcGroupMap& groups);
  SsrcGroupMap ssrc_groups() const;
  // Any thread, never waits: the volume (0 silent, 1 unchanged, at most 10;
  // others are refused) of the received audio stream `ssrc`, set on the
  // engine's worker thread. `ssrc` 0: on a Plan B connection every audio
  // group's stream (AddSSRCGroups), now and later; else the unsignalled ones.
  virtual void SetSelectiveOutputVolume(uint32_t ssrc, double volume);
  // Stored until the engine has video super-resolution.
  void SetVideoSuperResolutionConfig(const SuperResolutionConfig& config);
  void SetVideoSuperResolutionConfig(const SuperResolutionConfig& config, const std::string& id, int32_t extra);
  std::optional<SuperResolutionConfig> video_super_resolution_config(const std::string& id = {}) const;
  // The failover drift last computed for a sender (by sender id); the engine
  // has no field for it, so it is only computed and logged.
  std::optional<int32_t> failover_drift(const std::string& sender_id) const;

  // ---- State for derived channels ------------------------------------------
  const PeerConnectionChannelConfiguration& configuration() const { return configuration_; }
  const H264EncoderInfo& factory_capabilities() const { return factory_capabilities_; }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peer_connection() const { return peer_connection_; }
  rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel() const { return data_channel_; }
  const std::shared_ptr<PeerConnectionDependencyFactory>& factory() const { return factory_; }

  // ---- webrtc::PeerConnectionObserver (signalling thread); empty here ------
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) override {}
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override {}
  void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override {}
  // A video receiver made while "enable_video_dump" is on gets the video
  // dump's remote points: a reader on its tap (encoded frames) and a sink on
  // its track (decoded frames); its removal takes the sink off.
  void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                  const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) override;
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {}
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override {}
  // The DTLS handshake of the first DTLS transport (network thread): started
  // (connecting), succeeded (connected), failed; each at most once per
  // peer connection.
  virtual void OnIceConnectionDtlsHandShakeSuccess() {}
  virtual void OnIceConnectionDtlsHandShakeError() {}
  virtual void OnIceConnectionDtlsHandShakeStarted() {}

  // ---- webrtc::DataChannelObserver (signalling thread) ---------------------
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override {}

 protected:
  // SDK thread, from the observers of MakeCreateSdpObserver. The description
  // lives for the call.
  virtual void OnCreateSessionDescriptionSuccess(webrtc::SessionDescriptionInterface* description) = 0;
  virtual void OnCreateSessionDescriptionFailure(const std::string& error) = 0;
  virtual void OnDataChannelStateChange() {}
  virtual void OnDataChannelMessage(const webrtc::DataBuffer& buffer) {}
  // The content hint of a published video track; 4 and 5 are this system's
  // screen-share hints beyond the engine's 0-3. The published stream knows
  // it; the base answers 0. Signalling thread or SDK thread.
  virtual int32_t VideoContentHint(const webrtc::VideoTrackInterface& track) const;
  // Whether every simulcast layer starts sending at a sender's first bitrate
  // application, whatever the layer's "active by default" flag says. The
  // base answers false; a channel whose server expects every layer from the
  // start answers true. Signalling thread or SDK thread.
  virtual bool LayersStartActive() const { return false; }

  // SDK thread: takes a data channel the far side opened (OnDataChannel) as
  // the channel's own, as CreateDataChannel does with its own.
  void AdoptDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel);
  // SDK thread, after a description was applied: watches the DTLS transport
  // and installs the delay taps on new senders and receivers. The set
  // observers of MakeSetSdpObserver and the signalling-state notifications
  // call it; derived channels with observers of their own may too.
  void OnDescriptionApplied();

  std::shared_ptr<MvxConfigHolder> mvx_config_;
  // Our FEC offered to the media server and what its answer took.
  ServerFec server_fec_;
  PeerConnectionChannelConfiguration configuration_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel_;
  webrtc::MediaConstraints media_constraints_;
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions offer_answer_options_;
  H264EncoderInfo factory_capabilities_;
  int32_t ice_restart_count = 0;
  std::map<std::string, std::vector<std::shared_ptr<RtpSenderObserver>>> sender_observers_;
  std::map<std::string, std::vector<std::shared_ptr<RtpReceiverObserver>>> receiver_observers_;
  std::shared_ptr<PeerConnectionDependencyFactory> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peer_connection_;
  std::map<std::string, std::string> customer_info_;
  std::recursive_mutex degradation_mutex_;
  std::map<std::string, int32_t> degradation_preferences_;  // guarded by degradation_mutex_

 private:
  friend class PeerConnectionForwarder;
  class Teardown;

  void InitializePeerConnection();
  std::shared_ptr<vela::media::MvxConfig> config() const;
  // The RTP observer changes: `change` runs on the signalling thread (the
  // caller waits) with the stream's id and its media stream's id, when
  // first-packet observers are on, the channel has a peer connection, the
  // listener lives and the stream has a media stream.
  void ChangeRtpObservers(const char* where,
                          const std::weak_ptr<RtpObserverListener>& listener,
                          const std::shared_ptr<Stream>& stream,
                          const std::function<void(const std::string& id, const std::string& media_id)>& change);
  // Attaches the forwarder once the channel is owned by a shared pointer.
  void EnsureForwarderAttached();
  void AttachForwarder(const std::weak_ptr<PeerConnectionChannel>& self);
  // Signalling thread: the taps of a sender or receiver, installed on demand.
  rtc::scoped_refptr<FrameTapTransformer> SenderTap(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender);
  // Puts `make`'s reader (null removes it) in `slot` of every sender of the
  // stream's video tracks, on the signalling thread: 0, or -1 when none.
  int32_t SetSenderReaders(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                           FrameReaderSlot slot,
                           const std::function<std::shared_ptr<FrameReader>(const webrtc::RtpSenderInterface&)>& make);
  rtc::scoped_refptr<FrameTapTransformer> ReceiverTap(
      const rtc::scoped_refptr<webrtc::RtpReceiverInterface>& receiver);
  // Signalling thread: delay readers on every sender and receiver.
  void InstallDelayReaders();
  // Signalling thread: encoded-frame adapters installed before their sender
  // had an SSRC take the SSRC it has now.
  void RefreshEncodedFrameAdapters();
  void WatchFirstDtlsTransport();
  // Per-sender bitrate settings (Part of ApplyBitrateSettings).
  void ApplySenderBitrate(const rtc::scoped_refptr<webrtc::RtpSenderInterface>& sender,
                          const std::vector<AudioCodecPreference>& audio,
                          const std::vector<VideoCodecPreference>& video);
  int32_t DegradationFor(const std::vector<std::string>& stream_ids,
                         bool screen,
                         int32_t hint,
                         bool simulcast);
  void SetActive(bool active, bool video_only, const std::string* stream_id, const char* name);
  void SetRuntimeMaxBitrate(const int32_t* max_kbps, int32_t count, const std::string* stream_id);
  void ReleaseDataChannel(bool close);
  // The frame taps' readers are cleared; the senders' and receivers' own
  // observers are unregistered.
  void ClearTaps();

  std::shared_ptr<PeerConnectionForwarder> forwarder_;
  std::shared_ptr<vela::media::RelayPreference> relay_preference_;
  std::shared_ptr<vela::media::ConnectionStatsBinding> connection_statistics_;
  std::weak_ptr<vela::media::PeerConnectionStatsSource> peer_connection_stats_;
  // Plan B only; made and closed with the peer connection.
  std::shared_ptr<vela::media::TrackBatchLayer> track_layer_;
  void CloseTrackLayer();
  bool HandTracksOver(const std::vector<std::shared_ptr<const TrackInfo>>& tracks,
                      bool add,
                      TracksDone done = nullptr);
  // Signalling thread (or the SDK thread while it waits there).
  std::map<std::string, rtc::scoped_refptr<FrameTapTransformer>> sender_taps_;
  std::map<std::string, rtc::scoped_refptr<FrameTapTransformer>> receiver_taps_;
  std::shared_ptr<EndToEndDelayStats> delay_stats_;
  // The video dump's decoded sinks by receiver id, with the tracks they are on.
  std::map<std::string, std::pair<rtc::scoped_refptr<webrtc::VideoTrackInterface>,
                                  std::shared_ptr<vela::media::RemoteDecodedDumpSink>>>
      dump_sinks_;
  void RemoveDumpSink(const std::string& receiver_id);
  // The received-video statistics' render sinks by receiver id, one on each
  // remote video track (a frame handed to rendering is a rendered frame).
  std::map<std::string, std::pair<rtc::scoped_refptr<webrtc::VideoTrackInterface>,
                                  std::shared_ptr<vela::media::VideoRenderStatsSink>>>
      render_stats_sinks_;
  void RemoveRenderStatsSink(const std::string& receiver_id);
  std::set<std::string> bitrate_applied_;
  std::map<std::string, int32_t> failover_drift_;
  mutable std::mutex switches_mutex_;
  std::map<std::string, bool> switches_;                                // guarded by switches_mutex_
  SsrcGroupMap ssrc_groups_;                                            // guarded by switches_mutex_
  // The audio groups' volume (selector 0), for a track layer made anew.
  std::optional<double> audio_group_volume_;                            // guarded by switches_mutex_
  std::map<std::string, SuperResolutionConfig> super_resolution_;      // guarded by switches_mutex_
};

}  // namespace zuv::base

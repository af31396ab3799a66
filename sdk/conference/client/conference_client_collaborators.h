// What the conference client works with besides its signalling channel: the
// statistics it records into, the peer connection channels it keeps, the
// socket-failure monitor, the observer interfaces it implements for its
// channels and media objects, and the process-wide services through which
// the modules that provide these objects make them.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/conference/client/conference_client.h"
#include "sdk/conference/client/congestion_detector.h"
#include "sdk/conference/client/remote_control.h"
#include "sdk/conference/protector/consistency_protector.h"

namespace zuv::base {
struct PeerConnectionChannelConfiguration;
}  // namespace zuv::base

namespace vela::media {
class StatsEventObserver;
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace zuv::conference {

class ConferenceRoomInfo;
class ConferenceStatistics;
class ParticipantImpl;
struct ConferenceStreamServices;

// The statistics of one conference as the client records into them. All
// operations run on the SDK thread.
class ConferenceClientStatistics {
 public:
  virtual ~ConferenceClientStatistics() = default;
  // The conference statistics behind this interface, which the signalling
  // channels record into; empty when there are none.
  virtual std::shared_ptr<ConferenceStatistics> conference_statistics() const { return nullptr; }

  // Null clears; the statistics report media-service events to the observer.
  virtual void SetEventObserver(vela::media::StatsEventObserver* observer) = 0;
  virtual void SetStatsPeriod(int64_t period_ms) = 0;
  virtual void StartStats() = 0;
  virtual bool IsRunning() const = 0;
  virtual void StopStats() = 0;
  virtual void Shutdown() = 0;
  virtual void ReportJoinSettings(const std::string& settings) = 0;
  virtual void ReportJoinSuccess(const std::string& room_id,
                                 const std::string& participant_id,
                                 ConferenceRoomInfo& info) = 0;
  virtual void ReportJoinFailure(int32_t code, const std::string& message) = 0;
  virtual void ReportParticipantJoined(const ParticipantImpl& participant) = 0;
  // The socket-failure monitor's report text.
  virtual void ReportMonitorEvent(const std::string& text) = 0;
  virtual void AddParticipant(const std::string& participant_id) = 0;
  virtual void RemoveParticipant(const std::string& participant_id) = 0;
  virtual void SetAudioSfuEnabled(bool enabled) = 0;
  virtual void RecordLeaveEvent(const std::string& reason) = 0;
  // Event "on_stream_added" with "info" = stream id + "/" + owner id; the
  // second form is for mixed streams.
  virtual void RecordStreamAdded(const std::string& stream_id, const std::string& owner_id) = 0;
  virtual void RecordMixedStreamAdded(const std::string& stream_id, const std::string& owner_id) = 0;
  // Records of the publications, subscriptions and stream events; a
  // statistics object that keeps no such records leaves them empty.
  virtual void RecordParticipantLeave(const std::string& participant_id) {}
  virtual void RecordStreamEnded(const std::string& stream_id) {}
  // Kind 1 audio, 2 video, 3 both.
  virtual void RecordMuteEvent(const std::string& stream_id, int32_t kind, bool muted) {}
  // The statistics channel of `channel_id` records the mute state of a track kind.
  virtual void OnStreamActiveChange(const std::string& channel_id, int32_t kind, bool muted) {}
  // The source `source_id` (an SSRC in decimal) was muted or became active.
  virtual void OnSourceMuteOrUnmute(const std::string& source_id, int32_t kind, bool muted) {}
  virtual void OnChannelStop(const std::string& channel_id) {}

  // ---- Measurements, session stamps and log items (empty by default) ----------
  virtual void RecordParticipantNetworkState(const std::string& participant_id,
                                             int64_t timestamp,
                                             int64_t lose_rate,
                                             int64_t rtt) {}
  virtual void RecordRtt(const std::string& session_id, int64_t rtt, int64_t min_rtt, int64_t max_rtt, double rr) {}
  // 0: the current statistics time.
  virtual void SetChannelTime(const std::string& session_id, uint64_t time) {}
  // Stamps the failover time on the channels of the session (all when empty).
  virtual void MarkFailover(const std::string& session_id) {}
  // Statistics channel of a server-forwarded audio stream, by its SSRC.
  virtual void StartSfuAudioChannel(const std::string& channel_id, uint32_t ssrc) {}
  virtual void StopSfuAudioChannel(const std::string& channel_id) {}
  // The queued statistics log items and metric log items; the queues empty.
  virtual std::vector<std::unique_ptr<LogItem>> TakeLogItems() { return {}; }
  virtual std::vector<std::unique_ptr<LogItem>> TakeMetricLogItems() { return {}; }
};

// The conference statistics (ConferenceStatistics) behind the client's interface.
std::shared_ptr<ConferenceClientStatistics> MakeConferenceClientStatistics(
    const std::shared_ptr<vela::media::MvxConfig>& config);

// The peer connection channel interfaces are in
// conference_peer_connection_channel.h.
class ConferencePeerConnectionChannelInterface;
class ConferenceRmccPeerConnectionChannelInterface;

// The periodic socket-failure check: every 5000 ms after Start, the handler
// registered under "webrtc_thread_wati_socket_failure" receives {"fails":n}
// when the process-wide socket-wait failure counter grew.
class SocketFailureMonitor {
 public:
  using Handler = std::function<void(const std::string&)>;
  virtual ~SocketFailureMonitor() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Clear() = 0;
  // Replaces an existing handler of that name.
  virtual void SetHandler(const std::string& name, Handler handler) = 0;
};
inline constexpr char kSocketFailureHandlerName[] = "webrtc_thread_wati_socket_failure";

// ---- Observer interfaces the client implements --------------------------------
// Capture events of the video capturer.
class CaptureRegionObserver {
 public:
  virtual ~CaptureRegionObserver() = default;
  virtual void OnScreenCaptureRegionChanged(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual void OnScreenCaptureTypeChanged(int32_t type) = 0;
};

// Events of the remote-control manager and the sending part of the remote
// channels (sdk/base/rmcc).
using RemoteControlObserver = zuv::base::RemoteControlObserver;
using RemoteControlDataChannelObserver = zuv::base::RemoteChannelSender;

// Events of the remote-control peer connection channel (every operation has
// an empty default). SDK thread, except OnRemoteDataMessage, which runs on
// the thread that delivers data-channel messages.
class ConferenceRmccPeerConnectionChannelObserver {
 public:
  virtual ~ConferenceRmccPeerConnectionChannelObserver() = default;
  virtual void OnError(int32_t code, const std::string& description) {}
  // A qualifying local candidate was gathered; the description follows.
  virtual void OnLocalCandidateReady() {}
  // `type` "offer" or "answer".
  virtual void OnSendLocalDescription(const std::string& remote_user_id,
                                      const std::string& type,
                                      const std::string& sdp) {}
  // One candidate message (JSON text) for the other side.
  virtual void OnLocalCandidatesUpdate(const std::string& candidates) {}
  virtual void OnRemoteDataMessage(const std::string& remote_user_id,
                                   const uint8_t* data,
                                   size_t length,
                                   bool binary) {}
};

// Render events of a local stream.
class LocalStreamRenderObserver {
 public:
  virtual ~LocalStreamRenderObserver() = default;
  virtual void OnLocalStreamReservedEvent146() = 0;
  virtual void OnLocalStreamReservedEvent147() = 0;
  virtual void OnRenderRectChanged(int32_t left, int32_t right, int32_t top, int32_t bottom) = 0;
};

// RTP header extensions of received packets.
class RtpExtensionHeaderObserver {
 public:
  virtual ~RtpExtensionHeaderObserver() = default;
  virtual void OnRtpExtensionHeader(const uint8_t* data, uint32_t size, uint32_t ssrc, int64_t extra) = 0;
};

// ---- Services ------------------------------------------------------------------
using MvxConfigPtr = std::shared_ptr<vela::media::MvxConfig>;

// The arguments of a consistency protector, in its constructor's order.
struct ConsistencyProtectorArgs {
  std::shared_ptr<ConferenceInfo> info;
  ConferenceInfoConsistencyProtectorImpl::SendMessageFunction send_message;
  ConferenceInfoConsistencyProtectorImpl::InfoFunction on_participant_added;
  ConferenceInfoConsistencyProtectorImpl::IdFunction on_participant_removed;
  ConferenceInfoConsistencyProtectorImpl::InfoFunction on_stream_added;
  ConferenceInfoConsistencyProtectorImpl::StreamUpdateFunction on_stream_updated;
  ConferenceInfoConsistencyProtectorImpl::IdFunction on_stream_removed;
  ConferenceInfoConsistencyProtectorImpl::InfoFunction on_sync_data;
  ConferenceInfoConsistencyProtectorImpl::InfoFunction on_sync_data_by_ids;
  MvxConfigPtr config;
};

// How the client makes its collaborators. Each module that provides one of
// them installs its maker; a missing maker leaves the object out (the client
// says so in its log) or, for the statistics and the signalling channel,
// makes Create fail.
struct ConferenceClientServices {
  std::function<std::shared_ptr<ConferenceClientStatistics>(const MvxConfigPtr&)> make_statistics;
  // `transaction_channel`: the signal-client channel ("signal_support_transaction").
  std::function<std::shared_ptr<ConferenceSignalingChannelInterface>(
      bool transaction_channel,
      const std::shared_ptr<ConferenceClientStatistics>& statistics,
      bool downgrade_ssl,
      const MvxConfigPtr& config)>
      make_signaling_channel;
  std::function<std::shared_ptr<ConferenceInfoConsistencyProtector>(ConsistencyProtectorArgs)>
      make_consistency_protector;
  std::function<std::shared_ptr<RemoteStream>(const RemoteStreamParams&)> make_remote_stream;
  std::function<std::shared_ptr<RemoteMixedStream>(const RemoteStreamParams&)> make_mixed_stream;
  // Peer connection channels and the media engine's audio streams
  // (conference_peer_connection_channel.h); empty: none can be made.
  std::shared_ptr<ConferenceStreamServices> streams;
  std::function<std::unique_ptr<SocketFailureMonitor>()> make_monitor;
  // Link client options: reliable, data sync, data-sync message time-out, log level.
  std::function<std::shared_ptr<mvx::LinkClient>(bool, bool, int32_t, int32_t)> make_link_client;
  // Makes the end-to-end delay statistics with the function through which
  // they send their stream-properties messages.
  std::function<std::shared_ptr<zuv::base::EndToEndDelayStats>(std::function<void(sio::message::ptr)>)>
      make_end_to_end_delay_stats;
  // Registers the client as the receiver of RTP header extensions.
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                     RtpExtensionHeaderObserver*)>
      register_rtp_extension_observer;
  // Sets the client's statistics registry on the media engine's factory at
  // join (its device-wide sources report there), and takes it off at leave
  // unless another client's has taken its place.
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                     const std::shared_ptr<vela::media::WebrtcStatisticsInterface>&)>
      set_factory_statistics;
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                     const std::shared_ptr<vela::media::WebrtcStatisticsInterface>&)>
      clear_factory_statistics;
  // Generates a fresh DTLS certificate for the next peer connections.
  std::function<void()> update_certificate;
  // Replaces the option fields of the TURN requests.
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                     const std::map<std::string, std::string>&)>
      update_turn_option_fields;
  // Whether TURN requests are enabled for the configuration.
  std::function<bool(const MvxConfigPtr&)> turn_request_enabled;
  // Reports the device performance levels of the configuration into the
  // client's registry (at join, with "enablePerfLevelStats").
  std::function<void(const MvxConfigPtr&, const std::shared_ptr<vela::media::WebrtcStatisticsInterface>&)>
      start_performance_level_stats;
  // Holds and releases the process-wide blocked-call watchdog; the hold
  // names the registry that reports blocked calls of codecs made with the
  // configuration.
  std::function<void(const MvxConfigPtr&, const std::shared_ptr<vela::media::WebrtcStatisticsInterface>&)>
      hold_block_check;
  std::function<void()> release_block_check;
  // Time-out of a join without an answer; 0: the signalling transaction
  // lifetime plus 1000 ms with "signal_support_transaction", else 20000 ms.
  int32_t operation_timeout_ms = 0;
  // Time-out of the signal-client channel's logout; 0: its default (2000 ms).
  int32_t logout_timeout_ms = 0;

  // ---- Remote control ------------------------------------------------------------
  std::function<std::shared_ptr<RmccManager>(const MvxConfigPtr&)> make_rmcc_manager;
  // The remote-control call channel, with the client's channel
  // configuration (its ICE servers).
  std::function<std::shared_ptr<ConferenceRmccPeerConnectionChannelInterface>(
      const zuv::base::PeerConnectionChannelConfiguration&,
      const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
      const MvxConfigPtr&)>
      make_rmcc_channel;
  // `data_sync_path`: the remote channels run over the data-sync client too.
  std::function<std::shared_ptr<RemoteChannelFactory>(bool data_sync_path,
                                                      RemoteControlDataChannelObserver* observer,
                                                      const std::shared_ptr<LinkClientProxy>& proxy)>
      make_remote_channel_factory;
  // Hands a media-extension message to the media engine's factory (bytes,
  // length, repeat count).
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                     const uint8_t*,
                     size_t,
                     int32_t)>
      send_media_extension;
  // Where the factory's receive streams hand the media-extension messages
  // they carry (bytes, size, SSRC; on a media thread); null clears.
  std::function<void(const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                     std::function<void(const uint8_t*, size_t, uint32_t)>)>
      set_media_extension_receiver;
  // ---- Participant departures --------------------------------------------------------
  // Monotonic milliseconds of the client's timing (participants tracker, log
  // drain) and the one-shot delayed SDK-thread tasks of the participants
  // tracker; empty: the media engine's clock and the SDK thread.
  std::function<int64_t()> now_ms;
  std::function<void(const char* location, std::function<void()> task, int64_t delay_ms)> tracker_scheduler;
};

// The services every new client is made with (installed makers plus the
// built-in ones: the statistics and the consistency protector).
ConferenceClientServices GetConferenceClientServices();
// Replaces the installed services; returns the previous ones.
ConferenceClientServices SetConferenceClientServices(ConferenceClientServices services);

}  // namespace zuv::conference

// PeerConnectionStatsFeed: the statistics sources of one peer connection,
// fed from its readings. It asks for a reading (through the owner's
// `request`: RequestConnectionReading, connection_reading.h, or a standard
// report), reads each delivered reading or report into the sources of the
// RTP streams by SSRC (created and registered with the registry as streams
// appear, deregistered as they go), the "bwe" sources of the sender, the
// "network" source of the selected candidate pair, the "connection" source
// of the transport and the connection's "peerconnection" source (the
// "connection" and "bwe" sources report their network items,
// NetworkItemOptions); it stores the
// round trip in the registry (SetRtt). The "peerconnection" and stream
// sources tick: each tick of the collectors asks for the next report, at
// most one in flight and not more often than `min_request_interval_ms`.
//
// Threads:
// - Create, SetBweIds and destruction: the owner's thread (the SDK thread).
//   Destruction deregisters every source; a report delivered afterwards is
//   dropped (the callback holds the feed weakly).
// - `request` is called from inside a registry walk on the SDK thread: it
//   must only post work (the owner then calls GetStats and hands it the
//   callback), never wait for an engine thread.
// - OnReport, OnReading: the engine's signalling thread (where readings and
//   reports are delivered), or a test's thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/network_stats_source.h"
#include "media_engine/stats/rtc_stats_sources.h"

namespace webrtc {
class PeerConnectionInterface;
class RTCStatsReport;
}

namespace vela::media {

class AudioReceiverSources;
class VideoReceiverSources;
class AudioUplinkSources;
class AudioSendStreamStatsSource;
class VideoSendStreamStatsSource;
class RecvTransportSeqStatsSource;
class VideoRecvStatsRouter;
class ConnectionStatsBinding;
class PeerConnectionStatsSource;
class MvxConfig;
class WebrtcStatistics;
struct ReceiveStatsRoutes;
class AudioSendStatsRouter;

class PeerConnectionStatsFeed : public std::enable_shared_from_this<PeerConnectionStatsFeed> {
 public:
  // Asks for the next reading or report, to be handed to the callback.
  using Request = std::function<void(rtc::scoped_refptr<ConnectionReadingCallback>)>;
  struct Options {
    // The connection's ids: "peerconnection" and "bwe" register under the
    // description's session id, "connection" under the local ICE ufrag.
    std::string session_id;
    std::string ice_ufrag;
    int min_request_interval_ms = 500;
    // A request not answered within this time no longer blocks the next.
    int request_timeout_ms = 5000;
    // The network items of the "connection" and "bwe" sources.
    NetworkItemOptions network_items;
    // The statistics binding of the connection's field-trial view, set when
    // the connection's congestion controllers report "bwe" themselves (the
    // channel binds it under the id it collects "bwe" by): the feed then
    // makes no "bwe" source of its own. Null: the feed reads "bwe" from the
    // reports.
    std::shared_ptr<ConnectionStatsBinding> connection_statistics;
    // The stream routes of the connection's media factory, which its jitter
    // buffers, event log, decoders and audio senders read; null: the
    // process's routers.
    std::shared_ptr<ReceiveStatsRoutes> routes;
    // The connection's call as the audio senders' hooks name it
    // (ConnectionAudioSendCall), under which its sent audio is routed; Ensure
    // sets it when null.
    const void* send_call = nullptr;
  };

  // The options of a channel's feed: its ids, and the "bwe" sources'
  // weak-network items when "enableReportNetworkQualityApp" (section
  // "networkMonitorConfig") or "enableBweStatsQualityEvent" (section
  // "networkMonitorTrialConfig") of `config` is set.
  static Options ChannelOptions(std::string session_id, std::string ice_ufrag, const MvxConfig& config);

  static std::shared_ptr<PeerConnectionStatsFeed> Create(std::shared_ptr<WebrtcStatistics> statistics,
                                                         Request request, Options options);
  ~PeerConnectionStatsFeed();
  PeerConnectionStatsFeed(const PeerConnectionStatsFeed&) = delete;
  PeerConnectionStatsFeed& operator=(const PeerConnectionStatsFeed&) = delete;

  // Makes `*feed` the feed of `pc` (noting it in `*feed_pc`) unless it
  // already is, `pc` is null, the session id is empty or `registry` is not
  // the media engine's (a test's fake). The owner's thread, never `pc`'s
  // worker thread (a new feed reads `pc`'s call there for `send_call`).
  static void Ensure(const std::shared_ptr<WebrtcStatisticsInterface>& registry,
                     const webrtc::PeerConnectionInterface* pc, Options options, Request request,
                     std::shared_ptr<PeerConnectionStatsFeed>* feed, const webrtc::PeerConnectionInterface** feed_pc);

  // Asks for a report unless one is in flight or the last ask is too recent.
  void RequestReport();
  // Reads a delivered report, or a reading, into the sources.
  void OnReport(const webrtc::RTCStatsReport& report);
  void OnReading(const PeerConnectionReading& reading);

  // The sources registered now, as (module, id) pairs in module order.
  std::vector<std::pair<std::string, std::string>> Registered() const;

  // The connection's "peerconnection" source (null without a session id):
  // the owner forwards the connection's signalling, ICE and DTLS states to
  // it; it ticks the feed. Made at creation, constant.
  std::shared_ptr<PeerConnectionStatsSource> peer_connection_source() const;

  // The connection's "connection" source under the current local ICE ufrag
  // (made on first use; null without a ufrag): the owner's forwarder queues
  // the selected pair's switches in it, the reports feed its ICE item.
  std::shared_ptr<StatsSource> connection_source();
  // An ICE restart's new ufrag: the source is registered under it instead
  // (one entry at a time). Empty changes nothing.
  void SetIceUfrag(const std::string& ufrag);

  // The connection's receive loss by transport-wide sequence numbers
  // ("recv_transport_seq" under the session id; null without one), fed from
  // every received SSRC the readings show while "enableRecvTransportLrStats"
  // holds (read at creation); its loss listeners are the owner's. Made at
  // creation, constant.
  std::shared_ptr<RecvTransportSeqStatsSource> transport_seq_source() const { return transport_seq_; }

 private:
  PeerConnectionStatsFeed(std::shared_ptr<WebrtcStatistics> statistics, Request request, Options options);
  void Start();
  using Key = std::pair<std::string, std::string>;  // (module, id)
  // The source under `key`, made and registered when new; marked seen.
  RtcStreamStatsSource* Source(RtcStreamStatsSource::Kind kind, const std::string& id);
  // Under sources_lock_.
  void UpdateNetwork(const PeerConnectionReading& reading);
  RtcStreamStatsSource* EnsureConnection();

  const std::shared_ptr<WebrtcStatistics> statistics_;
  const Request request_;
  const Options options_;
  std::mutex request_lock_;
  bool in_flight_ = false;
  int64_t last_request_ms_ = 0;
  // Guards the sources; never held while the registry walks them (the
  // registry takes its slot lock inside, on registration only).
  mutable std::mutex sources_lock_;
  std::map<Key, std::unique_ptr<RtcStreamStatsSource>> sources_;
  // The audio senders' sources, fed by the senders' packet hook rather than
  // by the reports (routed by SSRC while they live). Under sources_lock_.
  std::map<Key, std::shared_ptr<AudioSendStreamStatsSource>> audio_senders_;
  void AudioSender(uint32_t ssrc);
  // The sent video streams' sources, one per send statistics proxy, fed by
  // the proxy's hooks (VideoSendStatsRouter) and registered under the
  // stream's first media SSRC in place of a report-fed one. Under
  // sources_lock_.
  std::map<Key, std::shared_ptr<VideoSendStreamStatsSource>> video_senders_;
  // True when the proxy of `stream` has a source here.
  bool VideoSender(const RtpStreamReading& stream);
  // The audio send router of the connection's factory, else the process's.
  AudioSendStatsRouter& SendRouter() const;
  // The receivers' sources, fed by their jitter buffers (routed by SSRC),
  // made as the reports show the streams. Under sources_lock_.
  std::unique_ptr<AudioReceiverSources> audio_receivers_;
  // The received video streams' sources, fed by the calls' event log, the
  // decoders' wrapper and the tracks' render sinks (routed by SSRC), made as
  // the reports show the streams. Under sources_lock_.
  std::unique_ptr<VideoReceiverSources> video_receivers_;
  // The audio senders' uplink round trips ("roundRTTEnable"), fed by the
  // calls' event log (routed by SSRC). Under sources_lock_.
  std::unique_ptr<AudioUplinkSources> audio_uplinks_;
  std::map<Key, bool> seen_;
  // The connection's network figures ("network", "shared"): the selected
  // pair's round trip, its unanswered checks as loss, its bytes, and its
  // local network type. Registered from the start.
  std::unique_ptr<NetworkStatsSource> network_;
  std::shared_ptr<PeerConnectionStatsSource> peer_connection_;
  std::shared_ptr<RecvTransportSeqStatsSource> transport_seq_;
  bool transport_seq_fed_ = false;
  // The received-video router of the connection's factory, else the
  // process's: the remote estimator proxies' hook reaches it.
  VideoRecvStatsRouter& ReceiveRouter() const;
  // Under sources_lock_: the "connection" source and the ufrag it is (to be)
  // registered under.
  std::shared_ptr<RtcStreamStatsSource> connection_;
  std::string ice_ufrag_;
  struct PairCounters {
    uint64_t bytes_sent = 0, bytes_received = 0;
  } pair_;
  // The "network" source's loss: the pair's checks left unanswered.
  IceCheckLoss check_loss_;
};

// The request of a channel's feed: `post` runs a task (later, on the
// channel's thread) that asks the channel's current peer connection
// (`Channel::peer_connection()`) for a reading, when the channel still
// exists. The reading is then delivered on the engine's signalling thread.
template <class Channel, class Post>
PeerConnectionStatsFeed::Request ChannelStatsRequest(std::weak_ptr<Channel> channel, Post post) {
  return [channel = std::move(channel), post = std::move(post)](
             rtc::scoped_refptr<ConnectionReadingCallback> callback) {
    post([channel, callback] {
      std::shared_ptr<Channel> self = channel.lock();
      if (!self) return;
      if (auto connection = self->peer_connection()) RequestConnectionReading(connection.get(), callback);
    });
  };
}

}  // namespace vela::media

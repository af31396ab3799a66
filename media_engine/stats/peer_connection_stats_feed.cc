/*
 * Keeps one connection's statistics sources registered and fed. Create registers the fixed sources
 * and asks for a first report; from then on the sources' ticks call RequestReport, which limits
 * the pace, and the answer returns through a weakly bound callback to OnReading. That updates the
 * network, connection and bandwidth estimate sources, makes sure each stream has a source, and
 * retires those whose stream is no longer reported. Many stream sources are fed elsewhere, through
 * routers, so a report only keeps them alive. sources_lock_ guards the source maps and
 * request_lock_ the request pacing.
 */
#include "media_engine/stats/peer_connection_stats_feed.h"

#include <algorithm>

#include "api/stats/rtc_stats_report.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/recv_transport_seq_stats_source.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/video_send_stats_router.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/peer_connection_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/ref_counted_object.h"

namespace vela::media {

namespace {

using Kind = RtcStreamStatsSource::Kind;

// Holds the feed weakly, so a pending request does not keep it alive and an answer that comes
// after its end is dropped.
class FeedCallback : public ConnectionReadingCallback {
 public:
  explicit FeedCallback(std::weak_ptr<PeerConnectionStatsFeed> feed) : feed_(std::move(feed)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // The strong reference keeps the feed alive through OnReport; if the owner lets go meanwhile,
    // the feed is destroyed on this thread. A null report is ignored and leaves the request in
    // flight until its timeout.
    std::shared_ptr<PeerConnectionStatsFeed> feed = feed_.lock();
    if (feed && report) feed->OnReport(*report);
  }
  void OnReading(const PeerConnectionReading& reading) override {
    if (std::shared_ptr<PeerConnectionStatsFeed> feed = feed_.lock()) feed->OnReading(reading);
  }

 private:
  const std::weak_ptr<PeerConnectionStatsFeed> feed_;
};

// The connection's "peerconnection" source: the state events the channel
// forwards, and the feed's tick (each tick asks for the next report).
class FeedPeerConnectionSource : public PeerConnectionStatsSource {
 public:
  FeedPeerConnectionSource(WebrtcStatistics* statistics, std::function<void()> on_tick)
      : PeerConnectionStatsSource(statistics), on_tick_(std::move(on_tick)) {}
  int64_t GetTickInterval() override { return 1; }
  // Called without a check, so the function given to the constructor must not be empty.
  void OnTick() override { on_tick_(); }

 private:
  const std::function<void()> on_tick_;
};

}  // namespace

PeerConnectionStatsFeed::Options PeerConnectionStatsFeed::ChannelOptions(std::string session_id,
                                                                         std::string ice_ufrag,
                                                                         const MvxConfig& config) {
  Options options;
  options.session_id = std::move(session_id);
  options.ice_ufrag = std::move(ice_ufrag);
  // Either switch is enough to turn the weak network items on.
  options.network_items.weak_network = config.GetNetworkMonitorConfig().enable_report_network_quality_app ||
                                       config.GetNetworkMonitorTrialConfig().enable_bwe_stats_quality_event;
  return options;
}

std::shared_ptr<PeerConnectionStatsFeed> PeerConnectionStatsFeed::Create(std::shared_ptr<WebrtcStatistics> statistics,
                                                                         Request request, Options options) {
  if (!statistics || !request) return nullptr;
  // A shared_ptr must own the feed before Start runs: RequestReport uses weak_from_this, which
  // would still be empty inside the constructor, and the first answer would be lost.
  std::shared_ptr<PeerConnectionStatsFeed> feed(
      new PeerConnectionStatsFeed(std::move(statistics), std::move(request), std::move(options)));
  feed->Start();
  return feed;
}

// Creates the feed for a connection, or keeps the one it has. The caller owns both out parameters
// and passes the same pair each time, since feed_pc records which connection the feed belongs to.
void PeerConnectionStatsFeed::Ensure(const std::shared_ptr<WebrtcStatisticsInterface>& registry,
                                     const webrtc::PeerConnectionInterface* pc, Options options, Request request,
                                     std::shared_ptr<PeerConnectionStatsFeed>* feed,
                                     const webrtc::PeerConnectionInterface** feed_pc) {
  // A registry of another implementation gives null here, and the call then leaves an existing
  // feed as it is.
  auto statistics = std::dynamic_pointer_cast<WebrtcStatistics>(registry);
  if (!statistics || !pc || options.session_id.empty()) return;
  // For the same connection only the ICE ufrag is passed on; the other options and the new request
  // are dropped.
  if (*feed && *feed_pc == pc) {
    (*feed)->SetIceUfrag(options.ice_ufrag);
    return;
  }
  *feed_pc = pc;
  // A send call given by the caller is kept. The new feed is then created and started before the
  // assignment releases the old one, so for a moment both are registered.
  if (!options.send_call) options.send_call = ConnectionAudioSendCall(const_cast<webrtc::PeerConnectionInterface*>(pc));
  *feed = Create(std::move(statistics), std::move(request), std::move(options));
}

// ice_ufrag_ is copied from options_ because the parameter has been moved from by then. It is kept
// apart since SetIceUfrag may change it later.
PeerConnectionStatsFeed::PeerConnectionStatsFeed(std::shared_ptr<WebrtcStatistics> statistics, Request request,
                                                 Options options)
    : statistics_(std::move(statistics)),
      request_(std::move(request)),
      options_(std::move(options)),
      ice_ufrag_(options_.ice_ufrag) {}

// Takes every source out of the registry before its memory goes, because their ticks hold a plain
// pointer to this feed.
PeerConnectionStatsFeed::~PeerConnectionStatsFeed() {
  std::lock_guard<std::mutex> lock(sources_lock_);
  for (auto& [key, source] : sources_) source->DeregisterStatsSource();
  sources_.clear();
  for (auto& [key, source] : audio_senders_) {
    // Out of the router first, so that the router no longer leads to a source that has left the
    // registry.
    SendRouter().Remove(source.get());
    source->DeregisterStatsSource();
  }
  audio_senders_.clear();
  for (auto& [key, source] : video_senders_) source->DeregisterStatsSource();
  video_senders_.clear();
  audio_receivers_.reset();
  video_receivers_.reset();
  audio_uplinks_.reset();
  if (network_) network_->DeregisterStatsSource();
  if (transport_seq_) {
    ReceiveRouter().RemoveTransportSeq(transport_seq_.get());
    transport_seq_->DeregisterStatsSource();
  }
  if (peer_connection_) peer_connection_->DeregisterStatsSource();
  if (connection_) connection_->DeregisterStatsSource();
}

void PeerConnectionStatsFeed::Start() {
  // The connection's sources exist from the start, so that the collectors'
  // ticks reach the feed before any stream has counted a packet.
  {
    std::lock_guard<std::mutex> lock(sources_lock_);
    // Without a session id there is no name to register these two under, so both pointers stay
    // null and later code checks them.
    if (!options_.session_id.empty()) {
      // Plain `this`, as for the stream sources' ticks (see Source).
      peer_connection_ = std::make_shared<FeedPeerConnectionSource>(statistics_.get(), [this] { RequestReport(); });
      peer_connection_->RegisterStatsSource(options_.session_id);
      // The process configuration, as the remote estimator proxies see it.
      std::shared_ptr<MvxConfig> config = GetMvxConfig();
      transport_seq_ = std::make_shared<RecvTransportSeqStatsSource>(statistics_.get(), config);
      transport_seq_->RegisterStatsSource(options_.session_id);
      // The source is registered either way; this flag decides whether OnReading routes received
      // streams to it.
      transport_seq_fed_ = config->GetStatsTrialConfig().enable_recv_transport_lossrate_stats;
    }
    network_ = std::make_unique<NetworkStatsSource>(statistics_.get());
    // Routes given in the options keep streams within their owner; without them the process-wide
    // router is used. The same choice is made for the video and uplink sources below.
    audio_receivers_ = std::make_unique<AudioReceiverSources>(
        statistics_.get(), options_.routes ? &options_.routes->audio : &AudioRecvStatsRouter::Instance());
    video_receivers_ = std::make_unique<VideoReceiverSources>(
        statistics_.get(), options_.routes ? &options_.routes->video : &VideoRecvStatsRouter::Instance());
    audio_uplinks_ = std::make_unique<AudioUplinkSources>(
        statistics_.get(), options_.routes ? &options_.routes->uplink : &AudioUplinkRttRouter::Instance());
    network_->RegisterStatsSource(WebrtcStatistics::kSharedId);
    // The factory's proxies made from now on count in this registry from
    // their first frame.
    if (options_.routes) options_.routes->send_video.Set(statistics_);
  }
  // Outside the lock, because a request answered at once would enter OnReading, which takes
  // sources_lock_ itself.
  RequestReport();
}

VideoRecvStatsRouter& PeerConnectionStatsFeed::ReceiveRouter() const {
  return options_.routes ? options_.routes->video : VideoRecvStatsRouter::Instance();
}

AudioSendStatsRouter& PeerConnectionStatsFeed::SendRouter() const {
  return options_.routes ? options_.routes->send_audio : AudioSendStatsRouter::Instance();
}

// Makes sure an audio sender has its source; sources_lock_ must be held. The source gets its data
// through the send router, so the report's counters are not used.
void PeerConnectionStatsFeed::AudioSender(uint32_t ssrc) {
  Key key(AudioSendStreamStatsSource::kModule, std::to_string(ssrc));
  // Marked before the early return: an existing source left unmarked would be removed at the end
  // of the same report.
  seen_[key] = true;
  if (audio_senders_.count(key)) return;
  // The process configuration, read at each use for "opusStatsUp".
  auto source = std::make_shared<AudioSendStreamStatsSource>(statistics_.get(), GetMvxConfig());
  source->Register(key.second);
  SendRouter().Add(options_.send_call, ssrc, 0, source);
  audio_senders_.emplace(std::move(key), std::move(source));
}

// Attaches to the stream's send proxy and returns true when the proxy feeds the source. On false
// the caller falls back to a source fed from the report. sources_lock_ must be held.
bool PeerConnectionStatsFeed::VideoSender(const RtpStreamReading& stream) {
  if (!stream.send_proxy) return false;
  uint32_t first_ssrc = 0;
  std::shared_ptr<VideoSendStreamStatsSource> source =
      VideoSendStatsRouter::Instance().Attach(stream.send_proxy, statistics_, &first_ssrc);
  if (!source || first_ssrc == 0) return false;
  if (stream.track_known)
    VideoSendStatsRouter::Instance().SetScreenCastMode(stream.send_proxy, stream.screen, stream.flowed, false);
  // The key uses the SSRC the proxy answers, not the stream's own. If it answers 100 for streams
  // 100 and 101, both mark and share the one source under 100.
  Key key(VideoSendStreamStatsSource::kModule, std::to_string(first_ssrc));
  seen_[key] = true;
  // One source per module and id: a report-fed one made before gives way.
  if (auto standin = sources_.find(key); standin != sources_.end()) {
    standin->second->DeregisterStatsSource();
    sources_.erase(standin);
  }
  // Creates an empty entry on first use, which then differs from source and gets filled below.
  std::shared_ptr<VideoSendStreamStatsSource>& held = video_senders_[key];
  if (held != source) {
    // The old source leaves first because the new one registers under the same module and id.
    if (held) held->DeregisterStatsSource();
    held = source;
    source->RegisterStatsSource(key.second);
  }
  return true;
}

// Finds or creates the report-fed source for this kind and id and marks it as seen. The map keeps
// ownership: the pointer is good only under sources_lock_, until the source is retired.
RtcStreamStatsSource* PeerConnectionStatsFeed::Source(Kind kind, const std::string& id) {
  Key key(RtcStreamStatsSource::ModuleOf(kind), id);
  seen_[key] = true;
  auto it = sources_.find(key);
  if (it != sources_.end()) return it->second.get();
  std::function<void()> on_tick;
  // The estimate and connection sources get an empty tick, so they do not ask for reports.
  if (kind != Kind::kBwe && kind != Kind::kConnection) {
    // Plain `this`: the tick runs inside a registry walk, and the feed's
    // destructor deregisters the source first, which waits for that walk.
    // A strong reference here could be the last and destroy the feed
    // inside the walk.
    on_tick = [this] { RequestReport(); };
  }
  auto source =
      std::make_unique<RtcStreamStatsSource>(kind, statistics_.get(), std::move(on_tick), options_.network_items);
  source->RegisterStatsSource(id);
  return sources_.emplace(std::move(key), std::move(source)).first->second.get();
}

// Asks for a report unless one is pending or the last request is too recent. Several sources tick
// into this, so most of the pacing happens here. It takes request_lock_ alone, never
// sources_lock_.
void PeerConnectionStatsFeed::RequestReport() {
  {
    std::lock_guard<std::mutex> lock(request_lock_);
    const int64_t now = StatsNowMs();
    // An unanswered request blocks new ones only up to the timeout. With a timeout of 5000 and a
    // request made at 10000, a tick at 14999 returns and one at 15000 may ask again.
    if (in_flight_ && now - last_request_ms_ < options_.request_timeout_ms) return;
    // A last time of 0 means nothing was asked yet, so the first request is not held back by the
    // interval.
    if (last_request_ms_ != 0 && now - last_request_ms_ < options_.min_request_interval_ms) return;
    in_flight_ = true;
    last_request_ms_ = now;
  }
  // Called after the lock is released, since an immediate answer takes request_lock_ again in
  // OnReading. A tick that runs while the feed is being destroyed hands out an expired pointer, so
  // its answer is dropped.
  request_(rtc::scoped_refptr<ConnectionReadingCallback>(new rtc::RefCountedObject<FeedCallback>(weak_from_this())));
}

void PeerConnectionStatsFeed::OnReport(const webrtc::RTCStatsReport& report) {
  OnReading(ReadPeerConnectionStats(report));
}

// Applies one report in three steps: update the connection-wide sources, visit each stream and
// mark its source, then remove what stayed unmarked.
void PeerConnectionStatsFeed::OnReading(const PeerConnectionReading& reading) {
  {
    std::lock_guard<std::mutex> lock(request_lock_);
    in_flight_ = false;
  }
  // The connection-wide values are the base that each stream's reading below copies; here the byte
  // counter holds what the transport received.
  StreamSourceReading connection;
  connection.connection_rtt_s = reading.current_rtt_s;
  connection.available_outgoing_bitrate = reading.available_outgoing_bitrate;
  connection.counters.bytes = reading.transport_bytes_received;
  connection.ice_requests_sent = reading.ice_requests_sent;
  connection.ice_responses_received = reading.ice_responses_received;
  if (const int32_t rtt = RoundTripMs(reading.current_rtt_s); rtt > 0) statistics_->SetRtt(0, rtt);

  // Declared outside the locked block, so the report-fed sources moved into it are destroyed after
  // sources_lock_ is released.
  std::vector<std::unique_ptr<RtcStreamStatsSource>> gone;
  {
    std::lock_guard<std::mutex> lock(sources_lock_);
    // Every mark is cleared first; a stream the report still names sets its own again, and the
    // loop at the end removes the rest.
    for (auto& [key, seen] : seen_) seen = false;
    // A negative round trip means none was measured. The network source then keeps its last
    // values, and the bytes are counted with the next report that has one.
    if (network_ && reading.current_rtt_s >= 0) UpdateNetwork(reading);
    if (reading.current_rtt_s >= 0) {
      if (RtcStreamStatsSource* source = EnsureConnection()) source->Update(connection);
    }
    // The sender's estimate: the far receivers' worst loss and the first
    // round trip they report, beside the connection's.
    StreamSourceReading bwe = connection;
    // Clears the transport's byte count copied from the connection, which is not the estimate's.
    bwe.counters = RtpStreamCounters();
    bool sends_video = false;
    // A pass of its own, because the estimate must cover all sent streams before the loop below
    // hands it to the first one.
    for (const RtpStreamReading& s : reading.streams) {
      if (s.inbound) continue;
      bwe.counters.remote_fraction_lost = std::max(bwe.counters.remote_fraction_lost, s.counters.remote_fraction_lost);
      // Takes the first value that is not negative, in report order: -1, 0.04 and 0.09 give 0.04.
      if (bwe.counters.remote_rtt_s < 0) bwe.counters.remote_rtt_s = s.counters.remote_rtt_s;
      sends_video = sends_video || !s.audio;
    }
    for (const RtpStreamReading& s : reading.streams) {
      StreamSourceReading r = connection;
      // Replaces all the counters, the transport's bytes included, while the connection's round
      // trip and bitrate stay.
      r.counters = s.counters;
      const std::string ssrc = std::to_string(s.ssrc);
      const Kind kind = s.inbound ? (s.audio ? Kind::kAudioRecv : Kind::kVideoRecv)
                                  : (s.audio ? Kind::kAudioSend : Kind::kVideoSend);
      if (s.inbound && transport_seq_ && transport_seq_fed_) ReceiveRouter().AddTransportSeq(s.ssrc, transport_seq_);
      if (kind == Kind::kAudioSend) {
        AudioSender(s.ssrc);
        // The uplink source has no mark of its own; it is removed together with the audio sender
        // of the same SSRC.
        audio_uplinks_->Ensure(s.ssrc);
        continue;
      }
      if (kind == Kind::kAudioRecv) {
        // Fed by the stream's jitter buffer, not by the reports.
        seen_[Key(AudioRecvStreamStatsSource::kModule, ssrc)] = true;
        audio_receivers_->Ensure(s.ssrc);
        continue;
      }
      if (kind == Kind::kVideoRecv) {
        // Fed by the stream's packets, decoder and render sink.
        seen_[Key(VideoRecvStreamStatsSource::kModule, ssrc)] = true;
        video_receivers_->Ensure(s.ssrc);
        continue;
      }
      // The other kinds have left the loop by now, so VideoSender decides: the report's counters
      // are used only when no send proxy feeds the source.
      if (kind != Kind::kVideoSend || !VideoSender(s)) Source(kind, ssrc)->Update(r);
      // The channel registers the sender's estimate under the video SSRC or
      // under the connection's session id.
      if (kind == Kind::kVideoSend && !options_.connection_statistics) Source(Kind::kBwe, ssrc)->Update(bwe);
    }
    // One more estimate under the session id, however many video streams are sent. With
    // connection_statistics set the feed registers no estimate at all.
    if (sends_video && !options_.session_id.empty() && !options_.connection_statistics) {
      Source(Kind::kBwe, options_.session_id)->Update(bwe);
    }
    // Removes what the report no longer names. If SSRC 7 was received last time and is missing
    // now, its mark is still false and its source goes. The key is needed by each lookup, so it is
    // erased last.
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->second) {
        ++it;
        continue;
      }
      auto source = sources_.find(it->first);
      if (source != sources_.end()) {
        source->second->DeregisterStatsSource();
        gone.push_back(std::move(source->second));
        sources_.erase(source);
      }
      if (auto sender = video_senders_.find(it->first); sender != video_senders_.end()) {
        sender->second->DeregisterStatsSource();
        video_senders_.erase(sender);
      }
      if (auto sender = audio_senders_.find(it->first); sender != audio_senders_.end()) {
        SendRouter().Remove(sender->second.get());
        sender->second->DeregisterStatsSource();
        audio_senders_.erase(sender);
        // The id was written with to_string from a 32-bit SSRC, so stoul reads it back without
        // failing.
        audio_uplinks_->Remove(static_cast<uint32_t>(std::stoul(it->first.second)));
      }
      if (it->first.first == AudioRecvStreamStatsSource::kModule) {
        audio_receivers_->Remove(static_cast<uint32_t>(std::stoul(it->first.second)));
      }
      if (it->first.first == VideoRecvStreamStatsSource::kModule) {
        video_receivers_->Remove(static_cast<uint32_t>(std::stoul(it->first.second)));
      }
      it = seen_.erase(it);
    }
  }
}

// Turns the pair's running totals into increments for the network source, which adds them up
// itself. sources_lock_ must be held.
void PeerConnectionStatsFeed::UpdateNetwork(const PeerConnectionReading& reading) {
  // A pair's counters only grow; smaller ones are a new pair's (an ICE
  // restart), counted from 0.
  auto since = [](uint64_t now, uint64_t before) { return now >= before ? now - before : now; };
  // SetNetworkInfo expects a delivery ratio: a loss of 25 percent becomes 0.75 here and 25 again
  // there.
  const double delivered = 1.0 - check_loss_.Update(reading.ice_requests_sent, reading.ice_responses_received) / 100.0;
  network_->SetNetworkInfo(RoundTripMs(reading.current_rtt_s),
                           reading.local_network_type.empty() ? "none" : reading.local_network_type, true,
                           delivered);
  // From 9000 to 12000 adds 3000; a new pair standing at 500 adds 500. The cap keeps the cast to a
  // signed value in range.
  network_->AddSentBytes(static_cast<int64_t>(
      std::min<uint64_t>(since(reading.transport_bytes_sent, pair_.bytes_sent), INT64_MAX)));
  network_->AddReceivedBytes(static_cast<int64_t>(
      std::min<uint64_t>(since(reading.transport_bytes_received, pair_.bytes_received), INT64_MAX)));
  // Stored last, since both differences above are taken against the previous totals.
  pair_ = PairCounters{reading.transport_bytes_sent, reading.transport_bytes_received};
}

// Needs no lock because the pointer is set in Start and not changed afterwards. Null when the feed
// has no session id.
std::shared_ptr<PeerConnectionStatsSource> PeerConnectionStatsFeed::peer_connection_source() const {
  return peer_connection_;
}

// Created on first need and null until an ICE ufrag is known; sources_lock_ must be held. It is
// kept outside sources_, so a report without streams does not remove it.
RtcStreamStatsSource* PeerConnectionStatsFeed::EnsureConnection() {
  if (!connection_ && !ice_ufrag_.empty()) {
    connection_ = std::make_shared<RtcStreamStatsSource>(Kind::kConnection, statistics_.get(), std::function<void()>(),
                                                         options_.network_items);
    connection_->RegisterStatsSource(ice_ufrag_);
  }
  return connection_.get();
}

// May create the source before the first report. The shared pointer lets the caller keep it after
// the feed is gone, though it is then deregistered.
std::shared_ptr<StatsSource> PeerConnectionStatsFeed::connection_source() {
  std::lock_guard<std::mutex> lock(sources_lock_);
  EnsureConnection();
  return connection_;
}

void PeerConnectionStatsFeed::SetIceUfrag(const std::string& ufrag) {
  std::lock_guard<std::mutex> lock(sources_lock_);
  // An empty ufrag does not erase a known one, and an unchanged one must not cause a new
  // registration.
  if (ufrag.empty() || ufrag == ice_ufrag_) return;
  ice_ufrag_ = ufrag;
  // Nothing is registered yet; EnsureConnection will use the new name when it creates the source.
  if (!connection_) return;
  // The same object moves to the new id, so the registry entry under the old one has to go first.
  connection_->DeregisterStatsSource();
  connection_->RegisterStatsSource(ice_ufrag_);
}

// Lists module and id of what the feed holds, gathered from the maps and the separately kept
// sources.
std::vector<std::pair<std::string, std::string>> PeerConnectionStatsFeed::Registered() const {
  std::lock_guard<std::mutex> lock(sources_lock_);
  std::vector<Key> keys;
  for (const auto& [key, source] : sources_) keys.push_back(key);
  for (const auto& [key, source] : audio_senders_) keys.push_back(key);
  for (const auto& [key, source] : video_senders_) keys.push_back(key);
  if (audio_uplinks_) {
    for (uint32_t ssrc : audio_uplinks_->Ssrcs())
      keys.emplace_back(AudioEndToEndStatsSource::kModule, std::to_string(ssrc));
  }
  if (network_) keys.emplace_back(NetworkStatsSource::kModule, WebrtcStatistics::kSharedId);
  if (audio_receivers_) {
    // Each received audio stream stands for two sources, the stream's and the jitter buffer's;
    // video below likewise adds a quality source.
    for (uint32_t ssrc : audio_receivers_->Ssrcs()) {
      keys.emplace_back(AudioRecvStreamStatsSource::kModule, std::to_string(ssrc));
      keys.emplace_back(AudioNetEQStatsSource::kModule, std::to_string(ssrc));
    }
  }
  if (video_receivers_) {
    for (uint32_t ssrc : video_receivers_->Ssrcs()) {
      keys.emplace_back(VideoRecvStreamStatsSource::kModule, std::to_string(ssrc));
      keys.emplace_back(VideoQualityStatsSource::kModule, std::to_string(ssrc));
    }
  }
  if (peer_connection_) keys.emplace_back(PeerConnectionStatsSource::kModule, options_.session_id);
  if (transport_seq_) keys.emplace_back(RecvTransportSeqStatsSource::kModule, options_.session_id);
  if (connection_) keys.emplace_back(RtcStreamStatsSource::ModuleOf(Kind::kConnection), ice_ufrag_);
  // Sorted by module and then id, both as text, so id 10 comes before id 9.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace vela::media

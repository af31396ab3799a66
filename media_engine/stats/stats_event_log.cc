/*
 * Feeds statistics sources from the RTP and RTCP events the engine logs, and writes no log of its
 * own. A connection registers its audio senders through AudioUplinkSources, which routes each SSRC
 * in an AudioUplinkRttRouter. The log's Log method then keeps the departure time of outgoing
 * sender reports and matches them with incoming report blocks to get a round trip. Video packets
 * and key-frame requests go to the video router, with stream configurations telling retransmission
 * and FEC apart. A sender report is kept only if its SSRC is already routed when it leaves, so
 * routing has to come first.
 */
#include "media_engine/stats/stats_event_log.h"

#include <algorithm>
#include <optional>
#include <string>

#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_incoming.h"
#include "logging/rtc_event_log/events/rtc_event_rtcp_packet_outgoing.h"
#include "logging/rtc_event_log/events/rtc_event_rtp_packet_incoming.h"
#include "logging/rtc_event_log/events/rtc_event_video_receive_stream_config.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/media_extension_router.h"
#include "modules/rtp_rtcp/source/rtcp_packet/common_header.h"
#include "modules/rtp_rtcp/source/rtcp_packet/fir.h"
#include "modules/rtp_rtcp/source/rtcp_packet/pli.h"
#include "modules/rtp_rtcp/source/rtcp_packet/psfb.h"
#include "modules/rtp_rtcp/source/rtcp_packet/receiver_report.h"
#include "modules/rtp_rtcp/source/rtcp_packet/sender_report.h"
#include "modules/rtp_rtcp/source/time_util.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace vela::media {

namespace {

// The byte after an incoming packet's header (the event keeps the whole
// packet: its payload follows). The event holds a reference to the packet's
// buffer, so the byte stays while it is read; the buffer's last reference
// goes on the network thread through the engine's atomic count, which the
// thread sanitizer does not see, so this read is hidden from it rather than
// reported against that free.
uint8_t FirstPayloadByte(const webrtc::RtcEventRtpPacketIncoming& packet) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  // Reads at offset header_length, so the caller must have checked that the payload is not empty.
  const uint8_t byte = packet.RawHeader().data()[packet.header_length()];
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  return byte;
}

}  // namespace

// Allocated once and not freed, so the router stays valid for threads still running while static
// objects are destroyed.
AudioUplinkRttRouter& AudioUplinkRttRouter::Instance() {
  static AudioUplinkRttRouter* const router = new AudioUplinkRttRouter();
  return *router;
}

// Replaces an earlier route of the same SSRC. The count is written under the lock so that empty()
// can read it without taking one.
void AudioUplinkRttRouter::Add(uint32_t ssrc, const std::shared_ptr<AudioEndToEndStatsSource>& source) {
  std::lock_guard<std::mutex> lock(lock_);
  routes_[ssrc] = source;
  count_.store(routes_.size(), std::memory_order_release);
}

// An expired route is erased whoever asks. A live route to another source stays, so a late removal
// by an old owner cannot cut off the source that took over the SSRC.
void AudioUplinkRttRouter::Remove(uint32_t ssrc, const AudioEndToEndStatsSource* source) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = routes_.find(ssrc);
  if (it == routes_.end()) return;
  std::shared_ptr<AudioEndToEndStatsSource> routed = it->second.lock();
  if (routed && routed.get() != source) return;
  routes_.erase(it);
  count_.store(routes_.size(), std::memory_order_release);
}

// Returns a strong reference, so the source survives its use after the lock is released. Null
// means either no route or a source that has gone.
std::shared_ptr<AudioEndToEndStatsSource> AudioUplinkRttRouter::Find(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = routes_.find(ssrc);
  return it == routes_.end() ? nullptr : it->second.lock();
}

AudioUplinkSources::AudioUplinkSources(WebrtcStatistics* statistics, AudioUplinkRttRouter* router)
    : statistics_(statistics), router_(router) {}

// Each Remove erases the first entry, so the loop ends with the map empty.
AudioUplinkSources::~AudioUplinkSources() {
  while (!sources_.empty()) Remove(sources_.begin()->first);
}

// Does nothing for an SSRC that already has a source. While the switch is off no entry is made, so
// a later call checks it again.
void AudioUplinkSources::Ensure(uint32_t ssrc) {
  if (sources_.count(ssrc)) return;
  // The switch is read once per sender, as the channel copies it when built.
  std::shared_ptr<MvxConfig> config = GetMvxConfig();
  if (!config->GetAudioTransportConfig().round_trip_rtt_enable) return;
  auto source = std::make_shared<AudioEndToEndStatsSource>(statistics_, config);
  // Registered before it is routed, so a report block arriving on another thread finds a source
  // that is already registered.
  source->RegisterStatsSource(std::to_string(ssrc));
  router_->Add(ssrc, source);
  sources_.emplace(ssrc, std::move(source));
}

// Undoes Ensure in reverse: the route goes first so that new lookups miss the source. A log thread
// that found it earlier may still hold a reference and finish its call.
void AudioUplinkSources::Remove(uint32_t ssrc) {
  auto it = sources_.find(ssrc);
  if (it == sources_.end()) return;
  router_->Remove(ssrc, it->second.get());
  it->second->DeregisterStatsSource();
  sources_.erase(it);
}

std::vector<uint32_t> AudioUplinkSources::Ssrcs() const {
  std::vector<uint32_t> out;
  for (const auto& [ssrc, source] : sources_) out.push_back(ssrc);
  return out;
}

StatsRtcEventLog::StatsRtcEventLog(AudioUplinkRttRouter* router, Clock clock, VideoRecvStatsRouter* video)
    : router_(router), video_(video), clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

StatsRtcEventLog::~StatsRtcEventLog() = default;

// The output passed in is destroyed on return.
bool StatsRtcEventLog::StartLogging(std::unique_ptr<webrtc::RtcEventLogOutput>, int64_t) { return false; }

void StatsRtcEventLog::StopLogging() {}

void StatsRtcEventLog::Log(std::unique_ptr<webrtc::RtcEvent> event) {
  if (!event) return;
  switch (event->GetType()) {
    case webrtc::RtcEvent::Type::RtpPacketIncoming: {
      const auto& packet = static_cast<const webrtc::RtcEventRtpPacketIncoming&>(*event);
      // An audio packet's media-extension message, for its receiving factory.
      if (MediaExtensionRouter::Instance().has_receivers()) {
        const auto header = packet.RawHeader();
        MediaExtensionRouter::Instance().OnReceivedHeader(packet.Ssrc(), {header.data(), header.size()});
      }
      // With no video stream routed, the packet costs neither a lock nor a clock reading.
      if (video_->empty()) break;
      uint32_t ssrc = packet.Ssrc();
      bool rtx = false, fec = false;
      {
        std::lock_guard<std::mutex> lock(rtx_lock_);
        auto it = rtx_.find(ssrc);
        if (it != rtx_.end()) {
          // A retransmission is counted under the SSRC of the stream it repairs, with rtx telling
          // it apart.
          ssrc = it->second;
          rtx = true;
        } else if (packet.payload_length() > 0) {
          auto codecs = codecs_.find(ssrc);
          // A stream whose codecs are not known is never marked as FEC, as nothing tells RED from
          // media there.
          if (codecs != codecs_.end() && !codecs->second.test(packet.PayloadType() & 0x7F)) {
            // RED's first byte: F (another block follows), block PT.
            const uint8_t red = FirstPayloadByte(packet);
            // With 96 as the only codec, a RED packet starting with 0x60 (block type 96) is media
            // and one starting with 0x63 (99) is FEC. With the top bit set it is not marked as
            // FEC.
            fec = (red & 0x80) == 0 && !codecs->second.test(red & 0x7F);
          }
        }
      }
      video_->OnRtpPacket(ssrc, rtx, packet.SequenceNumber(), packet.header_length(), packet.payload_length(),
                          packet.padding_length(), clock_(), fec);
      break;
    }
    case webrtc::RtcEvent::Type::VideoReceiveStreamConfig: {
      // Kept whether or not a stream is routed yet: its packets may be later.
      const webrtc::rtclog::StreamConfig& config =
          static_cast<const webrtc::RtcEventVideoReceiveStreamConfig&>(*event).config();
      std::bitset<128> types;
      for (const webrtc::rtclog::StreamConfig::Codec& codec : config.codecs) {
        if (codec.payload_type >= 0 && codec.payload_type < 128) types.set(static_cast<size_t>(codec.payload_type));
      }
      std::lock_guard<std::mutex> lock(rtx_lock_);
      // A configuration without usable payload types leaves the earlier set in place.
      if (types.any()) {
        // Only a new SSRC joins the order queue; a repeated one just gets its types replaced. That
        // keeps one queue entry per map entry, so dropping the front removes the entry made first.
        if (codecs_.insert_or_assign(config.remote_ssrc, types).second) {
          codecs_order_.push_back(config.remote_ssrc);
          if (codecs_order_.size() > kMaxRtxStreams) {
            codecs_.erase(codecs_order_.front());
            codecs_order_.pop_front();
          }
        }
      }
      if (config.rtx_ssrc == 0) break;
      // Runs with rtx_lock_ held, so this call must not lead back into Log on the same thread.
      if (video_) video_->NoteRetransmissionSsrc(config.rtx_ssrc, config.remote_ssrc);
      if (rtx_.emplace(config.rtx_ssrc, config.remote_ssrc).second) {
        rtx_order_.push_back(config.rtx_ssrc);
        if (rtx_order_.size() > kMaxRtxStreams) {
          rtx_.erase(rtx_order_.front());
          rtx_order_.pop_front();
        }
      } else {
        // emplace leaves an existing entry alone, so a retransmission SSRC that moved to another
        // stream is pointed there here.
        rtx_[config.rtx_ssrc] = config.remote_ssrc;
      }
      break;
    }
    case webrtc::RtcEvent::Type::RtcpPacketOutgoing: {
      const auto& packet = static_cast<const webrtc::RtcEventRtcpPacketOutgoing&>(*event).packet();
      if (!router_->empty()) OnRtcpOut(packet.data(), packet.size(), clock_());
      if (!video_->empty()) OnRtcpOutVideo(packet.data(), packet.size());
      break;
    }
    case webrtc::RtcEvent::Type::RtcpPacketIncoming: {
      if (router_->empty()) break;
      const auto& packet = static_cast<const webrtc::RtcEventRtcpPacketIncoming&>(*event).packet();
      OnRtcpIn(packet.data(), packet.size(), clock_());
      break;
    }
    default:
      break;
  }
}

// Walks the blocks of a compound packet. A bad header ends the walk, since the next block's
// position depends on it, while a sender report that fails to parse is merely skipped.
void StatsRtcEventLog::OnRtcpOut(const uint8_t* data, size_t size, int64_t now_ms) {
  webrtc::rtcp::CommonHeader header;
  for (const uint8_t* next = data; next < data + size; next = header.NextPacket()) {
    if (!header.Parse(next, data + size - next)) return;
    if (header.type() != webrtc::rtcp::SenderReport::kPacketType) continue;
    webrtc::rtcp::SenderReport report;
    if (!report.Parse(header)) continue;
    const uint32_t ssrc = report.sender_ssrc();
    if (!router_->Find(ssrc)) continue;
    std::lock_guard<std::mutex> lock(lock_);
    auto [it, made] = sent_.try_emplace(ssrc);
    if (made) {
      sent_order_.push_back(ssrc);
      // The new SSRC is at the back of the queue, so the entry erased is another one and the
      // iterator stays valid.
      if (sent_order_.size() > kMaxSenders) {
        sent_.erase(sent_order_.front());
        sent_order_.pop_front();
      }
    }
    std::deque<SentReport>& kept = it->second;
    // The compact form is the middle 32 bits of the NTP time, which a peer echoes in its report
    // block: 1000 s and fraction 0x40000000 give 0x03E84000.
    kept.push_back(SentReport{webrtc::CompactNtp(report.ntp()), now_ms});
    if (kept.size() > kKeptReports) kept.pop_front();
  }
}

// A PLI names one stream, whereas a FIR can carry requests for several, each passed on under its
// own SSRC.
void StatsRtcEventLog::OnRtcpOutVideo(const uint8_t* data, size_t size) {
  webrtc::rtcp::CommonHeader header;
  for (const uint8_t* next = data; next < data + size; next = header.NextPacket()) {
    if (!header.Parse(next, data + size - next)) return;
    if (header.type() != webrtc::rtcp::Psfb::kPacketType) continue;
    if (header.fmt() == webrtc::rtcp::Pli::kFeedbackMessageType) {
      webrtc::rtcp::Pli pli;
      if (pli.Parse(header)) video_->OnKeyFrameRequest(pli.media_ssrc());
    } else if (header.fmt() == webrtc::rtcp::Fir::kFeedbackMessageType) {
      webrtc::rtcp::Fir fir;
      if (!fir.Parse(header)) continue;
      for (const webrtc::rtcp::Fir::Request& request : fir.requests()) video_->OnKeyFrameRequest(request.ssrc);
    }
  }
}

// Report blocks can arrive in sender reports as well as receiver reports, so both are read. Other
// packet types leave the block list empty.
void StatsRtcEventLog::OnRtcpIn(const uint8_t* data, size_t size, int64_t now_ms) {
  webrtc::rtcp::CommonHeader header;
  for (const uint8_t* next = data; next < data + size; next = header.NextPacket()) {
    if (!header.Parse(next, data + size - next)) return;
    std::vector<webrtc::rtcp::ReportBlock> blocks;
    if (header.type() == webrtc::rtcp::SenderReport::kPacketType) {
      webrtc::rtcp::SenderReport report;
      if (report.Parse(header)) blocks = report.report_blocks();
    } else if (header.type() == webrtc::rtcp::ReceiverReport::kPacketType) {
      webrtc::rtcp::ReceiverReport report;
      if (report.Parse(header)) blocks = report.report_blocks();
    }
    for (const webrtc::rtcp::ReportBlock& block : blocks) {
      std::shared_ptr<AudioEndToEndStatsSource> source = router_->Find(block.source_ssrc());
      if (!source) continue;
      std::optional<uint64_t> rtt_ms;
      // A zero here means the peer has received no sender report yet, so the round trip stays
      // unset.
      if (block.last_sr() != 0) {
        // The lock ends with this scope, before the source is called.
        std::lock_guard<std::mutex> lock(lock_);
        auto it = sent_.find(block.source_ssrc());
        if (it != sent_.end()) {
          for (const SentReport& sent : it->second) {
            if (sent.compact_ntp != block.last_sr()) continue;
            // The delay since the report is in 1/65536 s.
            const int64_t held_ms = static_cast<int64_t>(block.delay_since_last_sr()) * 1000 / 65536;
            // For a report sent 120 ms ago and a delay of 1311 units, the hold is 1311 * 1000 /
            // 65536 = 20 ms and the round trip 100 ms. A hold longer than the elapsed time is
            // clamped to 0, as a negative result would turn into a huge unsigned one.
            rtt_ms = static_cast<uint64_t>(std::max<int64_t>(0, now_ms - sent.sent_ms - held_ms));
            break;
          }
        }
      }
      // The jitter is passed on even when no round trip was found.
      source->OnReportBlock(rtt_ms, static_cast<int32_t>(block.jitter()));
    }
  }
}

StatsRtcEventLogFactory::StatsRtcEventLogFactory(AudioUplinkRttRouter* router, VideoRecvStatsRouter* video,
                                                 std::shared_ptr<const void> owner)
    : router_(router), video_(video), owner_(std::move(owner)) {}

// The empty clock makes the new log use StatsNowMs. The encoding type has no effect, as nothing is
// encoded.
std::unique_ptr<webrtc::RtcEventLog> StatsRtcEventLogFactory::Create(webrtc::RtcEventLog::EncodingType) const {
  return std::make_unique<StatsRtcEventLog>(router_, StatsRtcEventLog::Clock(), video_);
}

std::unique_ptr<webrtc::RtcEventLog> StatsRtcEventLogFactory::CreateRtcEventLog(
    webrtc::RtcEventLog::EncodingType encoding_type) {
  return Create(encoding_type);
}

}  // namespace vela::media

/*
 * Takes a connection's figures directly from the engine's objects, visiting its threads in a fixed
 * order. TakeReading lists the senders and receivers on the signalling thread, blocks on the
 * network thread for transport statistics, then on the worker thread for call statistics and
 * receiver SSRCs, and joins the results in one PeerConnectionReading. RequestConnectionReading
 * posts that work and turns to GetStats when it returns false. ReadConnectionCall unwraps the
 * connection in the same way but lends the call itself to a function while both threads are held,
 * and ConnectionAudioSendCall uses that to fetch an identifying pointer.
 */
#include "media_engine/stats/connection_reading.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/stats/rtcstats_objects.h"
#include "call/call.h"
#include "call/rtp_transport_controller_send_interface.h"
#include "call/video_send_stream.h"
#include "media/engine/webrtc_video_engine.h"
#include "media_engine/hooks/engine_hooks.h"
#include "pc/peer_connection_internal.h"
#include "pc/peer_connection_proxy.h"
#include "pc/rtp_transceiver.h"

namespace vela::media {

namespace {

// The names the report gives a local candidate's network.
const char* NetworkTypeName(rtc::AdapterType type) {
  // The cellular generations share one name, so 3G and 5G read alike. Types without a case here,
  // such as loopback, read as unknown, so the name is never null.
  switch (type) {
    case rtc::ADAPTER_TYPE_CELLULAR:
    case rtc::ADAPTER_TYPE_CELLULAR_2G:
    case rtc::ADAPTER_TYPE_CELLULAR_3G:
    case rtc::ADAPTER_TYPE_CELLULAR_4G:
    case rtc::ADAPTER_TYPE_CELLULAR_5G:
      return webrtc::RTCNetworkType::kCellular;
    case rtc::ADAPTER_TYPE_ETHERNET:
      return webrtc::RTCNetworkType::kEthernet;
    case rtc::ADAPTER_TYPE_WIFI:
      return webrtc::RTCNetworkType::kWifi;
    case rtc::ADAPTER_TYPE_VPN:
      return webrtc::RTCNetworkType::kVpn;
    default:
      return webrtc::RTCNetworkType::kUnknown;
  }
}

// The selected pair of the first transport (by name, then component) that
// has one, as the report's transport names it.
void ReadSelectedPair(const std::map<std::string, cricket::TransportStats>& transports,
                      const webrtc::Call::Stats& call, PeerConnectionReading* out) {
  for (const auto& [name, transport] : transports) {
    for (const auto& channel : transport.channel_stats) {
      for (const cricket::ConnectionInfo& info : channel.ice_transport_stats.connection_infos) {
        // Several candidate pairs may be alive on a channel; only the one ICE currently sends on
        // carries this flag. If no channel has one, the fields set below keep their initial
        // values.
        if (!info.best_connection) continue;
        // The round trip is optional until a check has been answered. Milliseconds become seconds:
        // 45 gives 0.045.
        if (info.current_round_trip_time_ms) out->current_rtt_s = *info.current_round_trip_time_ms / 1000.0;
        if (call.send_bandwidth_bps > 0) out->available_outgoing_bitrate = call.send_bandwidth_bps;
        out->transport_bytes_sent = info.sent_total_bytes;
        out->transport_bytes_received = info.recv_total_bytes;
        out->ice_requests_sent = info.sent_ping_requests_total;
        out->ice_responses_received = info.recv_ping_responses;
        out->local_network_type = NetworkTypeName(info.local_candidate.network_type());
        return;
      }
    }
  }
}

// The sent video stream's outbound streams as the report shows them: one
// per media SSRC (a simulcast layer each), its retransmission and FEC
// substreams folded in, with the far receiver's report of it; the stream's
// own and its source's figures in each.
void ReadVideoSender(uint32_t ssrc, const webrtc::VideoSendStream::Stats& stats, const std::string& codec,
                     webrtc::MediaStreamTrackInterface* track, std::vector<RtpStreamReading>* out) {
  // Figures that belong to the whole stream are gathered once here and copied into each layer's
  // entry, so with three layers the same source_frames appears three times and must not be summed.
  RtpStreamCounters common;
  common.codec = codec;
  common.implementation = stats.encoder_implementation_name;
  common.source_frames = static_cast<uint32_t>(stats.frames);
  // The kind check is what makes the cast below valid. With no track, or a source that has no
  // statistics yet, the source size stays at its initial value.
  if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
    webrtc::VideoTrackSourceInterface* source = static_cast<webrtc::VideoTrackInterface*>(track)->GetSource();
    webrtc::VideoTrackSourceInterface::Stats source_stats;
    if (source && source->GetStats(&source_stats)) {
      common.source_width = static_cast<uint32_t>(source_stats.input_width);
      common.source_height = static_cast<uint32_t>(source_stats.input_height);
    }
  }
  // Before any RTP substream exists there is still one entry, under the sender's own SSRC,
  // carrying the stream-wide frame count; its byte and packet counters stay untouched.
  if (stats.substreams.empty()) {
    RtpStreamReading r;
    r.ssrc = ssrc;
    r.counters = common;
    r.counters.frames = stats.frames_encoded;
    r.counters.network_frames = stats.frames_encoded;
    out->push_back(std::move(r));
    return;
  }
  // The merge adds the RTP counters of retransmission and FEC substreams to the media stream they
  // serve, so the map's keys are media SSRCs only.
  for (const auto& [layer, s] : cricket::MergeInfoAboutOutboundRtpSubstreamsForTesting(stats.substreams)) {
    RtpStreamReading r;
    r.ssrc = layer;
    RtpStreamCounters& c = r.counters;
    // This assignment overwrites the whole struct, so it has to come before the layer's own
    // figures.
    c = common;
    c.bytes = s.rtp_stats.transmitted.payload_bytes;
    c.packets = s.rtp_stats.transmitted.packets;
    c.retransmitted_bytes = s.rtp_stats.retransmitted.payload_bytes;
    c.frames = s.frames_encoded;
    c.network_frames = s.frames_encoded;
    c.width = static_cast<uint32_t>(s.width);
    c.height = static_cast<uint32_t>(s.height);
    // PLI and FIR both ask for a key frame, so 3 of one and 1 of the other count as 4.
    c.key_frame_requests = s.rtcp_packet_type_counts.pli_packets + s.rtcp_packet_type_counts.fir_packets;
    c.nack_count = s.rtcp_packet_type_counts.nack_packets;
    if (s.report_block_data) {
      // RTCP carries the loss as an 8-bit fraction of 256: a value of 64 is 0.25, or 25 % lost.
      // Without a report block both remote fields keep their initial values.
      c.remote_fraction_lost = s.report_block_data->report_block().fraction_lost / 256.0;
      if (s.report_block_data->has_rtt()) c.remote_rtt_s = s.report_block_data->last_rtt_ms() / 1000.0;
    }
    out->push_back(std::move(r));
  }
}

// On the signalling thread: the reading, or false where only the report
// can stand for the connection.
bool TakeReading(webrtc::PeerConnectionInternal* pc, PeerConnectionReading* out) {
  // Checked before any thread is blocked, so a connection that cannot be read this way costs no
  // hops.
  if (pc->IsClosed() || !vela_video_send_stream_stats) return false;
  const auto transceivers = pc->GetTransceiversInternal();
  struct Sender {
    bool audio;
    uint32_t ssrc;
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
  };
  std::vector<Sender> senders;
  std::vector<rtc::scoped_refptr<webrtc::RtpReceiverInternal>> receivers;
  const bool unified = pc->IsUnifiedPlan();
  for (const auto& transceiver : transceivers) {
    webrtc::RtpTransceiver* t = transceiver->internal();
    for (const auto& sender : t->senders()) {
      webrtc::RtpSenderInternal* s = sender->internal();
      // An SSRC of 0 means the sender has no stream assigned yet, so there is nothing to look up.
      if (s->ssrc() == 0) continue;
      senders.push_back(Sender{s->media_type() == cricket::MEDIA_TYPE_AUDIO, s->ssrc(), s->track()});
    }
    // Plan B keeps a receiver per remote track and no directions; a unified
    // plan transceiver keeps its receiver also while it receives nothing.
    const auto direction = t->current_direction();
    // In unified plan an unset direction (nothing negotiated yet), send-only and inactive all
    // leave the receivers out.
    if (!unified || (direction && (*direction == webrtc::RtpTransceiverDirection::kSendRecv ||
                                   *direction == webrtc::RtpTransceiverDirection::kRecvOnly))) {
      for (const auto& receiver : t->receivers()) {
        receivers.push_back(rtc::scoped_refptr<webrtc::RtpReceiverInternal>(receiver->internal()));
      }
    }
  }

  std::map<std::string, cricket::TransportStats> transports;
  // A set, because bundled channels share a transport: audio and video both on "0" ask for it
  // once. The SCTP name is added so that a connection with only data channels still has a
  // transport to read.
  std::set<std::string> names;
  if (auto sctp = pc->sctp_transport_name()) names.insert(*sctp);
  // The lambda may capture locals by reference since BlockingCall returns only after it has run.
  pc->network_thread()->BlockingCall([&] {
    for (const auto& transceiver : transceivers) {
      if (cricket::ChannelInterface* channel = transceiver->internal()->channel()) {
        names.insert(std::string(channel->transport_name()));
      }
    }
    transports = pc->GetTransportStatsByNames(names);
  });

  webrtc::Call::Stats call;
  // Identifies this connection's own send streams: another call of the
  // process (another engine) may send the same SSRCs.
  const void* send_transport = nullptr;
  bool unsignalled = false;
  pc->worker_thread()->BlockingCall([&] {
    call = pc->GetCallStats();
    if (webrtc::Call* c = pc->call_ptr()) send_transport = c->GetTransportControllerSend();
    for (const auto& receiver : receivers) {
      const uint32_t ssrc = receiver->ssrc();
      if (ssrc == 0) {
        // The loop only notes this; returning from the lambda would not leave TakeReading, so the
        // decision is taken after the blocking call.
        unsignalled = true;
        continue;
      }
      RtpStreamReading r;
      r.inbound = true;
      r.audio = receiver->media_type() == cricket::MEDIA_TYPE_AUDIO;
      r.ssrc = ssrc;
      out->streams.push_back(std::move(r));
    }
  });
  // The streams of other receivers may already be in `out` here, so on false the caller must
  // discard what it holds.
  if (unsignalled) return false;

  for (const Sender& sender : senders) {
    if (sender.audio) {
      RtpStreamReading r;
      r.audio = true;
      r.ssrc = sender.ssrc;
      out->streams.push_back(std::move(r));
      continue;
    }
    webrtc::VideoSendStream::Stats stats;
    std::string codec;
    // No live stream: the sender sends nothing yet, as the report shows it.
    if (!send_transport || !vela_video_send_stream_stats(send_transport, sender.ssrc, &stats, &codec)) continue;
    // Remembers where this sender's layers begin. With 2 entries present and 3 layers appended,
    // the loop below marks entries 2, 3 and 4 and leaves earlier senders alone.
    const size_t first = out->streams.size();
    ReadVideoSender(sender.ssrc, stats, codec, sender.track.get(), &out->streams);
    // This hook is optional on its own: unset, the counters are still read and the proxy is null.
    const void* proxy = vela_video_send_stream_proxy ? vela_video_send_stream_proxy(send_transport, sender.ssrc) : nullptr;
    bool screen = false, flowed = false;
    const bool track_known = sender.track && sender.track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind;
    if (track_known) {
      auto* video = static_cast<webrtc::VideoTrackInterface*>(sender.track.get());
      webrtc::VideoTrackSourceInterface* source = video->GetSource();
      screen = source && source->is_screencast();
      // The hint counts only for screens; a camera track with a fluid hint is not flowed.
      flowed = screen && video->content_hint() == webrtc::VideoTrackInterface::ContentHint::kFluid;
    }
    for (size_t i = first; i < out->streams.size(); ++i) {
      out->streams[i].send_proxy = proxy;
      out->streams[i].track_known = track_known;
      out->streams[i].screen = screen;
      out->streams[i].flowed = flowed;
    }
  }
  ReadSelectedPair(transports, call, out);
  return true;
}

}  // namespace

void RequestConnectionReading(webrtc::PeerConnectionInterface* pc,
                              rtc::scoped_refptr<ConnectionReadingCallback> callback) {
  if (!pc || !callback) return;
  using Proxy = webrtc::PeerConnectionProxyWithInternal<webrtc::PeerConnectionInterface>;
  // The public object is a proxy that forwards calls to the right thread; the internal interface
  // is reachable only through it. Either cast yields null for another implementation, which then
  // gets its standard report.
  auto* proxy = dynamic_cast<Proxy*>(pc);
  auto* internal = proxy ? dynamic_cast<webrtc::PeerConnectionInternal*>(proxy->internal()) : nullptr;
  if (!internal || !internal->signaling_thread()) {
    pc->GetStats(callback.get());
    return;
  }
  // `internal` is a raw pointer owned by the proxy, so this reference must live in the task to
  // keep both alive until it has run.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> keep(pc);
  internal->signaling_thread()->PostTask([keep, internal, callback] {
    // Local to the task: a half-filled reading is dropped on the fallback path, and a callback
    // that wants to keep the reading must copy it.
    PeerConnectionReading reading;
    if (TakeReading(internal, &reading)) {
      callback->OnReading(reading);
    } else {
      keep->GetStats(callback.get());
    }
  });
}

void ReadConnectionCall(webrtc::PeerConnectionInterface* pc, const std::function<void(webrtc::Call&)>& read) {
  if (!pc) return;
  using Proxy = webrtc::PeerConnectionProxyWithInternal<webrtc::PeerConnectionInterface>;
  auto* proxy = dynamic_cast<Proxy*>(pc);
  auto* internal = proxy ? dynamic_cast<webrtc::PeerConnectionInternal*>(proxy->internal()) : nullptr;
  if (!internal || !internal->signaling_thread() || !internal->worker_thread()) return;
  // The close (on the signalling thread) destroys the call on the worker
  // thread and leaves the connection's pointer to it dangling: the
  // signalling thread waits here while the worker thread reads it.
  auto on_signalling = [&] {
    // Tested on the signalling thread, where closing also happens, so the answer still holds while
    // the worker thread runs `read`.
    if (internal->IsClosed()) return;
    internal->worker_thread()->BlockingCall([&] {
      if (webrtc::Call* call = internal->call_ptr()) read(*call);
    });
  };
  // A thread may refuse blocking calls to itself (the SDK's invoke policy).
  if (internal->signaling_thread()->IsCurrent()) {
    on_signalling();
  } else {
    // Both paths block until `read` has finished, so it may safely refer to the caller's locals.
    internal->signaling_thread()->BlockingCall(on_signalling);
  }
}

const void* ConnectionAudioSendCall(webrtc::PeerConnectionInterface* pc) {
  // Stays null when the lambda never runs or the call has no send controller. The result is for
  // comparison only, since the call may be gone once this returns.
  const void* call = nullptr;
  ReadConnectionCall(pc, [&](webrtc::Call& c) {
    if (webrtc::RtpTransportControllerSendInterface* send = c.GetTransportControllerSend())
      call = send->transport_feedback_observer();
  });
  return call;
}

}  // namespace vela::media

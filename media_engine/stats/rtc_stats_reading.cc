/*
 * Flattens a WebRTC statistics report into one PeerConnectionReading: the inbound streams first,
 * then the outbound ones, then the candidate pair in use. The report's objects refer to each other
 * by id, so codecs, media sources, remote reports and candidates are resolved by lookup, and a
 * link that leads nowhere is treated as missing data, not as an error. Members the report leaves
 * undefined become fallbacks, mostly 0 for counters and -1 for levels, times and rates where 0 is
 * a real value. The pointers gathered on the way belong to the report and are used only during the
 * call.
 */
#include "media_engine/stats/rtc_stats_reading.h"

#include <algorithm>
#include <map>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"

namespace vela::media {

namespace {

// The check must precede the dereference, since an undefined member holds no reported value. T is
// named by the caller and sets the result type; M is deduced.
template <class T, class M>
T Value(const M& member, T fallback) {
  return member.is_defined() ? static_cast<T>(*member) : fallback;
}

// Null covers an undefined id, an id absent from the report and an object of another type, so
// callers need a single test before using the result.
template <class T>
const T* Find(const webrtc::RTCStatsReport& report, const webrtc::RTCStatsMember<std::string>& id) {
  if (!id.is_defined()) return nullptr;
  const webrtc::RTCStats* stats = report.Get(*id);
  if (!stats || std::string(stats->type()) != T::kType) return nullptr;
  // Not cast_to: it compares the type's address, and the audio and video
  // media sources share one type name.
  return static_cast<const T*>(stats);
}

// The stream's media source when it is of `kind` ("audio" or "video").
template <class T>
const T* FindSource(const webrtc::RTCStatsReport& report, const webrtc::RTCStatsMember<std::string>& id,
                    const char* kind) {
  if (!id.is_defined()) return nullptr;
  const webrtc::RTCStats* stats = report.Get(*id);
  if (!stats || std::string(stats->type()) != T::kType) return nullptr;
  // The type name alone can't tell audio from video here, so `kind` is read through the common
  // base before the cast to T; a source without a kind is rejected.
  const auto* source = static_cast<const webrtc::RTCMediaSourceStats*>(stats);
  if (!source->kind.is_defined() || *source->kind != kind) return nullptr;
  return static_cast<const T*>(source);
}

// "video/VP8" -> "VP8".
std::string CodecName(const webrtc::RTCStatsReport& report, const webrtc::RTCStatsMember<std::string>& codec_id) {
  // The result is empty when the codec can't be resolved, and a MIME type without a slash is
  // returned whole.
  const auto* codec = Find<webrtc::RTCCodecStats>(report, codec_id);
  if (!codec || !codec->mime_type.is_defined()) return {};
  const std::string& mime = *codec->mime_type;
  const size_t slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

bool IsAudio(const webrtc::RTCRTPStreamStats& s) {
  // A defined `kind` decides alone; `media_type` is consulted only without it. With neither, the
  // stream counts as not audio.
  if (s.kind.is_defined()) return *s.kind == "audio";
  return s.media_type.is_defined() && *s.media_type == "audio";
}

// What inbound and outbound streams report alike.
template <class S>
RtpStreamReading ReadStream(const webrtc::RTCStatsReport& report, const S& s, bool inbound) {
  RtpStreamReading r;
  r.inbound = inbound;
  r.audio = IsAudio(s);
  // Dereferenced unchecked: both callers skip streams whose SSRC is undefined.
  r.ssrc = *s.ssrc;
  RtpStreamCounters& c = r.counters;
  c.width = Value<uint32_t>(s.frame_width, 0);
  c.height = Value<uint32_t>(s.frame_height, 0);
  // Both kinds of key frame request are summed: 3 PLI and 1 FIR give 4.
  c.key_frame_requests = Value<uint32_t>(s.pli_count, 0) + Value<uint32_t>(s.fir_count, 0);
  c.nack_count = Value<uint32_t>(s.nack_count, 0);
  c.codec = CodecName(report, s.codec_id);
  return r;
}

}  // namespace

PeerConnectionReading ReadPeerConnectionStats(const webrtc::RTCStatsReport& report) {
  PeerConnectionReading out;
  for (const auto* in : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!in->ssrc.is_defined()) continue;
    RtpStreamReading r = ReadStream(report, *in, true);
    RtpStreamCounters& c = r.counters;
    c.bytes = Value<uint64_t>(in->bytes_received, 0);
    c.packets = Value<uint64_t>(in->packets_received, 0);
    c.packets_lost = Value<int64_t>(in->packets_lost, 0);
    c.frames = Value<uint32_t>(in->frames_decoded, 0);
    // Clamped while still signed; a value of -1 cast directly to uint32_t would become 4294967295.
    c.network_frames = static_cast<uint32_t>(std::max<int32_t>(0, Value<int32_t>(in->frames_received, 0)));
    c.key_frames = Value<uint32_t>(in->key_frames_decoded, 0);
    c.freezes_duration_s = Value<double>(in->total_freezes_duration, 0);
    c.total_samples = Value<uint64_t>(in->total_samples_received, 0);
    c.concealed_samples = Value<uint64_t>(in->concealed_samples, 0);
    c.silent_concealed_samples = Value<uint64_t>(in->silent_concealed_samples, 0);
    // Silence is a valid level of 0, so -1 marks a level that wasn't reported.
    c.audio_level = Value<double>(in->audio_level, -1);
    c.implementation = Value<std::string>(in->decoder_implementation, std::string());
    out.streams.push_back(std::move(r));
  }
  // The far receiver's reports, by the sent stream they describe.
  std::map<std::string, const webrtc::RTCRemoteInboundRtpStreamStats*> remote;
  for (const auto* r : report.GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>()) {
    // Indexed before the outbound loop so that each sent stream finds its report by its own id; if
    // two reports name the same stream, the later one replaces the earlier.
    if (r->local_id.is_defined()) remote[*r->local_id] = r;
  }
  for (const auto* o : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    if (!o->ssrc.is_defined()) continue;
    RtpStreamReading r = ReadStream(report, *o, false);
    RtpStreamCounters& c = r.counters;
    c.bytes = Value<uint64_t>(o->bytes_sent, 0);
    c.packets = Value<uint64_t>(o->packets_sent, 0);
    c.retransmitted_bytes = Value<uint64_t>(o->retransmitted_bytes_sent, 0);
    c.frames = Value<uint32_t>(o->frames_encoded, 0);
    c.network_frames = Value<uint32_t>(o->frames_sent, 0);
    c.implementation = Value<std::string>(o->encoder_implementation, std::string());
    // The source describes the media before encoding. At most one branch applies, and without a
    // matching source these fields keep their initial values.
    if (const auto* source = FindSource<webrtc::RTCAudioSourceStats>(report, o->media_source_id, "audio")) {
      c.audio_level = Value<double>(source->audio_level, -1);
    } else if (const auto* video = FindSource<webrtc::RTCVideoSourceStats>(report, o->media_source_id, "video")) {
      c.source_frames = Value<uint32_t>(video->frames, 0);
      c.source_width = Value<uint32_t>(video->width, 0);
      c.source_height = Value<uint32_t>(video->height, 0);
    }
    auto rr = remote.find(o->id());
    if (rr != remote.end()) {
      c.remote_rtt_s = Value<double>(rr->second->round_trip_time, -1);
      c.remote_fraction_lost = Value<double>(rr->second->fraction_lost, -1);
    }
    out.streams.push_back(std::move(r));
  }
  // The transport's selected pair; without a transport naming one, the
  // nominated succeeded pair.
  const webrtc::RTCIceCandidatePairStats* pair = nullptr;
  for (const auto* t : report.GetStatsOfType<webrtc::RTCTransportStats>()) {
    // The assignment is intended: the loop ends at the first transport whose selected id resolves
    // to a pair, and `pair` stays null if none does.
    if ((pair = Find<webrtc::RTCIceCandidatePairStats>(report, t->selected_candidate_pair_id))) break;
  }
  if (!pair) {
    for (const auto* p : report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      // Nomination alone isn't enough, as a nominated pair may not have succeeded; the first one
      // meeting both conditions is taken.
      if (Value<bool>(p->nominated, false) && p->state.is_defined() && *p->state == "succeeded") {
        pair = p;
        break;
      }
    }
  }
  // Without a pair the connection-wide fields keep their initial values, while the streams read
  // above are still returned.
  if (pair) {
    out.current_rtt_s = Value<double>(pair->current_round_trip_time, -1);
    out.available_outgoing_bitrate = Value<double>(pair->available_outgoing_bitrate, -1);
    out.transport_bytes_sent = Value<uint64_t>(pair->bytes_sent, 0);
    out.transport_bytes_received = Value<uint64_t>(pair->bytes_received, 0);
    out.ice_requests_sent = Value<uint64_t>(pair->requests_sent, 0);
    out.ice_responses_received = Value<uint64_t>(pair->responses_received, 0);
    // The network type belongs to the local candidate, which is reached only through the chosen
    // pair.
    if (const auto* local = Find<webrtc::RTCLocalIceCandidateStats>(report, pair->local_candidate_id)) {
      out.local_network_type = Value<std::string>(local->network_type, "");
    }
  }
  return out;
}

}  // namespace vela::media

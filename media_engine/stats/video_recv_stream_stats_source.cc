/*
 * Gathers receive-side video statistics for one stream and turns them into periodic "stats"
 * events. The On... and Set... callbacks add to counters, sample sets and lists under lock_;
 * OnTick closes one short interval by appending a value to the per-tick lists, and CollectStats
 * writes out everything since its last run, then clears it. QueryInfo gives a lighter live summary
 * with snapshots of its own, so it and CollectStats do not disturb each other's deltas. One-off
 * happenings such as the first packet or a decoder fallback go out through PushEvent, ReportItem
 * or both. OnTick has to run between collections, or the per-tick lists are empty.
 */
#include "media_engine/stats/video_recv_stream_stats_source.h"

#include <json/json.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

namespace {

// Gives -1 when there are no samples, so a reader can tell "nothing measured" from an average of
// 0. The clamp keeps a 64-bit average from wrapping when it is narrowed.
int32_t Avg(const StatsSampleCounter& c) {
  if (c.count() == 0) return -1;
  return static_cast<int32_t>(std::clamp<int64_t>(c.Average(), INT32_MIN, INT32_MAX));
}

int32_t Max(const StatsSampleCounter& c) {
  if (c.count() == 0) return -1;
  return static_cast<int32_t>(std::clamp<int64_t>(c.max(), INT32_MIN, INT32_MAX));
}

// (sum of squares - sum² / n) / n, in 128 bits so no sample set overflows.
int64_t Var(const StatsSampleCounter& c) {
  if (c.count() == 0) return -1;
  const __int128 n = c.count();
  const __int128 sum = c.sum();
  // Both divisions truncate. Samples 2 and 4 give n = 2, sum = 6 and sum of squares = 20, so (20 -
  // 36 / 2) / 2 = 1.
  const __int128 v = (static_cast<__int128>(c.sum_squares()) - sum * sum / n) / n;
  return static_cast<int64_t>(std::clamp<__int128>(v, INT64_MIN, INT64_MAX));
}

// The JSON text, line feed kept, of a list of signed values; "null" for none.
template <class List>
std::string ListText(const List& list) {
  Json::Value array;
  // The value starts as JSON null and becomes an array at the first append, which is why an empty
  // list prints differently from an empty array.
  for (const auto& v : list) array.append(static_cast<Json::Int64>(v));
  return StatsCompactJson(array) + "\n";
}

std::string LineText(const Json::Value& value) { return StatsCompactJson(value) + "\n"; }

// A loss accumulator read as signed: late packets may take back more than a
// tick counted, which reads as none.
uint32_t LostOf(uint32_t accumulated) { return static_cast<int32_t>(accumulated) < 0 ? 0u : accumulated; }

}  // namespace

// OnDecodeTimeCost stores this text as the "codec" attribute of the stats event. Numbers outside 1
// to 6 fall back to "Generic", so the result is never null.
const char* VideoCodecTypeName(int32_t codec) {
  switch (codec) {
    case 1:
      return "VP8";
    case 2:
      return "VP9";
    case 3:
      return "H264";
    case 4:
      return "H265";
    case 5:
      return "AV1";
    case 6:
      return "I420";
    default:
      return "Generic";
  }
}

std::string DecoderErrorItemText(const DecoderErrorItem& item) {
  // Method 0 prints as empty text, while a number outside 0 to 2 prints "unknown", so the two stay
  // distinct in the log.
  const char* method = item.method == 1 ? "decode" : item.method == 2 ? "init" : item.method == 0 ? "" : "unknown";
  std::ostringstream s;
  s << "DecoderErrorItem {method:" << method << ", hw:" << (item.hw ? 1 : 0) << ", code:" << item.code
    << ", codec:" << item.codec << ", codecName:" << item.codecName << ", resolution:" << item.width << "x"
    << item.height << ", profiles:" << item.profiles << "}";
  return s.str();
}

// An empty clock falls back to StatsNowMs. A supplied clock must run on the same time base as the
// times passed to OnFrameDelivered, because CollectStats subtracts those from its own reading.
VideoRecvStreamStatsSource::VideoRecvStreamStatsSource(WebrtcStatistics* statistics,
                                                       std::shared_ptr<MvxConfig> config, Clock clock)
    : StatsSource(kModule, statistics),
      config_(GetMvxConfig(config)),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)) {}

VideoRecvStreamStatsSource::~VideoRecvStreamStatsSource() = default;

bool VideoRecvStreamStatsSource::ArcGeneral() const { return config_->kSdkConfig.arcrtc_general; }

// The flag is shared by all the capped lists and is not cleared here, so an object logs one
// warning, naming whichever list filled up first.
void VideoRecvStreamStatsSource::WarnCap(const char* what) {
  if (warned_cap_) return;
  warned_cap_ = true;
  VELA_LOG(WARNING) << "VideoRecvStreamStatsSource " << id() << ": " << what << " at its cap, later values dropped";
}

template <class T>
void VideoRecvStreamStatsSource::AppendTickValue(std::deque<T>* list, T value) {
  // A registry that ticks without collecting keeps the latest values.
  if (list->size() >= kMaxTickValues) {
    WarnCap("a per-second list");
    list->pop_front();
  }
  list->push_back(value);
}

void VideoRecvStreamStatsSource::ReportItem(int32_t type, int32_t code, const std::string& event,
                                            const std::string& extra) {
  // Goes out at the moment of the call through ReportEvent, unlike the StatsEvents given to
  // PushEvent, which CollectStats hands on through DrainEvents.
  ReportEvent(StatsItem(kModule, type, code, event, extra));
}

void VideoRecvStreamStatsSource::OnDecodeTime(int32_t decode_ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  decode_time_.Add(decode_ms);
}

void VideoRecvStreamStatsSource::OnFrameBufferDelays(int32_t current_delay_ms, int32_t jitter_buffer_ms,
                                                     int32_t render_delay_ms, int32_t processing_delay_ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  current_delay_.Add(current_delay_ms);
  jitter_buffer_delay_.Add(jitter_buffer_ms);
  render_delay_.Add(render_delay_ms);
  processing_delay_.Add(processing_delay_ms);
}

// Adds to the same counter as OnFrameDropped, so one dropped frame must be reported through only
// one of the two.
void VideoRecvStreamStatsSource::OnFramesDropped(uint32_t frames) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  dropped_frames_ += frames;
}

void VideoRecvStreamStatsSource::OnCompleteFrame(bool is_key_frame) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  // Zero means there is no earlier frame to measure from. SetStatus puts it back to 0, so a pause
  // or a switch between camera and screen is not counted as a gap.
  if (last_complete_ms_ > 0) {
    const int64_t gap = now - last_complete_ms_;
    tick_max_complete_interval_ =
        std::max<int32_t>(tick_max_complete_interval_, static_cast<int32_t>(std::clamp<int64_t>(gap, 0, INT32_MAX)));
    if (ArcGeneral() && !screen_ && !muted_) {
      const int32_t gap32 = static_cast<int32_t>(gap);
      // The whole gap counts once it passes 300 ms, not just the excess: frames at 1000, 1200 and
      // 1700 ms add 0 and then 500. The sum is done unsigned because signed overflow would be
      // undefined.
      if (gap32 > 300) stuck_ms_ = static_cast<int32_t>(static_cast<uint32_t>(stuck_ms_) + static_cast<uint32_t>(gap32));
    }
  }
  ++network_frames_;
  ++complete_total_;
  last_complete_ms_ = now;
  if (!is_key_frame) return;
  ++network_key_frames_;
  PushEvent(StatsEvent(now, module(), "on_key_frame", 0));
  // The wait is measured from the oldest unanswered request, then cleared so that later key frames
  // nobody asked for add no sample. Requests at 1000 and 1400 ms answered at 1600 ms give one
  // sample of 600.
  if (key_request_ms_ != 0) {
    key_frame_response_.Add(now - key_request_ms_);
    key_request_ms_ = 0;
  }
}

void VideoRecvStreamStatsSource::OnDataCountersUpdated(const VideoRecvDataCounters& c) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The incoming counters are running totals, not increments, so the fields are overwritten here
  // and the deltas are taken later against the snapshots.
  const uint64_t media = c.header_bytes + c.payload_bytes + c.padding_bytes;
  bytes_ = static_cast<uint32_t>(media);
  // Masking off the top bit keeps the signed total from going negative.
  total_bytes_ = static_cast<int64_t>(media & static_cast<uint64_t>(INT64_MAX));
  rtx_bytes_ = static_cast<uint32_t>(c.rtx_header_bytes + c.rtx_payload_bytes + c.rtx_padding_bytes);
  fec_bytes_ = static_cast<uint32_t>(c.fec_header_bytes + c.fec_payload_bytes + c.fec_padding_bytes);
  packets_ = c.packets;
  // Counters that restarted count from 0.
  if (bytes_ < bytes_snapshot_) bytes_snapshot_ = 0;
  // With a snapshot of 5000 and a counter now at 300, the next report shows 300 instead of a huge
  // unsigned difference. The packet snapshot used by OnTick is separate and is checked there.
  if (rtx_bytes_ < rtx_snapshot_) rtx_snapshot_ = 0;
  if (fec_bytes_ < fec_snapshot_) fec_snapshot_ = 0;
  if (packets_ < packets_snapshot_) packets_snapshot_ = 0;
  if (total_bytes_ < total_bytes_snapshot_) total_bytes_snapshot_ = 0;
  // The rest runs once per object, since nothing here sets the time back to 0. The counters above
  // must be updated before this return, as it is taken on nearly every call.
  if (first_packet_ms_ != 0) return;
  first_packet_ms_ = c.first_packet_ms != 0 ? c.first_packet_ms : NowMs();
  PushEvent(StatsEvent(first_packet_ms_, module(), "first_packet", 2));
  Json::Value extra;
  extra["index"] = id();
  ReportItem(1, 19005, "video_recv_stream_first_packet", StatsCompactJson(extra));
}

void VideoRecvStreamStatsSource::OnAssembledFrame(const uint8_t* temporal_id, bool independent, int32_t rotation) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++assembled_frames_;
  ++tick_assembled_;
  if (rotation != rotation_) {
    rotation_ = rotation;
    StatsEvent e(NowMs(), module(), "rotation_change", 1);
    e.SetAttribute("new_rotation", rotation);
    PushEvent(e);
  }
  // A null pointer or 0xFF means the frame carries no temporal id. Such a frame still counts as
  // assembled above, but not in the per-layer or independent counts.
  if (!temporal_id || *temporal_id == 0xFF) return;
  ++temporal_frames_[*temporal_id];
  if (independent) ++independent_frames_;
}

void VideoRecvStreamStatsSource::SetTl0Index(int64_t index) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  tl0_index_ = index;
}

void VideoRecvStreamStatsSource::SetContinuousTl0Index(int64_t index) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  continuous_tl0_index_ = index;
}

// Takes no lock itself; callers already hold lock_. They also check first that temporal_frames_ is
// not empty, so the report is left out when no layer was seen.
Json::Value VideoRecvStreamStatsSource::TemporalFrames() const {
  Json::Value t;
  Json::Value frames(Json::arrayValue);
  for (const auto& [tid, count] : temporal_frames_) {
    Json::Value one;
    one["T" + std::to_string(tid)] = count;
    frames.append(one);
  }
  t["frame"] = frames;
  t["tl0_index"] = static_cast<Json::Int64>(tl0_index_);
  t["continuous_tl0_index"] = static_cast<Json::Int64>(continuous_tl0_index_);
  t["independent_frame"] = independent_frames_;
  return t;
}

void VideoRecvStreamStatsSource::OnSpatialLayerChange(const uint8_t* latest, const uint8_t* current) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Json::Value v;
  v["latest_spatial_id"] = latest ? *latest : 0;
  v["spatial_id"] = current ? *current : 0;
  // The layer counts gathered so far belong to the old spatial layer, so they are attached to this
  // event before being cleared. Clearing first would lose them, and not clearing would report them
  // again in the next stats event.
  if (!temporal_frames_.empty()) v["temporal_frames"] = TemporalFrames();
  temporal_frames_.clear();
  independent_frames_ = 0;
  tl0_index_ = continuous_tl0_index_ = -1;
  StatsEvent e(NowMs(), module(), "spatial_layer_change", 2);
  e.SetAttribute("stats", LineText(v));
  PushEvent(e);
}

void VideoRecvStreamStatsSource::OnStreamSourceChange(uint32_t latest_ssrc, uint32_t current_ssrc) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Json::Value v;
  v["latest_ssrc"] = latest_ssrc;
  v["ssrc"] = current_ssrc;
  if (!temporal_frames_.empty()) v["temporal_frames"] = TemporalFrames();
  // Starts the layer counts afresh for the new source; the old ones have just gone into the event.
  // An index of -1 means none has been set since.
  temporal_frames_.clear();
  independent_frames_ = 0;
  tl0_index_ = continuous_tl0_index_ = -1;
  StatsEvent e(NowMs(), module(), "stream_source_change", 2);
  e.SetAttribute("stats", LineText(v));
  PushEvent(e);
}

void VideoRecvStreamStatsSource::OnFrameDropped() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++dropped_frames_;
}

void VideoRecvStreamStatsSource::OnFrameSkipped() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++skipped_frames_;
}

void VideoRecvStreamStatsSource::OnDecodedFrame(std::optional<uint8_t> qp, int32_t width, int32_t height) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  qp_sum_ += qp.value_or(0);
  ++qp_count_;
  // The codec details come from OnDecodeTimeCost, so the decoder's init report has to arrive
  // before the first decoded frame for this event to carry them.
  if (first_frame_ms_ == 0) {
    first_frame_ms_ = now;
    StatsEvent e(now, module(), "first_frame", 2);
    e.SetAttribute("decoder_init_elapsed_ms", static_cast<uint32_t>(decoder_init_ms_));
    e.SetAttribute("codec_name", decoder_name_);
    e.SetAttribute("codec_profiles", profiles_);
    PushEvent(e);
    Json::Value extra;
    extra["codec_profiles"] = profiles_;
    extra["index"] = id();
    extra["time"] = static_cast<Json::Int64>(first_frame_ms_);
    ReportItem(1, 19006, "video_recv_stream_first_frame", StatsCompactJson(extra));
  }
  ++decoded_frames_;
  resolution_ = std::to_string(width) + "*" + std::to_string(height);
  // Widened before multiplying, so large dimensions cannot overflow 32 bits.
  pixels_ = static_cast<int64_t>(width) * height;
  if (width != last_width_ || height != last_height_) {
    StatsEvent e(now, module(), "resolution_change", 1);
    e.SetAttribute("new_resolution", resolution_);
    PushEvent(e);
    last_width_ = width;
    last_height_ = height;
  }
  // The cap limits the number of distinct sizes, not frames: a size already listed keeps counting
  // after the map is full. CollectStats empties the map, so the limit applies to one reporting
  // period.
  auto it = resolutions_.find(resolution_);
  if (it != resolutions_.end()) {
    ++it->second;
  } else if (resolutions_.size() < kMaxResolutions) {
    resolutions_.emplace(resolution_, 1);
  } else {
    WarnCap("the resolution counts");
  }
}

void VideoRecvStreamStatsSource::OnRenderedFrame(uint32_t ssrc) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  ++rendered_frames_;
  ++rendered_total_;
  // A new source opens a new entry with 0 ticks, and OnTick adds to the last entry. Going from A
  // to B and back to A therefore gives three entries in order of time, not one total per source.
  if (ssrc != render_source_) {
    render_source_ = ssrc;
    if (source_durations_.size() < kMaxSourceDurations) {
      source_durations_.emplace_back(ssrc, 0);
    } else {
      WarnCap("the source durations");
    }
    StatsEvent e(now, module(), "source_changed", 2);
    e.SetAttribute("source_ssrc", std::to_string(ssrc));
    PushEvent(e);
    Json::Value extra;
    extra["index"] = id();
    extra["source_ssrc"] = ssrc;
    ReportItem(1, 19026, "video_recv_stream_source_change", StatsCompactJson(extra));
  }
  if (last_render_ms_ > 0) {
    // Keeps the longest gap of the current tick; OnTick reads it and sets it back to 0. The clamp
    // turns a clock that stepped backwards into a gap of 0.
    tick_max_render_interval_ = std::max<int32_t>(
        tick_max_render_interval_, static_cast<int32_t>(std::clamp<int64_t>(now - last_render_ms_, 0, INT32_MAX)));
  }
  last_render_ms_ = now;
}

void VideoRecvStreamStatsSource::OnFrameDelivered(int64_t time_ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const ProjectionConfig projection = config_->GetProjectionConfig();
  if (abnormal_reference_ms_ != 0 && projection.enable_p2p_video_render_stats) {
    // Only gaps at or above the configured minimum are kept. With a minimum of 200, frames
    // delivered at 1000, 1100 and 1400 ms record just 300.
    const int32_t gap = static_cast<int32_t>(time_ms - abnormal_reference_ms_);
    if (gap >= projection.min_video_render_thrshold_ms) {
      // Unlike the per-tick lists, this one keeps the earliest values when full and drops the new
      // ones.
      if (abnormal_render_.size() < kMaxTickValues) {
        abnormal_render_.push_back(gap);
      } else {
        WarnCap("the abnormal render list");
      }
    }
  }
  // Moved on even when the feature is off, so that switching it on later does not measure a gap
  // from a long-gone frame.
  abnormal_reference_ms_ = time_ms;
}

void VideoRecvStreamStatsSource::OnFecRecoveredPacket() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++fec_recovered_;
}

void VideoRecvStreamStatsSource::OnPacketLoss(int32_t expected, int32_t lost) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The same loss is added up twice because the two sums are cleared at different times: the tick
  // pair by OnTick, the period pair by CollectStats. A negative count, from late packets, wraps as
  // unsigned and still adds up correctly; LostOf deals with a sum below zero.
  period_expected_ += static_cast<uint32_t>(expected);
  period_lost_ += static_cast<uint32_t>(lost);
  tick_expected_ += static_cast<uint32_t>(expected);
  tick_lost_ += static_cast<uint32_t>(lost);
}

void VideoRecvStreamStatsSource::OnKeyFrameRequested() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++key_frame_requests_;
  // Repeated requests do not move the start time, so the response time covers the full wait since
  // the first one.
  if (key_request_ms_ == 0) key_request_ms_ = NowMs();
}

void VideoRecvStreamStatsSource::OnFrameSpan(int32_t span_ms, int32_t nacked_packets) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  frame_span_.Add(span_ms);
  frame_nack_.Add(std::max(nacked_packets, 0));
}

void VideoRecvStreamStatsSource::OnEndToEndDelaySample(int32_t delay_ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  end_to_end_.Add(delay_ms);
}

void VideoRecvStreamStatsSource::SetNackListSize(int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Holds only the latest size, and OnTick sets it back to 0 after reading it, so a tick without a
  // new call reports 0.
  nack_list_size_ = size;
}

void VideoRecvStreamStatsSource::OnNackMaxRetry(uint16_t sequence_number) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (nack_give_ups_.size() >= kMaxNackGiveUps) {
    WarnCap("the NACK give-ups");
    return;
  }
  nack_give_ups_.push_back(sequence_number);
}

void VideoRecvStreamStatsSource::OnDecodeTimeCost(const DecoderErrorItem& item, int32_t elapsed_ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Method 2 is decoder initialisation, the only kind whose details are kept. They are used later
  // by OnDecodedFrame, OnDecodeFailure and CollectStats.
  if (item.method != 2) return;
  decoder_init_ms_ = elapsed_ms;
  codec_type_name_ = VideoCodecTypeName(item.codec);
  decoder_name_ = item.codecName;
  decoder_width_ = item.width;
  decoder_height_ = item.height;
  profiles_ = item.profiles;
  VELA_LOG(INFO) << "VideoRecvStreamStatsSource::OnDecodeTimeCost, " << DecoderErrorItemText(item);
}

void VideoRecvStreamStatsSource::OnDecodeError(const DecoderErrorItem& item) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  StatsEvent e(NowMs(), module(), "decode_error", 1);
  e.SetAttribute("hw", item.hw);
  e.SetAttribute("method", item.method);
  e.SetAttribute("code", item.code);
  e.SetAttribute("codec_name", item.codecName);
  e.SetAttribute("codec_width", item.width);
  e.SetAttribute("codec_height", item.height);
  e.SetAttribute("codec_profiles", item.profiles);
  PushEvent(e);
  // The event above is pushed for software decoders as well, but the flag and the reported items
  // below concern hardware only.
  if (!item.hw) {
    if (item.code != 0) VELA_LOG(INFO) << "VideoRecvStreamStatsSource::OnDecodeError, " << DecoderErrorItemText(item);
    return;
  }
  // Only two codes change the flag: 0 turns hardware decoding on and -13, the fallback to
  // software, turns it off. Overuse and other errors are reported but leave it as it was.
  switch (item.code) {
    case 0:
      hardware_ = true;
      VELA_LOG(INFO) << "VideoRecvStreamStatsSource::OnDecodeEvent, hw start";
      break;
    case -13: {
      hardware_ = false;
      VELA_LOG(INFO) << "VideoRecvStreamStatsSource::OnDecodeError, hw stop resolution:" << item.width << "x"
                     << item.height << ", supported profiles:" << item.profiles;
      Json::Value extra;
      extra["codec_height"] = item.height;
      extra["codec_profiles"] = item.profiles;
      extra["codec_width"] = item.width;
      ReportItem(2, 19009, "HW fallback SW", StatsCompactJson(extra));
      break;
    }
    case -17:
      VELA_LOG(INFO) << "VideoRecvStreamStatsSource::OnDecodeError, hw overuse";
      ReportItem(2, 19010, "HW decoding overuse", "");
      break;
    default: {
      VELA_LOG(INFO) << "VideoRecvStreamStatsSource::OnDecodeError, report to MvxEvent";
      Json::Value extra;
      extra["code"] = item.code;
      ReportItem(3, 19004, "HW decode error", StatsCompactJson(extra));
      break;
    }
  }
}

void VideoRecvStreamStatsSource::OnDecodeFailure(int32_t error_code, int32_t minor_code) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const std::pair<int32_t, int32_t> pair(error_code, minor_code);
  // Each pair of codes is reported once per object, since the list is not cleared with the period
  // counters. If (5, 1) arrives a hundred times and (5, 2) once, two events go out.
  if (std::find(failure_pairs_.begin(), failure_pairs_.end(), pair) != failure_pairs_.end()) return;
  if (failure_pairs_.size() >= kMaxDecodeFailurePairs) {
    WarnCap("the decode failure pairs");
    return;
  }
  failure_pairs_.push_back(pair);
  StatsEvent e(NowMs(), module(), "decode_error2", 1);
  e.SetAttribute("error_code2", error_code);
  e.SetAttribute("minor_error_code", minor_code);
  e.SetAttribute("codec_width", decoder_width_);
  e.SetAttribute("codec_height", decoder_height_);
  PushEvent(e);
  Json::Value extra;
  extra["codec_height"] = decoder_height_;
  extra["codec_width"] = decoder_width_;
  extra["error_code2"] = error_code;
  extra["index"] = id();
  extra["minor_error_code"] = minor_code;
  ReportItem(3, 19018, "video decode error", StatsCompactJson(extra));
}

bool VideoRecvStreamStatsSource::hardware_decoding() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return hardware_;
}

void VideoRecvStreamStatsSource::SetStatus(const std::string& status) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (status == "inactive") {
    muted_ = true;
    // Source 0 stands for muted time in the durations. The check on the last entry keeps a
    // repeated "inactive" from adding a second mute entry in a row.
    if (source_durations_.empty() || source_durations_.back().first != 0) {
      if (source_durations_.size() < kMaxSourceDurations) {
        source_durations_.emplace_back(0, 0);
      } else {
        WarnCap("the source durations");
      }
    }
    VELA_LOG(INFO) << "VideoRecvStreamStatsSource::SetStatus insert mute ssrc " << id();
  } else if (status == "active") {
    muted_ = false;
  } else if (status == "screen") {
    screen_ = true;
  } else if (status == "camera") {
    screen_ = false;
  }
  // Reached for any text, even one that matches no branch, so each call restarts the measuring of
  // gaps between complete frames.
  last_complete_ms_ = 0;
  VELA_LOG(INFO) << "VideoRecvStreamStatsSource::SetStatus " << (muted_ ? 1 : 0) << "," << id();
}

void VideoRecvStreamStatsSource::OnTick() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  // Falls back to the time since the last frame when the tick measured no gap. If the last frame
  // came at 3000 ms and none followed by 5000 ms, the entry is 2000, or the cap if that is lower,
  // so a stall grows from tick to tick.
  auto interval = [&](int32_t tick_max, int64_t last) {
    if (tick_max > 0 && tick_max < kIntervalCapMs) return tick_max;
    return static_cast<int32_t>(std::min<int64_t>(now - last, kIntervalCapMs));
  };
  // Each list filled in this method gets exactly one entry per tick, with -1 where there is
  // nothing to measure. Skipping an entry would shift the later ones, and the same position would
  // no longer mean the same tick in all of them.
  if (last_complete_ms_ > 0 && !muted_) {
    AppendTickValue(&max_interval_list_, interval(tick_max_complete_interval_, last_complete_ms_));
    AppendTickValue(&fraction_lost_list_,
                    tick_expected_ == 0 ? -1 : static_cast<int32_t>(LostOf(tick_lost_) * 255u / tick_expected_));
  } else {
    AppendTickValue(&max_interval_list_, -1);
    AppendTickValue(&fraction_lost_list_, -1);
  }
  AppendTickValue(&max_render_interval_list_,
                  last_render_ms_ > 0 && !muted_ ? interval(tick_max_render_interval_, last_render_ms_) : -1);
  // If the packet counter restarted, all packets since then count for this tick: a snapshot of 900
  // and a counter of 40 give 40.
  if (packets_ < tick_packet_snapshot_) tick_packet_snapshot_ = 0;
  AppendTickValue(&packets_per_tick_, static_cast<int32_t>(packets_ - tick_packet_snapshot_));
  AppendTickValue(&assembled_per_tick_, static_cast<int32_t>(tick_assembled_));
  AppendTickValue(&nack_list_sizes_, static_cast<int32_t>(nack_list_size_));
  // Durations are counted in ticks, not milliseconds, and the whole tick goes to the source that
  // is current when it ends.
  if (!source_durations_.empty()) ++source_durations_.back().second;
  tick_expected_ = tick_lost_ = 0;
  tick_max_complete_interval_ = 0;
  tick_assembled_ = 0;
  nack_list_size_ = 0;
  tick_max_render_interval_ = 0;
  tick_packet_snapshot_ = packets_;
}

void VideoRecvStreamStatsSource::CollectStats(StatsEventList* out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  const int32_t duration = static_cast<int32_t>(now - report_time_ms_);
  const uint32_t byte_delta = bytes_ - bytes_snapshot_;
  const uint32_t rtx_delta = rtx_bytes_ - rtx_snapshot_;
  const uint32_t fec_delta = fec_bytes_ - fec_snapshot_;
  const uint32_t packet_delta = packets_ - packets_snapshot_;
  float network_rate = 0, bitrate = 0, render_rate = 0;
  // Rates stay 0 when no time has passed. Otherwise 60 frames in 2000 ms give 30 per second, and
  // 250000 bytes in the same time give 1000000 bits per second.
  if (duration > 0) {
    network_rate = static_cast<float>(static_cast<float>(network_frames_) * 1000.0 / duration);
    bitrate = static_cast<float>(static_cast<float>(byte_delta) * 8.0 * 1000.0 / duration);
    render_rate = static_cast<float>(static_cast<float>(rendered_frames_) * 1000.0 / duration);
  }
  {
    Json::Value p;
    p["assembled_frames"] = assembled_frames_;
    p["bytes"] = byte_delta;
    p["current_delay"] = Avg(current_delay_);
    p["drop_frames"] = dropped_frames_;
    p["duration"] = duration;
    p["index"] = id();
    p["network_frames"] = network_frames_;
    p["packets"] = packet_delta;
    p["render_frames"] = rendered_frames_;
    ReportItem(1, 19001, "video_recv_stream_stats", StatsCompactJson(p));
  }
  const bool arc_general = ArcGeneral();
  int32_t stuck = 0;
  // Read and cleared in one step, and only while the setting is on, which is also the condition
  // for adding to it in OnCompleteFrame.
  if (arc_general) stuck = std::exchange(stuck_ms_, 0);

  StatsEvent e(now, module(), "stats", 2);
  e.SetAttribute("dec_average_elapsed_ms", Avg(decode_time_));
  e.SetAttribute("vsr_average_elapsed_ms", Avg(super_resolution_));
  e.SetAttribute("screensr_average_elapsed_ms", Avg(screen_super_resolution_));
  e.SetAttribute("current_delay", Avg(current_delay_));
  e.SetAttribute("jbm_delay", Avg(jitter_buffer_delay_));
  e.SetAttribute("render_delay", Avg(render_delay_));
  e.SetAttribute("vpm_delay", Avg(processing_delay_));
  e.SetAttribute("assembled_frames", assembled_frames_);
  e.SetAttribute("network_frames", network_frames_);
  e.SetAttribute("network_framerate", static_cast<double>(network_rate));
  e.SetAttribute("bitrate", static_cast<double>(bitrate));
  e.SetAttribute("network_key_frames", network_key_frames_);
  e.SetAttribute("dec_frames", decoded_frames_);
  e.SetAttribute("render_frames", rendered_frames_);
  e.SetAttribute("render_framerate", static_cast<double>(render_rate));
  e.SetAttribute("drop_frames", dropped_frames_);
  e.SetAttribute("key_frame_request", key_frame_requests_);
  e.SetAttribute("skip_frames", skipped_frames_);
  {
    Json::Value resolutions;
    for (const auto& [text, count] : resolutions_) {
      Json::Value r;
      r["count"] = count;
      r["resolution"] = text;
      resolutions.append(r);
    }
    e.SetAttribute("resolution", LineText(resolutions));
  }
  e.SetAttribute("bytes", byte_delta);
  e.SetAttribute("nack_bytes", rtx_delta);
  e.SetAttribute("fec_bytes", fec_delta);
  e.SetAttribute("packets", packet_delta);
  e.SetAttribute("duration_ms", duration);
  e.SetAttribute("hw_decoding", hardware_);
  e.SetAttribute("codec", codec_type_name_);
  e.SetAttribute("codec_name", decoder_name_);
  e.SetAttribute("fraction_lost",
                 period_expected_ == 0 ? -1 : static_cast<int32_t>(LostOf(period_lost_) * 255u / period_expected_));
  e.SetAttribute("fraction_lost_per_second", ListText(fraction_lost_list_));
  e.SetAttribute("max_interval_per_second", ListText(max_interval_list_));
  if (arc_general) e.SetAttribute("stuck_time", stuck);
  e.SetAttribute("fec_recovered_packets", fec_recovered_);
  e.SetAttribute("decode_qp", qp_count_ == 0 ? -1.0 : static_cast<double>(qp_sum_) / static_cast<double>(qp_count_));
  e.SetAttribute("frame_span_avg", Avg(frame_span_));
  e.SetAttribute("frame_span_max", Max(frame_span_));
  e.SetAttribute("frame_span_var", static_cast<int32_t>(Var(frame_span_)));
  e.SetAttribute("frame_nack_max", Max(frame_nack_));
  e.SetAttribute("frame_nack_avg", Avg(frame_nack_));
  e.SetAttribute("packet_per_second", ListText(packets_per_tick_));
  e.SetAttribute("assembled_frames_per_second", ListText(assembled_per_tick_));
  e.SetAttribute("key_frame_recv_cost_max_ms", Max(key_frame_response_));
  e.SetAttribute("nack_list_count", ListText(nack_list_sizes_));
  e.SetAttribute("nack_max_retry_packet", ListText(nack_give_ups_));
  e.SetAttribute("max_render_interval_per_second", ListText(max_render_interval_list_));
  {
    Json::Value durations;
    for (const auto& [ssrc, ticks] : source_durations_) {
      Json::Value d;
      d["count"] = ticks;
      d["ssrc"] = ssrc;
      durations.append(d);
    }
    e.SetAttribute("ssrc_duration", LineText(durations));
  }
  e.SetAttribute("ve_delay", Avg(enhancement_delay_));
  if (!temporal_frames_.empty()) e.SetAttribute("temporal_frames", LineText(TemporalFrames()));
  // The three end-to-end values are left out when there are no samples, whereas the other averages
  // are sent as -1.
  if (end_to_end_.count() > 0) {
    e.SetAttribute("rt_max", Max(end_to_end_));
    e.SetAttribute("rt_average", Avg(end_to_end_));
    e.SetAttribute("rt_var", Var(end_to_end_));
  }
  const ProjectionConfig projection = config_->GetProjectionConfig();
  if (projection.enable_p2p_video_render_stats) {
    if (abnormal_render_.empty()) {
      // An empty list means no long gap was recorded in this period. A lone -1 says that no frame
      // has ever been delivered.
      if (abnormal_reference_ms_ == 0) {
        // True when no frame came since the last report, so OnFrameDelivered had no chance to
        // record the stall. With the last frame at 1000, the last report at 2000, now 7000 and a
        // maximum of 5000, the gap of 6000 is recorded.
        abnormal_render_.push_back(-1);
      } else if (abnormal_reference_ms_ <= report_time_ms_) {
        const int32_t gap = static_cast<int32_t>(now - abnormal_reference_ms_);
        if (gap >= projection.max_video_render_thrshold_ms) {
          abnormal_render_.push_back(gap);
          // The stall so far has been reported, so the next gap starts here. This equals the
          // report time set further down, and the comparison above accepts equality, so a stall
          // that goes on is still seen in the next period.
          abnormal_reference_ms_ = now;
        }
      }
    }
    e.SetAttribute("abnormal_render_interval", ListText(abnormal_render_));
    abnormal_render_.clear();
  }
  // The stats event goes in ahead of the events drained after it. A null list skips only this
  // push; the counters below are reset all the same.
  if (out) out->Push(e);
  DrainEvents(out);

  // From here on the period is closed, so everything must already have been read into the event.
  // Values describing the present state, such as the decoder name, the mute flag and the last
  // frame times, are kept.
  for (StatsSampleCounter* c : {&decode_time_, &super_resolution_, &screen_super_resolution_, &current_delay_,
                                &jitter_buffer_delay_, &render_delay_, &processing_delay_, &end_to_end_, &frame_span_,
                                &frame_nack_, &key_frame_response_, &enhancement_delay_}) {
    c->Reset();
  }
  assembled_frames_ = independent_frames_ = network_frames_ = network_key_frames_ = 0;
  decoded_frames_ = rendered_frames_ = dropped_frames_ = key_frame_requests_ = skipped_frames_ = 0;
  period_expected_ = period_lost_ = fec_recovered_ = 0;
  resolutions_.clear();
  bytes_snapshot_ = bytes_;
  rtx_snapshot_ = rtx_bytes_;
  fec_snapshot_ = fec_bytes_;
  packets_snapshot_ = packets_;
  report_time_ms_ = now;
  fraction_lost_list_.clear();
  max_interval_list_.clear();
  qp_sum_ = qp_count_ = 0;
  packets_per_tick_.clear();
  assembled_per_tick_.clear();
  nack_list_sizes_.clear();
  nack_give_ups_.clear();
  max_render_interval_list_.clear();
  temporal_frames_.clear();
  tl0_index_ = continuous_tl0_index_ = -1;
  source_durations_.clear();
  // Reopens the list with the current source, or 0 while muted, so that ticks are credited at once
  // even if the source does not change in the next period.
  source_durations_.emplace_back(muted_ ? 0 : render_source_, 0);
}

void VideoRecvStreamStatsSource::QueryInfo(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  const int32_t elapsed = static_cast<int32_t>(now - query_time_ms_);
  int32_t b_r = 0, fps = 0, r_f = 0;
  if (elapsed >= 1) {
    // Works from running totals that CollectStats does not clear, so the two can run at different
    // rates. With 45 complete frames in 1500 ms, fps is 30.
    b_r = static_cast<int32_t>(
        static_cast<float>(static_cast<double>((total_bytes_ - total_bytes_snapshot_) * 8) * 1000.0 / elapsed));
    fps = static_cast<int32_t>(
        static_cast<float>(static_cast<double>(complete_total_ - complete_snapshot_) * 1000.0 / elapsed));
    r_f = static_cast<int32_t>(
        static_cast<float>(static_cast<double>(rendered_total_ - rendered_snapshot_) * 1000.0 / elapsed));
  }
  Json::Value s;
  s["b_r"] = b_r;
  s["d"] = elapsed;
  s["fps"] = fps;
  s["hw"] = hardware_ ? 1 : 0;
  s["p"] = std::to_string(pixels_);
  s["r"] = resolution_;
  s["r_f"] = r_f;
  s["type"] = "download";
  Json::Value streams(Json::arrayValue);
  streams.append(s);
  if (attr) attr->value["streams"] = streams;
  // Moved forward on every call, even with a null attr, so each query covers only the time since
  // the one before. Several callers would therefore shorten each other's intervals.
  total_bytes_snapshot_ = total_bytes_;
  complete_snapshot_ = complete_total_;
  rendered_snapshot_ = rendered_total_;
  query_time_ms_ = now;
}

}  // namespace vela::media

/*
 * Gathers what one outgoing video stream does, from capture through encoder to network, and turns
 * it into periodic statistics. Hooks called while frames flow add to counters and samples under
 * one recursive mutex, and queue one-off events such as the first frame. CollectStats closes a
 * period: it computes differences and averages, writes a "stats" event, drains the queued events
 * and resets the period's state. OnTick cuts finer slices into lists that the next collection
 * writes out. QueryAttr and QueryInfo answer rate queries from marks of their own, so they don't
 * disturb the collected periods.
 */
#include "media_engine/stats/video_send_stream_stats_source.h"

#include <json/json.h>

#include <algorithm>
#include <numeric>

#include "api/video/encoded_image.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_json_text.h"
#include "media_engine/stats/video_recv_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/rtp_rtcp/include/rtp_rtcp_defines.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "rtc_base/checks.h"

namespace vela::media {

namespace {

// Layers T0 to T3 are counted. The value itself is one past the last valid index, and
// OnEncodedFrame uses it to mean that no temporal layer is known.
constexpr int kTemporalLayers = 4;

// List attributes: the compact form with its line feed; an empty list stays
// null and reads "null".
std::string ListText(const Json::Value& list) { return CompactJson(list) + "\n"; }

// [{"0": v0}, {"1": v1}, ...]
template <class T, class F>
std::string PerStreamText(const std::vector<T>& values, F value_of) {
  // Starts as null and becomes an array at the first append, so a source with zero streams reads
  // "null" instead of "[]".
  Json::Value list;
  for (size_t i = 0; i < values.size(); ++i) {
    Json::Value entry;
    entry[std::to_string(i)] = value_of(values[i]);
    list.append(entry);
  }
  return ListText(list);
}

std::string IntListText(const std::vector<int32_t>& values) {
  Json::Value list;
  for (int32_t v : values) list.append(v);
  return ListText(list);
}

// The counters are running totals per SSRC, so {11: 500, 21: 700} gives 1200 for the whole source.
// CollectStats subtracts two such sums to get a period's figure.
uint64_t Sum(const std::map<uint32_t, uint64_t>& counters) {
  uint64_t sum = 0;
  for (const auto& [ssrc, value] : counters) sum += value;
  return sum;
}

// Returns -1 when there are no samples, which keeps "no frame" apart from a real QP of 0. The
// 64-bit start value keeps the sum from overflowing, and the division drops the fraction: {30, 31}
// gives 61 / 2 = 30.
int32_t AverageQp(const std::vector<int32_t>& qp) {
  if (qp.empty()) return -1;
  return static_cast<int32_t>(std::accumulate(qp.begin(), qp.end(), int64_t{0}) / static_cast<int64_t>(qp.size()));
}

std::string ResolutionText(uint32_t width, uint32_t height) {
  return std::to_string(width) + "*" + std::to_string(height);
}

bool SameRequest(const VideoStreamRequest& a, const VideoStreamRequest& b) {
  return a.frame_rate == b.frame_rate && a.bitrate == b.bitrate && a.value == b.value;
}

}  // namespace

// Builds the log text of an encoder event. A method outside the listed numbers reads "unknown",
// while 0 reads as an empty name. A hardware event with method 5, code 0, codec 3 and name "hw264"
// becomes "EncoderErrorItem {method:encode_success, hw:1, code:0, codec:3, codecName:hw264}".
std::string VideoEncoderEventText(const VideoEncoderEvent& event) {
  const char* method = "unknown";
  switch (event.method) {
    case 0: method = ""; break;
    case 1: method = "encode"; break;
    case 2: method = "set_channel_parameters"; break;
    case 3: method = "set_rate_alloction"; break;
    case 4: method = "init"; break;
    case 5: method = "encode_success"; break;
    case 100: method = "fallback"; break;
  }
  return std::string("EncoderErrorItem {method:") + method + ", hw:" + (event.hw ? "1" : "0") +
         ", code:" + std::to_string(event.code) + ", codec:" + std::to_string(event.codec) +
         ", codecName:" + event.codec_name + "}";
}

void SendSampleCounter::Add(int64_t sample) {
  sum_ += sample;
  // The count is tested first so that the first sample sets the maximum whatever its value.
  // Without that test a first sample below the stored maximum, such as a negative one, would be
  // lost.
  if (count_ == 0 || sample > max_) max_ = sample;
  ++count_;
}

void SendRateWindow::Add(int64_t count, int64_t now_ms) {
  // Entries are kept in order of arrival and trimmed from the front only, so the times passed in
  // should not run backwards. An entry exactly kWindowMs old is already out of the window.
  entries_.emplace_back(now_ms, count);
  while (!entries_.empty() && entries_.front().first <= now_ms - kWindowMs) entries_.pop_front();
}

// Trims again before writing, because no Add may have come for a while and old entries would
// otherwise still show. Counts of separate Add calls are not merged: three frames added one by one
// read "1-1-1", and an empty window reads as an empty string.
std::string SendRateWindow::Text(int64_t now_ms) {
  while (!entries_.empty() && entries_.front().first <= now_ms - kWindowMs) entries_.pop_front();
  std::string text;
  for (const auto& [time, count] : entries_) {
    if (!text.empty()) text += "-";
    text += std::to_string(count);
  }
  return text;
}

// The initializer of set_value_time_ms_ calls clock_, so clock_ must stay declared before it in
// the class. That start time makes the first QueryAttr measure from construction. An empty clock
// falls back to StatsNowMs.
VideoSendStreamStatsSource::VideoSendStreamStatsSource(WebrtcStatistics* statistics, int number_of_streams,
                                                       std::shared_ptr<MvxConfig> config, Clock clock)
    : StatsSource(kModule, statistics),
      clock_(clock ? std::move(clock) : Clock(&StatsNowMs)),
      config_(GetMvxConfig(config)),
      set_value_time_ms_(clock_()) {
  // The number of streams fixes the size of the per-stream vectors for the life of the source. A
  // later OnEncoderReconfigured records a new number but does not resize them, and OnEncodedFrame
  // ignores images whose index lies beyond them.
  RTC_CHECK(number_of_streams >= 0 && number_of_streams <= kMaxSendStreams)
      << "number_of_streams <= kMaxSimulcastStreams";
  const size_t n = static_cast<size_t>(number_of_streams);
  encoded_frames_.assign(n, 0);
  key_frames_.assign(n, 0);
  encoded_bytes_.assign(n, 0);
  last_width_.assign(n, 0);
  last_height_.assign(n, 0);
  last_resolution_.assign(n, {});
  qp_samples_.assign(n, {});
  record_frames_.assign(n, 0);
  record_bytes_.assign(n, 0);
  record_pixels_.assign(n, 0);
  record_resolutions_.assign(n, {});
  for (size_t i = 0; i < n; ++i) temporal_frames_[static_cast<uint8_t>(i)].assign(kTemporalLayers, 0);
  // Fills the cache before any hook can run, so the first frames already follow the configured
  // switches and don't wait for the first collection.
  CacheSwitches();
}

VideoSendStreamStatsSource::~VideoSendStreamStatsSource() = default;

VideoSendStreamStatsSource::Switches VideoSendStreamStatsSource::CachedSwitches() const {
  // The three switches share one atomic byte, so a reader gets them as one consistent set without
  // a lock. Relaxed order is enough because no other data is published through this byte.
  const uint8_t bits = switches_.load(std::memory_order_relaxed);
  return Switches{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

// Packs the switches as bits 1, 2 and 4: projection with more_details but no screen_log is stored
// as 5. Frame hooks read this copy, so a configuration change reaches them at the next
// CollectStats, which refreshes it.
void VideoSendStreamStatsSource::CacheSwitches() {
  const Switches s = ReadSwitches();
  switches_.store(static_cast<uint8_t>((s.projection ? 1 : 0) | (s.screen_log ? 2 : 0) | (s.more_details ? 4 : 0)),
                  std::memory_order_relaxed);
}

VideoSendStreamStatsSource::Switches VideoSendStreamStatsSource::ReadSwitches() const {
  Switches s;
  const ProjectionConfig projection = config_->GetProjectionConfig();
  s.projection = projection.is_p2p_projection;
  s.screen_log = projection.enable_p2p_screen_log;
  // Looked up only while projection is on, so more_details being set implies projection.
  if (s.projection) s.more_details = config_->GetSwitchValue("enable_more_details_media_collector", false);
  return s;
}

void VideoSendStreamStatsSource::OnEncodedFrameTimeMeasured(int encode_time_ms, int usage_percent) {
  const Switches s = CachedSwitches();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  encode_time_ms_.Add(encode_time_ms);
  encode_usage_percent_.Add(usage_percent);
  // A negative time counts as 0 in the per-tick maximum, while the period's counter above takes
  // the value as given.
  if (s.projection) encode_max_delay_per_second_ = std::max(encode_max_delay_per_second_, std::max(encode_time_ms, 0));
}

void VideoSendStreamStatsSource::OnCapturedFrame(int64_t capture_time_ms, int64_t arrival_time_ms, int width,
                                                 int height) {
  const Switches s = CachedSwitches();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  capture_width_ = width;
  capture_height_ = height;
  // An application-fed frame (or one the proxy saw) has no capture times.
  const bool timed = arrival_time_ms > 0;
  // Arrival minus capture: captured at 1000 and arrived at 1080 gives 80 ms. An untimed frame gets
  // 0, so it still counts as captured below without raising the maximum delay.
  const int64_t delay = timed ? arrival_time_ms - capture_time_ms : 0;
  if (s.screen_log && timed) {
    // A capture time later than the arrival gives a negative delay, which is left out here so that
    // it can't pull the average down.
    if (delay >= 0) capture_delay_ms_.Add(delay);
    // An interval needs an earlier arrival, with 0 meaning there was none yet. If the arrival time
    // steps back, no interval is added, but the later time still becomes the new reference.
    if (last_capture_arrival_ms_ > 0 && arrival_time_ms - last_capture_arrival_ms_ >= 0) {
      capture_interval_ms_.Add(arrival_time_ms - last_capture_arrival_ms_);
    }
    last_capture_arrival_ms_ = arrival_time_ms;
    capture_rate_.Add(1, arrival_time_ms);
  }
  if (s.projection) {
    // Keeps the largest delay until OnTick takes it and resets it to 0. Delays of 30, 80 and 20 ms
    // within one tick leave 80 for that tick's entry.
    capture_max_delay_per_second_ =
        std::max<int32_t>(capture_max_delay_per_second_, delay > 0 ? static_cast<int32_t>(delay) : 0);
    ++captured_frames_per_second_;
  }
}

void VideoSendStreamStatsSource::OnIncomingFrame() {
  const Switches s = CachedSwitches();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Zero means that no frame has come in yet. The time is kept for good, since the "first_frame"
  // event later carries it as "capture_first_frame".
  if (first_capture_time_ms_ == 0) {
    first_capture_time_ms_ = NowMs();
    if (s.more_details) PushEvent(StatsEvent(first_capture_time_ms_, kModule, "capture_video_first_frame", 2));
  }
  ++captured_frames_;
  // Two counters for two readers: captured_frames_ goes back to 0 at each collection, while this
  // one keeps growing and QueryInfo subtracts its own mark from it.
  ++record_captured_frames_;
}

void VideoSendStreamStatsSource::OnEncodedFrame(const webrtc::EncodedImage& image,
                                                const webrtc::CodecSpecificInfo* info) {
  const Switches s = CachedSwitches();
  // The proxy's own simulcast rule: the layer is the image's spatial index
  // for the codecs that simulcast by streams.
  size_t index = 0;
  // For a codec outside this list, such as VP9, the spatial index names a layer within one stream,
  // so such images count under stream 0. They also do when no codec info is passed or the image
  // has no spatial index.
  if (info && (info->codecType == webrtc::kVideoCodecVP8 || info->codecType == webrtc::kVideoCodecH264 ||
               info->codecType == webrtc::kVideoCodecAV1 || info->codecType == webrtc::kVideoCodecGeneric)) {
    index = static_cast<size_t>(std::max(image.SpatialIndex().value_or(0), 0));
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // An image of a stream beyond the constructed number is ignored as a whole, the first-frame
  // event included. With zero streams no image counts.
  if (index >= encoded_frames_.size()) return;
  // The clock only for the frames that queue an event: reading it costs
  // more than counting a frame.
  int64_t now_ms = -1;
  // The first call reads the clock and later calls reuse that reading, so the events queued for
  // one image share a single timestamp.
  auto now = [&] { return now_ms < 0 ? (now_ms = NowMs()) : now_ms; };
  // Read once, so that the mode stays the same for the whole image even if OnScreenCastModeChange
  // runs meanwhile, as that takes no lock.
  const bool screen = screen_.load();
  // Runs once per source. The encoder's init time, the codec name and the first capture time are
  // copied here, so they must have been set before the first image. An OnEncoderInit that comes
  // later no longer changes this event.
  if (first_frame_time_ms_ == 0) {
    first_frame_time_ms_ = now();
    StatsEvent event(first_frame_time_ms_, kModule, "first_frame", 2);
    event.SetAttribute("encoder_init_elapsed_ms", encoder_init_elapsed_ms_);
    event.SetAttribute("capture_first_frame", first_capture_time_ms_);
    event.SetAttribute("codec_name", codec_name_);
    if (screen && config_->GetScreenShareTrialConfig().report_first_frame_info) {
      const WebrtcStatistics::ResolutionNote note = statistics()->GetResolutionNote();
      event.SetAttribute("first_frame_capture_elapse", static_cast<uint64_t>(note.value));
      event.SetAttribute("first_frame_capturer_type", note.text);
      event.SetAttribute("first_frame_capturer_fallback", note.flag);
      // The note lives in the registry, not in this source. Clearing it after reading keeps the
      // same capture details from being reported again with another stream's first frame.
      statistics()->SetResolutionNote(0, std::string(), false);
    }
    PushEvent(event);
    Json::Value extra;
    extra["index"] = id();
    extra["time"] = Json::Int64(first_frame_time_ms_);
    ReportEvent(StatsItem(kModule, 1, 19020, "video_send_stream_first_frame", StatsCompactJson(extra)));
  }
  // The per-tick lists describe the first stream only, so images of the other simulcast streams
  // must not add to them.
  if (s.projection && index == 0) {
    ++encoded_frames_per_second_;
    per_second_qp_.push_back(image.qp_);
  }
  const uint32_t length = static_cast<uint32_t>(image.size());
  ++encoded_frames_[index];
  encoded_bytes_[index] += length;
  ++record_frames_[index];
  record_bytes_[index] += length;
  // Works with the encoder's own finish time and not the clock, so a delay between the encoder and
  // this call doesn't distort the intervals. Images without valid timing are skipped.
  if (s.screen_log && index == 0 && image.timing_.flags != webrtc::VideoSendTiming::kInvalid) {
    const int64_t finish = image.timing_.encode_finish_ms;
    encode_rate_.Add(1, finish);
    if (last_encode_finish_ms_ > 0 && last_encode_finish_ms_ <= finish) {
      encode_interval_ms_.Add(finish - last_encode_finish_ms_);
    }
    last_encode_finish_ms_ = finish;
  }
  if (info) {
    // Starts out of range, so a codec with no temporal index read below, VP8 for example, fails
    // the range check and is not counted. The same check drops the H264 value 255, which stands
    // for no temporal index.
    int temporal = kTemporalLayers;
    if (info->codecType == webrtc::kVideoCodecH264) {
      temporal = info->codecSpecific.H264.temporal_idx;
    } else if (info->codecType == webrtc::kVideoCodecAV1 && info->generic_frame_info) {
      temporal = info->generic_frame_info->temporal_id;
    }
    if (temporal >= 0 && temporal < kTemporalLayers) {
      std::vector<uint32_t>& layers = temporal_frames_[static_cast<uint8_t>(index)];
      layers.resize(kTemporalLayers, 0);
      ++layers[static_cast<size_t>(temporal)];
    }
  }
  if (image._frameType == webrtc::VideoFrameType::kVideoFrameKey) {
    ++key_frames_[index];
    PushEvent(StatsEvent(now(), kModule, "sent_key_frame", 0));
  }
  const uint32_t width = image._encodedWidth;
  const uint32_t height = image._encodedHeight;
  // The last size starts at 0 by 0, so the first image of a stream also counts as a change. A
  // stream that starts at 640*360 and is later halved therefore queues two events, "640*360" and
  // "320*180".
  const bool resized =
      static_cast<int32_t>(width) != last_width_[index] || static_cast<int32_t>(height) != last_height_[index];
  // The text of an unchanged size is the previous frame's.
  if (resized) last_resolution_[index] = ResolutionText(width, height);
  const std::string& resolution = last_resolution_[index];
  record_pixels_[index] = static_cast<uint32_t>(width * height);
  // Stored for each image, not just on a change, because QueryInfo blanks it after reading.
  record_resolutions_[index] = resolution;
  if (resized) {
    StatsEvent event(now(), kModule, "resolution_change", 1);
    event.SetAttribute("new_resolution", resolution);
    PushEvent(event);
    last_width_[index] = static_cast<int32_t>(width);
    last_height_[index] = static_cast<int32_t>(height);
    if (screen && index == 0) {
      Json::Value extra;
      extra["index"] = id();
      extra["width"] = static_cast<int>(width);
      extra["height"] = static_cast<int>(height);
      ReportEvent(StatsItem(kModule, 1, 19025, "resolution change", StatsCompactJson(extra)));
    }
  }
  // Counts are kept per size, not per stream. If two streams send the same size, their images add
  // up in one entry, which keeps the index of the stream that used it first in the period.
  if (auto entry = resolution_counts_.find(resolution); entry != resolution_counts_.end()) {
    ++entry->second.count;
  } else {
    resolution_counts_.emplace(resolution, ResolutionCount{static_cast<uint32_t>(index), 1});
  }
  qp_samples_[index].push_back(image.qp_);
  const int32_t rotation = static_cast<int32_t>(image.rotation_);
  if (rotation != rotation_) {
    rotation_ = rotation;
    StatsEvent event(now(), kModule, "rotation_change", 1);
    event.SetAttribute("new_rotation", rotation);
    PushEvent(event);
  }
}

void VideoSendStreamStatsSource::OnFrameDropped(int reason) {
  // The reason is used as an index into dropped_, so the range check must come first. CollectStats
  // names the five slots: 0 capturer, 1 encoder queue, 2 encoder, 3 rate limiter, 4 encoder
  // paused.
  if (reason < 0 || reason > 4) return;
  const Switches s = CachedSwitches();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ++record_dropped_frames_;
  ++dropped_[reason];
  // Frames dropped by the capturer (0) or while the encoder is paused (4) stay out of the drop
  // rate and the per-tick count. They still appear in the period's own figures.
  if (reason >= 1 && reason <= 3) {
    if (s.screen_log) drop_rate_.Add(1, NowMs());
    if (s.projection) ++droped_frames_per_second_;
  }
}

void VideoSendStreamStatsSource::OnEncoderReconfigured(int number_of_streams) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Kept until the next collection, which writes both values once and then never again for this
  // source.
  number_of_streams_configured_ = number_of_streams;
  simulcast_ = number_of_streams > 1;
}

void VideoSendStreamStatsSource::OnAdaptationStats(int cpu_changes, int cpu_resolution, int cpu_framerate,
                                                   int quality_changes, int quality_resolution,
                                                   int quality_framerate) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The change counts come in as running totals, so the difference from the previous total is what
  // is new: 3 followed by 5 gives 2. The reductions below are stored as they come.
  cpu_adapt_changes_delta_ = cpu_changes - cpu_adapt_changes_;
  cpu_adapt_changes_ = cpu_changes;
  quality_adapt_changes_delta_ = quality_changes - quality_adapt_changes_;
  quality_adapt_changes_ = quality_changes;
  cpu_resolution_reductions_ = cpu_resolution;
  cpu_framerate_reductions_ = cpu_framerate;
  quality_resolution_reductions_ = quality_resolution;
  quality_framerate_reductions_ = quality_framerate;
}

void VideoSendStreamStatsSource::OnEncoderInit(int method, int codec, const std::string& codec_name,
                                               uint32_t init_elapsed_ms) {
  // Method 4 is "init" in VideoEncoderEventText. Other methods carry no init time and must not
  // overwrite the stored one or the codec names.
  if (method != 4) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  encoder_init_elapsed_ms_ = init_elapsed_ms;
  codec_ = VideoCodecTypeName(codec);
  codec_name_ = codec_name;
}

void VideoSendStreamStatsSource::OnEncoderEvent(const VideoEncoderEvent& event) {
  // Reads the configuration directly instead of the cached switches, so a change applies at once.
  // No lock is taken, since the method uses only the event and the configuration.
  if (!config_->GetProjectionConfig().is_p2p_projection) return;
  if (!config_->GetSwitchValue("enable_projection_2k_resolution", false) &&
      !config_->GetSwitchValue("enable_more_details_media_collector", false)) {
    return;
  }
  // The screen sizes are not known here: always 0.
  const std::string text = std::string("encode_type/") + (event.hw ? "1" : "0") +
                           " screen_width/0 screen_height/0 ver_str/";
  // Stays null for an event that matches no branch below, and then nothing is reported. A creation
  // is reported as 19022 for hardware and software alike. A first success, with code 0 and method
  // kEncodeSuccess, splits into 19023 for hardware and 19024 for software.
  const char* name = nullptr;
  int32_t code = 0;
  if (event.code == VideoEncoderEvent::kCreated) {
    name = "video_encoder_create";
    code = 19022;
  } else if (event.code == 0 && event.method == VideoEncoderEvent::kEncodeSuccess) {
    name = event.hw ? "video_encoder_hw_create_success" : "video_encoder_sw_create_success";
    code = event.hw ? 19023 : 19024;
  } else if (event.code == 0 && !event.hw && event.method == VideoEncoderEvent::kFallback) {
    name = "video_encoder_fallback_sw";
    code = 19017;
  }
  if (name) ReportEvent(StatsItem("video_encoder_event", 2, code, name, text));
}

// Also receives events that are no errors: a hardware event with code 0 marks the start of
// hardware encoding. The outcome is kept in hw_encoding_ and hw_profile_level_, which later
// collections write out.
void VideoSendStreamStatsSource::OnEncodeError(const VideoEncoderEvent& event, bool simulcast) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  VELA_LOG(INFO) << "VideoSendStreamStatsSource::OnEncodeError, " << VideoEncoderEventText(event);
  StatsEvent queued(NowMs(), kModule, "encode_error", 1);
  queued.SetAttribute("hw", event.hw);
  queued.SetAttribute("method", event.method);
  queued.SetAttribute("code", event.code);
  queued.SetAttribute("codec_name", event.codec_name);
  PushEvent(queued);
  // The order of the branches matters. Start (code 0) and stop (kHardwareStopped) must be tested
  // before the last branch, which reports any remaining hardware event as error 19003. A software
  // event that is not a fallback changes no state here.
  if (!event.hw && event.method == VideoEncoderEvent::kFallback) {
    hw_encoding_ = false;
    hw_profile_level_ = "None";
    VELA_LOG(INFO) << "VideoSendStreamStatsSource::OnEncodeModuleError, hw false";
  } else if (event.hw && event.code == 0) {
    hw_encoding_ = true;
    hw_profile_level_ = event.hw_profile;
    VELA_LOG(INFO) << "VideoSendStreamStatsSource::OnEncodeError, hw start, hw profile: " << event.hw_profile;
  } else if (event.hw && event.code == VideoEncoderEvent::kHardwareStopped) {
    hw_encoding_ = false;
    hw_profile_level_ = "None";
    VELA_LOG(INFO) << "VideoSendStreamStatsSource::OnEncodeError, hw stop";
    ReportEvent(StatsItem(kModule, 2, 19017, "HW fallback SW", ""));
  } else if (event.hw) {
    VELA_LOG(INFO) << "VideoSendStreamStatsSource::OnEncodeError, report to MvxEvent";
    Json::Value extra;
    extra["code"] = event.code;
    ReportEvent(StatsItem(kModule, 3, 19003, "HW encode error", StatsCompactJson(extra)));
  }
  // Reported at most once per source, with the first event that arrives while the switch is on.
  // The flag is set only then, so turning the switch on later still gives one report.
  if (config_->GetVideoSimExpConfig().report_simulcast_encoder_stats && !simulcast_encode_reported_) {
    VELA_LOG(INFO) << "VideoSendStreamStatsSource::OnEncodeError, report simulcast encoder " << simulcast;
    simulcast_encode_reported_ = true;
    simulcast_encode_ = simulcast;
    Json::Value extra;
    extra["simulcast"] = simulcast ? 1 : 0;
    ReportEvent(StatsItem(kModule, 1, 19014, "simulcast encode", StatsCompactJson(extra)));
  }
}

void VideoSendStreamStatsSource::OnEncodeError2(int32_t error_code, int32_t minor_code) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const std::pair<int32_t, int32_t> pair(error_code, minor_code);
  // Each pair is reported once in the life of the source, as the list is not cleared at
  // collection. Order within the pair counts: (1, 2), (1, 2), (2, 1) gives two events.
  if (std::find(encode_errors2_.begin(), encode_errors2_.end(), pair) != encode_errors2_.end()) return;
  encode_errors2_.push_back(pair);
  StatsEvent event(NowMs(), kModule, "encode_error2", 1);
  event.SetAttribute("error_code2", error_code);
  event.SetAttribute("minor_error_code", minor_code);
  PushEvent(event);
  Json::Value extra;
  extra["error_code2"] = error_code;
  extra["minor_error_code"] = minor_code;
  extra["index"] = id();
  ReportEvent(StatsItem(kModule, 3, 19019, "video encode error", StatsCompactJson(extra)));
}

void VideoSendStreamStatsSource::OnReceivedKeyFrameRequest(uint32_t index) {
  StatsEvent event(NowMs(), kModule, "recv_key_frame_request", 2);
  event.SetAttribute("index", std::to_string(index));
  PushEvent(event);
}

void VideoSendStreamStatsSource::OnScreenCastModeChange(bool screen, bool flowed, bool weak_flowed) {
  // These flags are atomics and are set without the lock. The screen flag decides whether a
  // collection writes "flowed_screen" at all, and it also selects the extra screen reports in
  // OnEncodedFrame.
  screen_.store(screen);
  flowed_screen_.store(flowed);
  weak_flowed_screen_.store(weak_flowed);
}

void VideoSendStreamStatsSource::OnStreamRequest(const std::vector<VideoStreamRequest>& requests) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A repeated request queues no event. The comparison runs only when both lists have entries and
  // the same length, so an empty request is queued even if the previous one was empty too.
  if (!stream_requests_.empty() && !requests.empty() && requests.size() == stream_requests_.size() &&
      std::equal(requests.begin(), requests.end(), stream_requests_.begin(), SameRequest)) {
    return;
  }
  stream_requests_ = requests;
  Json::Value list;
  for (const VideoStreamRequest& r : requests) {
    Json::Value entry;
    // An absent profile reads as the first index, without the unknown
    // profile's error line.
    entry["profile"] = simulcast_profile::VideoProfileToString(
        r.profile ? simulcast_profile::VideoProfileToIndex(*r.profile) : 0);
    entry["bitrate"] = r.bitrate;
    entry["frame_rate"] = r.frame_rate;
    entry["active"] = r.active;
    list.append(entry);
  }
  StatsEvent event(NowMs(), kModule, "stream_request", 2);
  event.SetAttribute("recv_bitrate_request", ListText(list));
  PushEvent(event);
}

void VideoSendStreamStatsSource::OnSendSideDelay(int avg_ms, int max_ms) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  avg_send_delay_ms_.Add(avg_ms);
  max_send_delay_ms_.Add(max_ms);
  // Keeps the first maximum that is not 0, since 0 means unset. The "first_packet" event carries
  // it, so a delay reported after the first packet comes too late for that event.
  if (first_max_send_delay_ms_ == 0) first_max_send_delay_ms_ = max_ms;
}

void VideoSendStreamStatsSource::OnFrameCounts(uint32_t key_frames, uint32_t delta_frames) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // An encoder restart counts from zero again.
  if (key_frames < last_key_frames_) last_key_frames_ = 0;
  if (delta_frames < last_delta_frames_) last_delta_frames_ = 0;
  key_frames_total_ += key_frames - last_key_frames_;
  delta_frames_total_ += delta_frames - last_delta_frames_;
  last_key_frames_ = key_frames;
  last_delta_frames_ = delta_frames;
}

void VideoSendStreamStatsSource::OnTl0Index(uint32_t ssrc, uint16_t /*picture_id*/, uint64_t tl0_index) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Only the latest index per SSRC is kept. The map is emptied at each collection, so an SSRC
  // without an update in the period is not listed.
  tl0_indexes_[ssrc] = tl0_index;
}

void VideoSendStreamStatsSource::OnDataCountersUpdated(const webrtc::StreamDataCounters& counters, uint32_t ssrc) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The counters are totals since the stream began, so they replace the stored value and are not
  // added to it. CollectStats turns them into period figures.
  transmitted_bytes_[ssrc] = counters.transmitted.TotalBytes();
  retransmitted_bytes_[ssrc] = counters.retransmitted.TotalBytes();
  fec_bytes_[ssrc] = counters.fec.TotalBytes();
  transmitted_packets_[ssrc] = counters.transmitted.packets;
  if (first_packet_time_ms_ == 0) {
    // Prefers the time the counters carry, since this call may come later than the packet itself.
    // The clock is used only when they have none.
    first_packet_time_ms_ = counters.first_packet_time_ms > 0 ? counters.first_packet_time_ms : NowMs();
    StatsEvent event(first_packet_time_ms_, kModule, "first_packet", 2);
    event.SetAttribute("send_delay_ms", first_max_send_delay_ms_);
    PushEvent(event);
  }
}

void VideoSendStreamStatsSource::CollectStats(StatsEventList* out) {
  // One reading of the switches serves the whole collection. The detail lists are written and
  // cleared under the same value, so a switch flipped meanwhile can't clear lists that were not
  // written.
  const Switches s = ReadSwitches();
  CacheSwitches();
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  // Measured from the end of the previous period, not taken as a fixed length. The rates below
  // divide by it, so each of them has a guard for a duration of 0.
  const int32_t duration_ms = static_cast<int32_t>(now - report_time_ms_);
  const int32_t vpm_average = statistics()->TakeProcessingTime();
  const std::string vpm_modules = statistics()->TakeStageProcessingTimes();
  const int32_t encode_average = static_cast<int32_t>(encode_time_ms_.AverageOr(-1));
  const int32_t usage_average = static_cast<int32_t>(encode_usage_percent_.AverageOr(-1));
  const int32_t send_delay_average = static_cast<int32_t>(avg_send_delay_ms_.AverageOr(-1));
  const int32_t send_delay_max = static_cast<int32_t>(max_send_delay_ms_.MaxOr(-1));
  const uint64_t sent = Sum(transmitted_bytes_), sent_before = Sum(last_transmitted_bytes_);
  // Counters that restarted (an SSRC gone or reset) give no byte figure.
  const uint64_t bytes = sent >= sent_before ? sent - sent_before : 0;
  const uint64_t nack_bytes = Sum(retransmitted_bytes_) - Sum(last_retransmitted_bytes_);
  const uint64_t fec_bytes = Sum(fec_bytes_) - Sum(last_fec_bytes_);
  const uint64_t packets = Sum(transmitted_packets_) - Sum(last_transmitted_packets_);
  const bool screen = screen_.load();

  Json::Value report;
  report["duration"] = duration_ms;
  report["packets"] = Json::UInt64(packets);
  report["bytes"] = Json::UInt64(bytes);
  report["capture_out_frames"] = dropped_[0] + captured_frames_;
  report["capture_frames"] = captured_frames_;
  // Frames lost before the encoder are taken off: of 30 captured, with 2 dropped by the queue, 1
  // while paused and 3 by the rate limiter, 24 went in. Drops by the encoder itself, slot 2, are
  // not subtracted because those frames did reach it.
  report["encoder_in_frames"] = captured_frames_ - dropped_[1] - dropped_[4] - dropped_[3];
  // The report has room for the first stream only. The "stats" event below carries the counts of
  // each stream.
  report["encoded_frames"] = encoded_frames_.empty() ? 0u : encoded_frames_[0];
  report["frames_dropped_by_encoder"] = dropped_[2];
  report["nack_bytes"] = Json::UInt64(nack_bytes);
  report["avg_encoded_time"] = encode_average;
  report["index"] = id();
  report["screen_on"] = screen;
  report["avg_vpm_time"] = vpm_average;
  report["avg_send_delay"] = send_delay_average;
  report["max_send_delay"] = send_delay_max;
  ReportEvent(StatsItem(kModule, 1, 19002, "video_send_stream_stats", StatsCompactJson(report)));

  StatsEvent event(now, kModule, "stats", 2);
  // Adding 0.5 before the cast rounds to the nearest whole rate: 31 frames in 2000 ms are 15.5 per
  // second and read 16.
  event.SetAttribute("encoded_framerate_sim", PerStreamText(encoded_frames_, [&](uint32_t frames) {
                       return duration_ms > 0 ? static_cast<int>(frames * 1000.0 / duration_ms + 0.5) : 0;
                     }));
  // Bytes over milliseconds become bits per second: 250000 bytes in 2000 ms give 1000000.
  const float bitrate = duration_ms >= 1 ? static_cast<float>(bytes) * 8.0f * 1000.0f / duration_ms : 0.0f;
  event.SetAttribute("bitrate", static_cast<double>(bitrate));
  event.SetAttribute("enc_average_elapsed_ms", encode_average);
  event.SetAttribute("enc_usage_percent", usage_average);
  event.SetAttribute("capture_frames", captured_frames_);
  event.SetAttribute("vpm_average_elapsed_ms", vpm_average);
  event.SetAttribute("vpm_module_avg_elapsed_ms", vpm_modules);
  event.SetAttribute("enc_frames_sim", PerStreamText(encoded_frames_, [](uint32_t v) { return Json::UInt(v); }));
  event.SetAttribute("enc_key_frames_sim", PerStreamText(key_frames_, [](uint32_t v) { return Json::UInt(v); }));
  // Builds a nested list such as [{"0": [{"T0": 8}, {"T1": 7}]}]. Layers and streams without
  // frames are skipped, and when nothing is left the attribute is omitted instead of reading
  // "null".
  Json::Value temporal;
  for (const auto& [index, layers] : temporal_frames_) {
    Json::Value counts;
    for (size_t t = 0; t < layers.size(); ++t) {
      if (layers[t] == 0) continue;
      Json::Value layer;
      layer["T" + std::to_string(t)] = Json::UInt(layers[t]);
      counts.append(layer);
    }
    if (counts.isNull()) continue;
    Json::Value entry;
    entry[std::to_string(index)] = counts;
    temporal.append(entry);
  }
  if (!temporal.isNull()) event.SetAttribute("enc_temporal_frames_sim", ListText(temporal));
  event.SetAttribute("enc_bitrates_sim", PerStreamText(encoded_bytes_, [&](uint32_t b) {
                       return duration_ms > 0 ? b * 8.0 * 1000.0 / duration_ms : 0.0;
                     }));
  Json::Value resolutions;
  for (const auto& [text, count] : resolution_counts_) {
    Json::Value entry;
    entry["resolution"] = text;
    entry["index"] = count.index;
    entry["count"] = count.count;
    resolutions.append(entry);
  }
  event.SetAttribute("resolution_sim", ListText(resolutions));
  event.SetAttribute("cap_resolution", std::to_string(capture_width_) + "*" + std::to_string(capture_height_));
  event.SetAttribute("bytes", bytes);
  event.SetAttribute("nack_bytes", nack_bytes);
  event.SetAttribute("fec_bytes", fec_bytes);
  event.SetAttribute("packets", packets);
  event.SetAttribute("duration_ms", duration_ms);
  event.SetAttribute("avg_send_delay", send_delay_average);
  event.SetAttribute("max_send_delay", send_delay_max);
  event.SetAttribute("drop_by_capturer", dropped_[0]);
  event.SetAttribute("drop_by_encoderqueue", dropped_[1]);
  event.SetAttribute("drop_by_encoder", dropped_[2]);
  event.SetAttribute("drop_by_ratelimiter", dropped_[3]);
  event.SetAttribute("drop_by_encoderpaused", dropped_[4]);
  // For a screen stream the limiter counts are neither written nor taken from the registry.
  if (!screen) {
    event.SetAttribute("drop_by_capture_limiter", static_cast<int32_t>(statistics()->TakeDroppedFrames(0)));
    event.SetAttribute("drop_by_video_process_limiter", static_cast<int32_t>(statistics()->TakeDroppedFrames(1)));
  }
  event.SetAttribute("adapt_by_cpu", static_cast<uint32_t>(cpu_adapt_changes_delta_));
  event.SetAttribute("adapt_by_quality", static_cast<uint32_t>(quality_adapt_changes_delta_));
  event.SetAttribute("cpu_resolution_decrement", static_cast<uint32_t>(cpu_resolution_reductions_));
  event.SetAttribute("cpu_framerate_decrement", static_cast<uint32_t>(cpu_framerate_reductions_));
  event.SetAttribute("quality_resolution_decrement", static_cast<uint32_t>(quality_resolution_reductions_));
  event.SetAttribute("quality_framerate_decrement", static_cast<uint32_t>(quality_framerate_reductions_));
  event.SetAttribute("network_send_frames", static_cast<int32_t>(key_frames_total_ + delta_frames_total_));
  event.SetAttribute("network_send_key_frames", static_cast<int32_t>(key_frames_total_));
  if (!tl0_indexes_.empty()) {
    Json::Value tl0;
    for (const auto& [ssrc, index] : tl0_indexes_) tl0[std::to_string(ssrc)] = std::to_string(index);
    event.SetAttribute("tl0_idx", CompactJson(tl0), CompactJson(tl0));
    // Replaces the text that SetAttribute has just stored with the JSON object itself, so it must
    // come after that call.
    event.attributes["attr_tl0_idx"] = tl0;
  }
  if (s.projection) {
    event.SetAttribute("captured_frames_details", IntListText(captured_frames_details_));
    event.SetAttribute("encoded_frames_details", IntListText(encoded_frames_details_));
    event.SetAttribute("droped_frames_details", IntListText(dropped_frames_details_));
    event.SetAttribute("capture_delay_details", IntListText(capture_delay_details_));
    event.SetAttribute("encode_delay_details", IntListText(encode_delay_details_));
    event.SetAttribute("encode_qp_details", IntListText(encode_qp_details_));
  }
  // Waits until OnEncoderReconfigured has supplied both values, then writes them in one "stats"
  // event only.
  if (!simulcast_reported_ && number_of_streams_configured_.has_value() && simulcast_.has_value()) {
    event.SetAttribute("simulcast_streams", static_cast<uint32_t>(*number_of_streams_configured_));
    event.SetAttribute("simulcast_control", *simulcast_ ? 1 : 0);
    simulcast_reported_ = true;
  }
  if (screen) event.SetAttribute("flowed_screen", flowed_screen_.load());
  event.SetAttribute("hw_encoding", hw_encoding_);
  event.SetAttribute("hw_profile_level", hw_profile_level_);
  event.SetAttribute("codec", codec_);
  event.SetAttribute("codec_name", codec_name_);
  event.SetAttribute("encode_qp_sim", PerStreamText(qp_samples_, [](const std::vector<int32_t>& qp) {
                       return AverageQp(qp);
                     }));
  // Must run before the resets below, since it reads the period's samples and counters itself.
  if (s.screen_log) ScreencastLogLine(duration_ms, bytes, nack_bytes, fec_bytes, packets);
  // The "stats" event goes out ahead of the events queued during the period. It is moved away here
  // and must not be used afterwards.
  if (out) out->Push(std::move(event));
  DrainEvents(out);

  encode_time_ms_.Reset();
  encode_usage_percent_.Reset();
  capture_delay_ms_.Reset();
  capture_interval_ms_.Reset();
  encode_interval_ms_.Reset();
  avg_send_delay_ms_.Reset();
  max_send_delay_ms_.Reset();
  // The running totals stay and become the base for the next difference. Clearing them instead
  // would make the next period wrong, because the hooks deliver totals and not increments.
  last_transmitted_bytes_ = transmitted_bytes_;
  last_retransmitted_bytes_ = retransmitted_bytes_;
  last_fec_bytes_ = fec_bytes_;
  last_transmitted_packets_ = transmitted_packets_;
  captured_frames_ = 0;
  key_frames_total_ = 0;
  delta_frames_total_ = 0;
  // Filled with zeros and not cleared, because OnEncodedFrame checks the index against the size of
  // encoded_frames_ and then uses it on the other vectors. Empty vectors would make it drop the
  // images that follow.
  std::fill(encoded_frames_.begin(), encoded_frames_.end(), 0);
  std::fill(key_frames_.begin(), key_frames_.end(), 0);
  std::fill(encoded_bytes_.begin(), encoded_bytes_.end(), 0);
  for (auto& [index, layers] : temporal_frames_) std::fill(layers.begin(), layers.end(), 0);
  std::fill(std::begin(dropped_), std::end(dropped_), 0);
  // The sizes last seen, last_width_ and last_height_, are deliberately not part of the reset.
  // Otherwise an unchanged stream would queue a "resolution_change" event in each period.
  resolution_counts_.clear();
  tl0_indexes_.clear();
  for (auto& qp : qp_samples_) qp.clear();
  cpu_adapt_changes_delta_ = 0;
  quality_adapt_changes_delta_ = 0;
  cpu_resolution_reductions_ = 0;
  cpu_framerate_reductions_ = 0;
  quality_resolution_reductions_ = 0;
  quality_framerate_reductions_ = 0;
  if (s.projection) {
    capture_delay_details_.clear();
    encode_delay_details_.clear();
    captured_frames_details_.clear();
    encoded_frames_details_.clear();
    dropped_frames_details_.clear();
    encode_qp_details_.clear();
  }
  // Uses the time read at the start of the method, so the next period begins exactly where this
  // one ended and the time spent collecting is not lost.
  report_time_ms_ = now;
}

// Called from CollectStats with the lock held and the period's values still in place. Averages and
// maxima without samples print -1.
void VideoSendStreamStatsSource::ScreencastLogLine(int32_t duration_ms, uint64_t bytes, uint64_t nack_bytes,
                                                   uint64_t fec_bytes, uint64_t packets) {
  const int64_t now = NowMs();
  // Divides by milliseconds, so bits come out directly as kbps: 250000 * 8 / 2000 = 1000. Frame
  // counts are multiplied by 1000 first to give frames per second.
  auto rate = [&](double value) { return duration_ms > 0 ? static_cast<int64_t>(value / duration_ms) : 0; };
  const std::vector<int32_t> no_qp;
  const std::vector<int32_t>& qp = qp_samples_.empty() ? no_qp : qp_samples_[0];
  const int32_t max_qp = qp.empty() ? -1 : *std::max_element(qp.begin(), qp.end());
  VELA_LOG(INFO) << " p2p_screencast_info " << module() << " hard:" << hw_encoding_
                 << " send_br:" << rate(bytes * 8.0) << "kbps"
                 << " enc_br:" << rate((encoded_bytes_.empty() ? 0 : encoded_bytes_[0]) * 8.0) << "kbps"
                 << " enc_res:" << (resolution_counts_.empty() ? std::string() : resolution_counts_.begin()->first)
                 << " cap_fps:" << rate(captured_frames_ * 1000.0) << " [" << capture_rate_.Text(now) << "]"
                 << " enc_fps:" << rate((encoded_frames_.empty() ? 0 : encoded_frames_[0]) * 1000.0) << " ["
                 << encode_rate_.Text(now) << "]"
                 << " drop_fps: [" << drop_rate_.Text(now) << "]"
                 << " key_frames:" << (key_frames_.empty() ? 0 : key_frames_[0]) << " avg_qp:" << AverageQp(qp)
                 << " max_qp:" << max_qp << " avg_cap_delay:" << capture_delay_ms_.AverageOr(-1)
                 << " max_cap_delay:" << capture_delay_ms_.MaxOr(-1) << " avg_enc_delay:" << encode_time_ms_.AverageOr(-1)
                 << " max_enc_delay:" << encode_time_ms_.MaxOr(-1)
                 << " avg_enc_usage:" << encode_usage_percent_.AverageOr(-1)
                 << " avg_cap_val:" << capture_interval_ms_.AverageOr(-1)
                 << " max_cap_val:" << capture_interval_ms_.MaxOr(-1)
                 << " avg_enc_val:" << encode_interval_ms_.AverageOr(-1)
                 << " max_enc_val:" << encode_interval_ms_.MaxOr(-1) << " send_bytes:" << bytes
                 << " send_pkts:" << packets << " resend_bytes:" << nack_bytes << " fec_bytes:" << fec_bytes
                 << " duration:" << duration_ms;
}

void VideoSendStreamStatsSource::QueryAttr(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  const int64_t elapsed = now - set_value_time_ms_;
  const uint64_t sent = Sum(transmitted_bytes_);
  const uint64_t nack = Sum(retransmitted_bytes_);
  if (attr) {
    // Over 100 ms or less a rate would jump about too much to be useful, and the test also rules
    // out a division by zero. In that case 0 is written. 25000 bytes in 200 ms give 25000 * 8000 /
    // 200 = 1000000 bps.
    const bool due = elapsed > 100;
    attr->value["video_send_bps"] = Json::UInt64(due ? (sent - last_sent_bytes_total_) * 8000 / elapsed : 0);
    attr->value["video_nack_bps"] = Json::UInt64(due ? (nack - last_nack_bytes_total_) * 8000 / elapsed : 0);
  }
  // The marks move on each call, even when 0 was written or attr is null. The next rate therefore
  // covers only the time since this call.
  last_sent_bytes_total_ = sent;
  last_nack_bytes_total_ = nack;
  set_value_time_ms_ = now;
}

void VideoSendStreamStatsSource::QueryInfo(StatsAttr* attr) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  const int64_t elapsed = now - query_time_ms_;
  auto per_second = [&](uint64_t count) -> Json::Int64 {
    // Multiplies before dividing so that whole-number division keeps its precision: 60 frames in
    // 2000 ms give 30. An elapsed time of 0 gives 0.
    return elapsed > 0 ? static_cast<Json::Int64>(count * 1000 / elapsed) : 0;
  };
  // Made an array from the start, so a source with no streams answers with an empty list and not
  // null.
  Json::Value streams(Json::arrayValue);
  for (size_t i = 0; i < encoded_frames_.size(); ++i) {
    Json::Value s;
    s["d"] = Json::Int64(elapsed);
    // Capture and drop counts belong to the source as a whole, so each stream's entry repeats the
    // same two rates.
    s["c_f"] = per_second(record_captured_frames_ - record_captured_frames_mark_);
    s["d_f"] = per_second(record_dropped_frames_ - record_dropped_frames_mark_);
    s["type"] = "upload";
    // Widened to 64 bits before the multiplication, so that the bit count can't overflow 32 bits.
    s["b_r"] = per_second(uint64_t{record_bytes_[i]} * 8);
    s["p"] = std::to_string(record_pixels_[i]);
    s["r"] = record_resolutions_[i];
    s["fps"] = per_second(record_frames_[i]);
    s["hw"] = hw_encoding_ ? 1 : 0;
    s["i"] = static_cast<int>(i);
    streams.append(s);
  }
  if (attr) attr->value["streams"] = streams;
  record_captured_frames_mark_ = record_captured_frames_;
  record_dropped_frames_mark_ = record_dropped_frames_;
  query_time_ms_ = now;
  std::fill(record_frames_.begin(), record_frames_.end(), 0);
  std::fill(record_bytes_.begin(), record_bytes_.end(), 0);
  // A stream that encodes nothing until the next query then reports an empty resolution instead of
  // an old one.
  std::fill(record_resolutions_.begin(), record_resolutions_.end(), std::string());
}

// Reads the switch itself and not the cached copy, so the answer follows the configuration without
// waiting for a collection.
int64_t VideoSendStreamStatsSource::GetTickInterval() { return ReadSwitches().projection ? 1 : 0; }

void VideoSendStreamStatsSource::OnTick() {
  if (!ReadSwitches().projection) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Is -1 for a tick in which the first stream encoded no frame.
  const int32_t avg_qp = AverageQp(per_second_qp_);
  // Each of the six lists gets one entry per tick, also when nothing happened, so the same
  // position in each list describes the same tick. Skipping an empty tick in one list would shift
  // it against the others.
  encode_qp_details_.push_back(avg_qp);
  capture_delay_details_.push_back(capture_max_delay_per_second_);
  encode_delay_details_.push_back(encode_max_delay_per_second_);
  captured_frames_details_.push_back(captured_frames_per_second_);
  encoded_frames_details_.push_back(encoded_frames_per_second_);
  dropped_frames_details_.push_back(droped_frames_per_second_);
  VELA_LOG(INFO) << "VideoSendStreamStatsSource::OnTick " << id()
                 << "  captured_frames_per_second_:" << captured_frames_per_second_
                 << "  droped_frames_per_second_:" << droped_frames_per_second_
                 << "  encoded_frames_per_second_:" << encoded_frames_per_second_ << "  avg_qp:" << avg_qp
                 << "  capture_max_delay_per_second_:" << capture_max_delay_per_second_
                 << "  encode_max_delay_per_second_:" << encode_max_delay_per_second_;
  // Starts the next slice from zero. Delays peaking at 80 ms in one tick, followed by a tick with
  // untimed frames only, are listed as 80 and 0.
  capture_max_delay_per_second_ = 0;
  encode_max_delay_per_second_ = 0;
  captured_frames_per_second_ = 0;
  encoded_frames_per_second_ = 0;
  droped_frames_per_second_ = 0;
  per_second_qp_.clear();
}

}  // namespace vela::media

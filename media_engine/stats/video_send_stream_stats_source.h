// VideoSendStreamStatsSource: what one video send stream captures, encodes
// and sends, as module "video_send_stream" under the stream's first media
// SSRC in decimal. The stream's send statistics proxy feeds it (patched
// send_statistics_proxy.cc, through VideoSendStatsRouter): captured, dropped
// and encoded frames, encode times, RTP data counters, send-side delays,
// frame counts, adaptation, encoder reconfiguration, the receiver's key-frame
// and stream requests and the screen-cast mode. Each collection turns the
// period into one "stats" event and one 19002 "video_send_stream_stats" item;
// QueryAttr writes the shared record's send rates ("video_send_bps",
// "video_nack_bps"), QueryInfo the per-stream summary ("streams", "upload").
// With "isP2pProjection" the source ticks once a second and keeps per-second
// detail lists; with "enableP2pScreenLog" each collection logs one screencast
// line.
// Items: 19020 first frame, 19025 resolution change of a screen stream's
// first layer.
//
// Threads: hooks on the engine's capture, encoder, pacer and network
// threads; the registry's calls on the collectors' thread. The base's
// recursive lock guards every figure (items go to the registry with it held)
// except the screen-cast flags, which OnScreenCastModeChange writes without
// it, and the key-frame request, which only queues an event.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_source.h"

namespace webrtc {
class EncodedImage;
struct CodecSpecificInfo;
struct StreamDataCounters;
}  // namespace webrtc

namespace vela::media {

class MvxConfig;

// One stream of a receiver's bitrate request, as the send stream accepted it.
struct VideoStreamRequest {
  int32_t frame_rate = 0;
  int32_t bitrate = 0;
  bool active = true;
  // The requested profile (VideoProfileToString names it; absent reads 0).
  std::optional<int32_t> profile;
  std::optional<uint16_t> value;
};

// An encoder's life-cycle step or failure, as the encode error callback
// describes it.
struct VideoEncoderEvent {
  // 1 encode, 2 set_channel_parameters, 3 set_rate_alloction, 4 init,
  // 5 encode_success, 100 fallback; 0 none.
  static constexpr int32_t kInit = 4;
  static constexpr int32_t kEncodeSuccess = 5;
  static constexpr int32_t kFallback = 100;
  // Result codes: the hardware encoder stopped (software takes over), and
  // the encoder was created.
  static constexpr int32_t kHardwareStopped = -13;
  static constexpr int32_t kCreated = -18;

  bool hw = false;
  std::string hw_profile;
  int32_t method = 0;
  int32_t code = 0;
  // 1 VP8, 2 VP9, 3 H264, 4 H265, 5 AV1, 6 I420, 0 generic.
  int32_t codec = 0;
  std::string codec_name;
};

// "EncoderErrorItem {method:init, hw:0, code:0, codec:3, codecName:OpenH264}"
// (method names "encode", "set_channel_parameters", "set_rate_alloction",
// "init", "encode_success", "fallback", "" for 0, else "unknown").
std::string VideoEncoderEventText(const VideoEncoderEvent& event);

// Sum, count and largest of int samples; the average has at least one sample.
class SendSampleCounter {
 public:
  void Add(int64_t sample);
  // -1 without samples.
  int64_t AverageOr(int64_t none) const { return count_ == 0 ? none : sum_ / count_; }
  int64_t MaxOr(int64_t none) const { return count_ == 0 ? none : max_; }
  int64_t count() const { return count_; }
  void Reset() { *this = SendSampleCounter(); }

 private:
  int64_t sum_ = 0;
  int64_t count_ = 0;
  int64_t max_ = 0;
};

// Events of the last second, by time: the screencast log line's rates.
class SendRateWindow {
 public:
  static constexpr int64_t kWindowMs = 1000;
  void Add(int64_t count, int64_t now_ms);
  // The entries' counts joined by "-" (older entries dropped first).
  std::string Text(int64_t now_ms);

 private:
  std::deque<std::pair<int64_t, int64_t>> entries_;  // (time, count)
};

class VideoSendStreamStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "video_send_stream";
  // Streams (simulcast layers) a source counts at most.
  static constexpr int kMaxSendStreams = 4;
  using Clock = std::function<int64_t()>;

  // `number_of_streams` (the media SSRCs; at most kMaxSendStreams, checked)
  // fixes the per-stream counters. `config` (null: the process's) is read at
  // each use.
  // `clock` (ms) defaults to the statistics clock.
  VideoSendStreamStatsSource(WebrtcStatistics* statistics, int number_of_streams, std::shared_ptr<MvxConfig> config,
                             Clock clock = {});
  ~VideoSendStreamStatsSource() override;

  // ---- Hooks -----------------------------------------------------------
  void OnEncodedFrameTimeMeasured(int encode_time_ms, int usage_percent);
  // A frame that reaches the encoder: capture and arrival time (arrival 0:
  // unknown, an application-fed frame, which counts only its size) and size.
  void OnCapturedFrame(int64_t capture_time_ms, int64_t arrival_time_ms, int width, int height);
  void OnIncomingFrame();
  // `info` may be null.
  void OnEncodedFrame(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info);
  // 0 source, 1 encoder queue, 2 encoder, 3 rate limiter, 4 encoder paused.
  void OnFrameDropped(int reason);
  void OnEncoderReconfigured(int number_of_streams);
  void OnAdaptationStats(int cpu_changes, int cpu_resolution, int cpu_framerate, int quality_changes,
                         int quality_resolution, int quality_framerate);
  // Method 4 (init) only: the encoder's codec and name.
  void OnEncoderInit(int method, int codec, const std::string& codec_name, uint32_t init_elapsed_ms);
  // The encoder's creation, start, fallback as a 19022/19023/19024/19017
  // "video_encoder_event" report; only with "isP2pProjection" and one of
  // "enable_projection_2k_resolution", "enable_more_details_media_collector".
  // Takes no lock.
  void OnEncoderEvent(const VideoEncoderEvent& event);
  // Queues "encode_error", follows the hardware encoder's start, stop and
  // fallback (19017 "HW fallback SW", 19003 "HW encode error") and, once per
  // source while "reportEncStats" holds, reports `simulcast` (19014).
  void OnEncodeError(const VideoEncoderEvent& event, bool simulcast);
  // Each distinct (error, minor) pair once: "encode_error2" and 19019.
  void OnEncodeError2(int32_t error_code, int32_t minor_code);
  void OnReceivedKeyFrameRequest(uint32_t index);
  void OnScreenCastModeChange(bool screen, bool flowed, bool weak_flowed);
  void OnStreamRequest(const std::vector<VideoStreamRequest>& requests);
  void OnSendSideDelay(int avg_ms, int max_ms);
  void OnFrameCounts(uint32_t key_frames, uint32_t delta_frames);
  void OnTl0Index(uint32_t ssrc, uint16_t picture_id, uint64_t tl0_index);
  void OnDataCountersUpdated(const webrtc::StreamDataCounters& counters, uint32_t ssrc);

  // ---- Registry --------------------------------------------------------
  void CollectStats(StatsEventList* out) override;
  // "video_send_bps" and "video_nack_bps" since the previous call (0 within
  // 100 ms of it).
  void QueryAttr(StatsAttr* attr) override;
  // "streams": one "upload" summary per stream since the previous call.
  void QueryInfo(StatsAttr* attr) override;
  int64_t GetTickInterval() override;
  void OnTick() override;

  int number_of_streams() const { return static_cast<int>(encoded_frames_.size()); }

 protected:
  int64_t NowMs() const override { return clock_(); }

 private:
  struct Switches {
    bool projection = false;
    bool screen_log = false;
    bool more_details = false;
  };
  Switches ReadSwitches() const;
  // The hooks' copy, read from the configuration at construction and at each
  // collection: reading the configuration takes its lock, which costs more
  // than counting a frame, so a change reaches the hooks with the next
  // period.
  Switches CachedSwitches() const;
  void CacheSwitches();
  std::atomic<uint8_t> switches_{0};
  void ScreencastLogLine(int32_t duration_ms, uint64_t bytes, uint64_t nack_bytes, uint64_t fec_bytes,
                         uint64_t packets);

  const Clock clock_;
  const std::shared_ptr<MvxConfig> config_;
  // The previous QueryAttr.
  int64_t set_value_time_ms_;

  SendSampleCounter encode_time_ms_, encode_usage_percent_;
  uint32_t captured_frames_ = 0;
  int64_t last_capture_arrival_ms_ = 0;
  SendRateWindow capture_rate_;
  SendSampleCounter capture_interval_ms_, capture_delay_ms_;
  std::vector<uint32_t> encoded_frames_, key_frames_, encoded_bytes_;
  struct ResolutionCount {
    uint32_t index = 0;
    uint32_t count = 0;
  };
  std::map<std::string, ResolutionCount> resolution_counts_;
  std::map<uint8_t, std::vector<uint32_t>> temporal_frames_;
  int64_t last_encode_finish_ms_ = 0;
  SendRateWindow encode_rate_, drop_rate_;
  SendSampleCounter encode_interval_ms_;
  using SsrcCounters = std::map<uint32_t, uint64_t>;
  SsrcCounters transmitted_bytes_, retransmitted_bytes_, fec_bytes_, transmitted_packets_;
  SsrcCounters last_transmitted_bytes_, last_retransmitted_bytes_, last_fec_bytes_, last_transmitted_packets_;
  int64_t first_packet_time_ms_ = 0;
  int64_t first_capture_time_ms_ = 0;
  int64_t first_frame_time_ms_ = 0;
  std::vector<int32_t> last_width_, last_height_;
  // The resolution text of the previous size.
  std::vector<std::string> last_resolution_;
  uint32_t dropped_[5] = {};
  SendSampleCounter avg_send_delay_ms_, max_send_delay_ms_;
  std::map<uint32_t, uint64_t> tl0_indexes_;
  std::vector<VideoStreamRequest> stream_requests_;
  bool hw_encoding_ = false;
  std::string hw_profile_level_;
  uint32_t encoder_init_elapsed_ms_ = 0;
  std::string codec_;
  std::string codec_name_;
  int32_t first_max_send_delay_ms_ = 0;
  uint64_t last_sent_bytes_total_ = 0, last_nack_bytes_total_ = 0;
  std::vector<std::vector<int32_t>> qp_samples_;
  bool simulcast_encode_reported_ = false;
  bool simulcast_encode_ = false;
  std::vector<std::pair<int32_t, int32_t>> encode_errors2_;
  int32_t cpu_adapt_changes_delta_ = 0, cpu_adapt_changes_ = 0;
  int32_t quality_adapt_changes_delta_ = 0, quality_adapt_changes_ = 0;
  int32_t cpu_resolution_reductions_ = 0, cpu_framerate_reductions_ = 0;
  int32_t quality_resolution_reductions_ = 0, quality_framerate_reductions_ = 0;
  std::optional<bool> simulcast_;
  std::optional<int32_t> number_of_streams_configured_;
  bool simulcast_reported_ = false;
  // Written without the lock (the proxy's screen-cast step), read under it.
  std::atomic<bool> screen_{false}, flowed_screen_{false}, weak_flowed_screen_{false};
  uint32_t record_captured_frames_ = 0, record_captured_frames_mark_ = 0;
  uint32_t record_dropped_frames_ = 0, record_dropped_frames_mark_ = 0;
  std::vector<uint32_t> record_frames_, record_bytes_;
  std::vector<uint64_t> record_pixels_;
  std::vector<std::string> record_resolutions_;
  std::vector<int32_t> per_second_qp_;
  int32_t capture_max_delay_per_second_ = 0, encode_max_delay_per_second_ = 0;
  int32_t captured_frames_per_second_ = 0, encoded_frames_per_second_ = 0, droped_frames_per_second_ = 0;
  std::vector<int32_t> capture_delay_details_, encode_delay_details_, captured_frames_details_,
      encoded_frames_details_, dropped_frames_details_, encode_qp_details_;
  int32_t rotation_ = -1;
  uint32_t key_frames_total_ = 0, delta_frames_total_ = 0;
  uint32_t last_key_frames_ = 0, last_delta_frames_ = 0;
  int32_t capture_width_ = 0, capture_height_ = 0;
};

}  // namespace vela::media

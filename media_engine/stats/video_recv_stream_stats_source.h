// VideoRecvStreamStatsSource: what one remote video stream delivers, as module
// "video_recv_stream" under the remote SSRC in decimal. The receive path feeds
// it through the hooks below (packets and their counters, complete,
// assembled, decoded and rendered frames, losses, key-frame and NACK
// requests, decoder events); every registry tick samples the per-second
// lists; each collection turns the period into one "stats" event and one
// 19001 "video_recv_stream_stats" item, and QueryInfo answers the stream
// summary ("download": bit rate, frame rates, resolution, hardware decoding).
// Items: 19005 first packet, 19006 first frame, 19026 render source change,
// 19009 / 19010 / 19004 hardware decoder events, 19018 decode failures (each
// distinct (error, minor) pair once).
//
// Threads: hooks on the engine's receive, decode and render threads; the
// registry's calls on the collectors' thread. The base's recursive lock
// guards every figure; items go to the registry with it held.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/stats/stats_sample_counter.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

class MvxConfig;

// A decoder event of a received stream.
struct DecoderErrorItem {
  bool hw = false;
  // 1 decode, 2 init, 0 none.
  int32_t method = 0;
  // 0 success; -13 the hardware decoder stopped (software takes over); -17
  // hardware decoding overuse; anything else an error.
  int32_t code = 0;
  // The engine's codec type (1 VP8, 2 VP9, 3 H264, 4 H265, 5 AV1, 6 I420).
  int32_t codec = 0;
  std::string codecName;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string profiles;
};

// "DecoderErrorItem {method:decode, hw:1, code:..., ...}" for log lines.
std::string DecoderErrorItemText(const DecoderErrorItem& item);
// "VP8", "VP9", "H264", "H265", "AV1", "I420", else "Generic".
const char* VideoCodecTypeName(int32_t codec);

// Cumulative counters of the stream and its retransmission and FEC streams.
struct VideoRecvDataCounters {
  int64_t first_packet_ms = 0;  // 0: unknown
  uint64_t header_bytes = 0, payload_bytes = 0, padding_bytes = 0;
  uint32_t packets = 0;
  uint64_t rtx_header_bytes = 0, rtx_payload_bytes = 0, rtx_padding_bytes = 0;
  uint64_t fec_header_bytes = 0, fec_payload_bytes = 0, fec_padding_bytes = 0;
};

class VideoRecvStreamStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "video_recv_stream";
  using Clock = std::function<int64_t()>;
  // Bounds: kept (error, minor) pairs (later pairs are neither kept nor
  // reported), NACK give-ups and source-duration entries per period, values
  // of each per-second list and abnormal render gaps between collections,
  // distinct resolutions per period. One warning at the first cap.
  static constexpr size_t kMaxDecodeFailurePairs = 64;
  static constexpr size_t kMaxNackGiveUps = 1000;
  static constexpr size_t kMaxSourceDurations = 64;
  static constexpr size_t kMaxTickValues = 1000;
  static constexpr size_t kMaxResolutions = 64;
  static constexpr int32_t kIntervalCapMs = 60000;

  // `config` empty: the process configuration. Its switches are read at each
  // use. `clock` (ms) defaults to the statistics clock.
  VideoRecvStreamStatsSource(WebrtcStatistics* statistics, std::shared_ptr<MvxConfig> config, Clock clock = {});
  ~VideoRecvStreamStatsSource() override;

  // ---- Input hooks ----------------------------------------------------------
  // The decode time of one frame (a decoder wrapper's measure).
  void OnDecodeTime(int32_t decode_ms);
  // The frame buffer's delays without a decode time (the release has no
  // processing stage: its delay is 0).
  void OnFrameBufferDelays(int32_t current_delay_ms, int32_t jitter_buffer_ms, int32_t render_delay_ms,
                           int32_t processing_delay_ms);
  // `frames` frames dropped at once.
  void OnFramesDropped(uint32_t frames);
  void OnCompleteFrame(bool is_key_frame);
  void OnDataCountersUpdated(const VideoRecvDataCounters& counters);
  // `temporal_id` null or 0xFF: none.
  void OnAssembledFrame(const uint8_t* temporal_id, bool independent, int32_t rotation);
  void SetTl0Index(int64_t index);
  void SetContinuousTl0Index(int64_t index);
  void OnSpatialLayerChange(const uint8_t* latest, const uint8_t* current);
  void OnStreamSourceChange(uint32_t latest_ssrc, uint32_t current_ssrc);
  void OnFrameDropped();
  void OnFrameSkipped();
  void OnDecodedFrame(std::optional<uint8_t> qp, int32_t width, int32_t height);
  void OnRenderedFrame(uint32_t ssrc);
  void OnFrameDelivered(int64_t time_ms);
  void OnFecRecoveredPacket();
  // `lost` may be negative: late packets take back a loss counted before.
  void OnPacketLoss(int32_t expected, int32_t lost);
  void OnKeyFrameRequested();
  void OnFrameSpan(int32_t span_ms, int32_t nacked_packets);
  void OnEndToEndDelaySample(int32_t delay_ms);
  void SetNackListSize(int64_t size);
  void OnNackMaxRetry(uint16_t sequence_number);

  // ---- Decoder events -------------------------------------------------------
  // Only init (method 2) reports are kept: the decoder's description.
  void OnDecodeTimeCost(const DecoderErrorItem& item, int32_t elapsed_ms);
  void OnDecodeError(const DecoderErrorItem& item);
  void OnDecodeFailure(int32_t error_code, int32_t minor_code);

  // ---- Registry -------------------------------------------------------------
  void CollectStats(StatsEventList* out) override;
  void QueryInfo(StatsAttr* attr) override;
  void SetStatus(const std::string& status) override;
  int64_t GetTickInterval() override { return 1; }
  void OnTick() override;

  bool hardware_decoding() const;

 private:
  int64_t NowMs() const override { return clock_(); }
  bool ArcGeneral() const;
  Json::Value TemporalFrames() const;
  void ReportItem(int32_t type, int32_t code, const std::string& event, const std::string& extra);
  template <class T>
  void AppendTickValue(std::deque<T>* list, T value);
  void WarnCap(const char* what);

  const std::shared_ptr<MvxConfig> config_;
  const Clock clock_;

  bool muted_ = false;
  bool screen_ = false;
  StatsSampleCounter decode_time_, current_delay_, jitter_buffer_delay_, render_delay_, processing_delay_;
  StatsSampleCounter super_resolution_, screen_super_resolution_, enhancement_delay_;  // never fed
  uint32_t assembled_frames_ = 0, independent_frames_ = 0, network_frames_ = 0, network_key_frames_ = 0;
  uint32_t decoded_frames_ = 0, rendered_frames_ = 0, dropped_frames_ = 0, key_frame_requests_ = 0;
  uint32_t skipped_frames_ = 0;
  std::map<uint8_t, uint32_t> temporal_frames_;
  int64_t tl0_index_ = -1, continuous_tl0_index_ = -1;
  std::map<std::string, uint32_t> resolutions_;
  uint32_t bytes_ = 0, rtx_bytes_ = 0, fec_bytes_ = 0, packets_ = 0;
  uint32_t bytes_snapshot_ = 0, rtx_snapshot_ = 0, fec_snapshot_ = 0, packets_snapshot_ = 0;
  uint32_t fec_recovered_ = 0;
  int64_t first_packet_ms_ = 0, first_frame_ms_ = 0, key_request_ms_ = 0;
  int32_t last_width_ = 0, last_height_ = 0;
  bool hardware_ = false;
  uint32_t period_expected_ = 0, period_lost_ = 0, tick_expected_ = 0, tick_lost_ = 0;
  std::deque<int32_t> fraction_lost_list_, max_interval_list_;
  int32_t stuck_ms_ = 0;
  int32_t tick_max_complete_interval_ = 0;
  uint32_t render_source_ = 0;
  int64_t last_complete_ms_ = 0;
  uint32_t complete_total_ = 0, complete_snapshot_ = 0, rendered_total_ = 0, rendered_snapshot_ = 0;
  int64_t total_bytes_ = 0, total_bytes_snapshot_ = 0;
  int64_t pixels_ = 0;
  std::string resolution_;
  int64_t abnormal_reference_ms_ = 0;
  std::deque<int32_t> abnormal_render_;
  StatsSampleCounter end_to_end_;
  std::vector<std::pair<int32_t, int32_t>> failure_pairs_;
  // The QP list as its sum and count: the report reads only their mean.
  int64_t qp_sum_ = 0;
  int64_t qp_count_ = 0;
  StatsSampleCounter frame_span_, frame_nack_, key_frame_response_;
  int32_t decoder_init_ms_ = 0;
  std::string codec_type_name_, decoder_name_, profiles_;
  int32_t rotation_ = -1;
  uint32_t decoder_width_ = 0, decoder_height_ = 0;
  std::deque<int32_t> packets_per_tick_;
  uint32_t tick_packet_snapshot_ = 0;
  std::deque<int32_t> assembled_per_tick_;
  uint32_t tick_assembled_ = 0;
  int64_t nack_list_size_ = 0;
  std::deque<int32_t> nack_list_sizes_;
  std::deque<uint16_t> nack_give_ups_;
  int32_t tick_max_render_interval_ = 0;
  int64_t last_render_ms_ = 0;
  std::deque<int32_t> max_render_interval_list_;
  std::deque<std::pair<uint32_t, uint32_t>> source_durations_;
  bool warned_cap_ = false;
};

}  // namespace vela::media

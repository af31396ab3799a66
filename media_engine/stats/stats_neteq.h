// The received-audio statistics seam: a NetEqFactory over the release's
// default that wraps every jitter buffer it makes. The wrapper passes each
// call to the real NetEq and, for the remote SSRC its packets carry, feeds
// the sources the statistics feed made for that SSRC (AudioRecvStatsRouter):
// every inserted packet reaches the "audio_recv_stream" source, every pulled
// 10 ms frame the "audio_neteq" source's voice watch and the decoded-frame
// counter, and the wrapper answers both sources' channel questions (delay
// estimate, the period's jitter-buffer figures, the call statistics).
//
// Figures the release's NetEq lacks, defined here per report period: a
// frozen episode is an interruption (concealment of at least 150 ms, the
// release's rule), stamped at its start in ns since the epoch; the longest
// run of missing sequence numbers (forward gaps below 2^15) and the loss
// rates by sequence number (Q14), the total adding the packets NetEq
// discarded; muted output samples as added zeros; buffer flushes; frames
// decoded from packets as the activity counter; the largest one-second
// acceleration and pre-emptive ratios (played-out plus removed, or played-out
// over played-out minus inserted, per second of output). Clock drift, the
// redundancy rates and deep concealment read 0.
//
// Threads: InsertPacket on the receive path, GetAudio on the playout
// thread, the sources' reads on the statistics thread (under the source's
// lock, which is taken before the wrapper's own). The router's lock is held
// only for lookups.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/neteq/neteq.h"
#include "api/neteq/neteq_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "media_engine/stats/audio_neteq_stats_source.h"
#include "media_engine/stats/audio_recv_stream_stats_source.h"
#include "media_engine/stats/receiver_sources.h"

namespace vela::media {

class AudioRecvStatsRouter {
 public:
  // The process's router, for jitter buffers and sources made without one
  // of their own; a factory's own routes are in ReceiveStatsRoutes.
  static AudioRecvStatsRouter& Instance();
  AudioRecvStatsRouter() = default;

  struct Sources {
    std::shared_ptr<AudioRecvStreamStatsSource> stream;
    std::shared_ptr<AudioNetEQStatsSource> neteq;

    // Both, made with the process configuration.
    static Sources Make(WebrtcStatistics* statistics);
    template <class F>
    void ForEach(F&& f) const {
      f(*stream);
      f(*neteq);
    }
  };
  // Routes `ssrc` to the sources (kept weakly), replacing earlier ones.
  void Add(uint32_t ssrc, const std::shared_ptr<AudioRecvStreamStatsSource>& stream,
           const std::shared_ptr<AudioNetEQStatsSource>& neteq);
  void Add(uint32_t ssrc, const Sources& sources) { Add(ssrc, sources.stream, sources.neteq); }
  // Drops the route of `ssrc` when it still leads to `stream`.
  void Remove(uint32_t ssrc, const AudioRecvStreamStatsSource* stream);
  // The live sources of `ssrc` (empty ones when none).
  Sources Find(uint32_t ssrc) const;
  // The stream's voice notifier switch (the conference client's, reached per
  // SSRC on the media worker): applied to the routed decoding quality source
  // now and to any routed later, until switched off.
  void SetVadNotifier(uint32_t ssrc, const std::string& session_id, bool enabled);
  // Changes with every Add and Remove.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  size_t RouteCount() const;

 private:
  struct Route {
    std::weak_ptr<AudioRecvStreamStatsSource> stream;
    std::weak_ptr<AudioNetEQStatsSource> neteq;
  };
  mutable std::mutex lock_;
  std::unordered_map<uint32_t, Route> routes_;
  // Switched-on notifiers by SSRC: their session ids.
  std::unordered_map<uint32_t, std::string> vad_notifiers_;
  std::atomic<uint64_t> generation_{1};
};

// The received-audio sources of one connection, per remote SSRC, routed to
// the jitter buffer that receives it.
class AudioReceiverSources : public ReceiverSources<AudioRecvStatsRouter> {
 public:
  using ReceiverSources::ReceiverSources;
};

class StatsNetEq : public webrtc::NetEq, public AudioRecvStatsChannel, public AudioNetEqStatsChannel {
 public:
  // Wall clock in ns since the epoch, for the freeze stamps.
  using WallClock = std::function<int64_t()>;
  // `playout_delay_ms` adds the device's playout delay to the delay
  // estimate (none: 0).
  StatsNetEq(std::unique_ptr<webrtc::NetEq> inner, AudioRecvStatsRouter* router,
             std::function<int32_t()> playout_delay_ms = {}, WallClock wall_clock = {});
  ~StatsNetEq() override;

  // ---- webrtc::NetEq -------------------------------------------------------
  int InsertPacket(const webrtc::RTPHeader& rtp_header, rtc::ArrayView<const uint8_t> payload) override;
  void InsertEmptyPacket(const webrtc::RTPHeader& rtp_header) override;
  int GetAudio(webrtc::AudioFrame* audio_frame, bool* muted, int* current_sample_rate_hz = nullptr,
               absl::optional<Operation> action_override = absl::nullopt) override;
  void SetCodecs(const std::map<int, webrtc::SdpAudioFormat>& codecs) override;
  bool RegisterPayloadType(int rtp_payload_type, const webrtc::SdpAudioFormat& audio_format) override;
  int RemovePayloadType(uint8_t rtp_payload_type) override;
  void RemoveAllPayloadTypes() override;
  bool SetMinimumDelay(int delay_ms) override;
  bool SetMaximumDelay(int delay_ms) override;
  bool SetBaseMinimumDelayMs(int delay_ms) override;
  int GetBaseMinimumDelayMs() const override;
  int TargetDelayMs() const override;
  int FilteredCurrentDelayMs() const override;
  int NetworkStatistics(webrtc::NetEqNetworkStatistics* stats) override;
  webrtc::NetEqNetworkStatistics CurrentNetworkStatistics() const override;
  webrtc::NetEqLifetimeStatistics GetLifetimeStatistics() const override;
  webrtc::NetEqOperationsAndState GetOperationsAndState() const override;
  void EnableVad() override;
  void DisableVad() override;
  absl::optional<uint32_t> GetPlayoutTimestamp() const override;
  int last_output_sample_rate_hz() const override;
  absl::optional<DecoderFormat> GetDecoderFormat(int payload_type) const override;
  void FlushBuffers() override;
  void EnableNack(size_t max_nack_list_size) override;
  void DisableNack() override;
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const override;
  int SyncBufferSizeMs() const override;

  // ---- The sources' channel ------------------------------------------------
  int32_t GetDelayEstimate() override;
  void GetNetworkStatistics(AudioNetworkStatistics* out) override;
  void GetDecodingStatistics(AudioDecodingStatistics* out) override;

  // The SSRC whose sources this jitter buffer feeds (0 before a packet).
  uint32_t ssrc() const { return ssrc_.load(std::memory_order_relaxed); }

 private:
  // The sources of `ssrc`, looked up again when the SSRC or the router
  // changed; attaches this wrapper as their channel. Under route_lock_,
  // which InsertPacket holds while it feeds them (before their own locks).
  const AudioRecvStatsRouter::Sources& CurrentSources(uint32_t ssrc);
  void Detach();
  void CountSequence(uint16_t seq);
  // The decoding quality source a pulled frame goes to: the playout thread's
  // copy of the cached route, renewed under route_lock_ only when the SSRC
  // or the router changed.
  AudioNetEQStatsSource* PlayoutSource();

  const std::unique_ptr<webrtc::NetEq> inner_;
  AudioRecvStatsRouter* const router_;
  const std::function<int32_t()> playout_delay_ms_;
  const WallClock wall_clock_;
  std::atomic<uint32_t> ssrc_{0};

  // The cached route, under route_lock_.
  std::mutex route_lock_;
  uint32_t route_ssrc_ = 0;
  uint64_t route_generation_ = 0;
  AudioRecvStatsRouter::Sources route_;
  // The playout thread's copy, only GetAudio's.
  uint32_t playout_ssrc_ = 0;
  uint64_t playout_generation_ = 0;
  std::shared_ptr<AudioNetEQStatsSource> playout_neteq_;

  // GetAudio's own, the playout thread's only: the running second of the
  // ratio maxima (frames, and the counters at its start), the interruptions
  // seen and whether the last frame was normal playout.
  int second_output_ = 0;
  uint64_t second_accelerate_base_ = 0;
  uint64_t second_preemptive_base_ = 0;
  uint64_t second_output_base_ = 0;
  int32_t interruptions_seen_ = 0;
  int32_t interruption_ms_seen_ = 0;
  bool previous_normal_ = false;

  // The period's own figures, under stats_lock_.
  std::mutex stats_lock_;
  std::map<int, int> clock_rates_;  // payload type -> RTP clock rate
  bool seq_started_ = false;
  uint16_t highest_seq_ = 0;
  uint32_t expected_ = 0;
  uint32_t missing_ = 0;
  uint16_t longest_gap_ = 0;
  uint64_t zero_samples_ = 0;
  int64_t decoded_frames_ = 0;
  AudioDecodingStatsCounter decoding_;
  webrtc::NetEqLifetimeStatistics last_lifetime_;       // at the previous report
  webrtc::NetEqOperationsAndState last_operations_;     // at the previous report
  std::vector<AudioNetworkStatistics::FrozenEpisode> episodes_;
  float max_accelerate_ratio_ = 0;
  float max_preemptive_ratio_ = 0;
};

class StatsNetEqFactory : public webrtc::NetEqFactory {
 public:
  // `inner` defaults to the release's DefaultNetEqFactory. Every jitter
  // buffer made adds `playout_delay_ms` (the device's playout delay; none: 0)
  // to its delay estimate, as the release's own estimate does. `owner`, when
  // given, keeps `router` alive as long as the factory (whose jitter buffers
  // go before it).
  explicit StatsNetEqFactory(std::unique_ptr<webrtc::NetEqFactory> inner = nullptr,
                             AudioRecvStatsRouter* router = &AudioRecvStatsRouter::Instance(),
                             std::function<int32_t()> playout_delay_ms = {},
                             std::shared_ptr<const void> owner = nullptr);
  ~StatsNetEqFactory() override;
  std::unique_ptr<webrtc::NetEq> CreateNetEq(const webrtc::NetEq::Config& config,
                                             const rtc::scoped_refptr<webrtc::AudioDecoderFactory>& decoder_factory,
                                             webrtc::Clock* clock) const override;

 private:
  const std::unique_ptr<webrtc::NetEqFactory> inner_;
  AudioRecvStatsRouter* const router_;
  const std::function<int32_t()> playout_delay_ms_;
  const std::shared_ptr<const void> owner_;
};

// The playout delay `adm` reports (0 when it reports none), read on each
// call. `adm` must outlive every jitter buffer that reads it: the engine
// holds its device longer than its calls' channels.
std::function<int32_t()> DevicePlayoutDelay(webrtc::AudioDeviceModule* adm);

}  // namespace vela::media

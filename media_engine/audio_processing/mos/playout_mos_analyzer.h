// PlayoutMosAnalyzer: feeds a mono copy of every mixed 10 ms playout frame
// to a MOS estimator on its own task queue, "vela_mos_queue", and turns each
// window's result into an "audio_mos" "stats" event of the source it owns
// (registered under "shared" in the registry it is given). At most 200
// frames (2 s) wait for the queue; later ones are dropped and counted, so a
// stalled estimator neither grows memory nor holds up playout.
//
// The registry may change (a conference client sets its own at join and
// clears it at leave): SetStatistics deregisters the source and makes one
// for the new registry, which starts measuring at once when the estimator
// exists; without a registry results are dropped.
//
// Threads: OnPlayoutFrame on the playout thread (never blocks: one copy and
// one post); the estimator is made, fed and heard on the queue;
// SetStatistics on any thread. Destruction stops the queue first (queued
// frames are dropped unanalysed).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "api/audio/audio_frame.h"
#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"
#include "media_engine/audio_processing/mos/vela_mos.h"
#include "media_engine/stats/peer_connection_stats_source.h"

namespace vela::media {

class WebrtcStatistics;

class PlayoutMosAnalyzer : public VelaMosObserver {
 public:
  static constexpr size_t kMaxPendingFrames = 200;
  using EstimatorMaker = std::function<std::unique_ptr<VelaMos>(std::shared_ptr<MvxConfig>, VelaMosObserver*)>;

  // `statistics` may be null (no events). `maker` defaults to VelaMos::Create.
  PlayoutMosAnalyzer(std::shared_ptr<MvxConfig> config, WebrtcStatistics* statistics,
                     webrtc::TaskQueueFactory* queues, EstimatorMaker maker = {});
  ~PlayoutMosAnalyzer() override;
  PlayoutMosAnalyzer(const PlayoutMosAnalyzer&) = delete;
  PlayoutMosAnalyzer& operator=(const PlayoutMosAnalyzer&) = delete;

  // Replaces the registry the events go to (null: none). The source of the
  // previous one is deregistered first; a registry that goes without being
  // replaced only stops getting events.
  void SetStatistics(const std::shared_ptr<WebrtcStatistics>& statistics);

  // Playout thread: copies `frame`, stereo downmixed ((l + r) >> 1).
  void OnPlayoutFrame(const webrtc::AudioFrame& frame);

  // The queue: the estimator's result to the statistics source.
  void OnMosResult(VelaMosResult result) override;

  AudioMosStatsSource* stats_source() const;
  // Frames not analysed because 200 were waiting.
  uint64_t dropped_frames() const { return dropped_.load(); }
  size_t pending_frames() const { return pending_.load(); }

 private:
  struct Frame;
  void Analyze(const Frame& frame);

  void ReplaceSource(WebrtcStatistics* statistics, std::weak_ptr<WebrtcStatistics> owner);

  const std::shared_ptr<MvxConfig> config_;
  // Swapped by SetStatistics, read by the queue's results.
  mutable std::mutex source_mutex_;
  std::unique_ptr<AudioMosStatsSource> source_;  // guarded by source_mutex_
  // The registry of a source set through SetStatistics (held weakly: it is
  // a client's); none for the one given at construction.
  std::weak_ptr<WebrtcStatistics> owner_;  // guarded by source_mutex_
  bool owned_registry_ = false;            // guarded by source_mutex_
  bool measuring_ = false;                 // guarded by source_mutex_
  const EstimatorMaker maker_;
  std::unique_ptr<VelaMos> estimator_;  // the queue's
  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> dropped_{0};
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
};

}  // namespace vela::media

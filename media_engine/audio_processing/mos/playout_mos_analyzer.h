// PlayoutMosAnalyzer: feeds a mono copy of every mixed 10 ms playout frame
// to a MOS estimator on its own task queue, "vela_mos_queue", and turns each
// window's result into an "audio_mos" "stats" event of the source it owns
// (registered under "shared" in the registry it is given). At most 200
// frames (2 s) wait for the queue; later ones are dropped and counted, so a
// stalled estimator neither grows memory nor holds up playout.
//
// Threads: OnPlayoutFrame on the playout thread (never blocks: one copy and
// one post); the estimator is made, fed and heard on the queue. Destruction
// stops the queue first (queued frames are dropped unanalysed).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>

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

  // Playout thread: copies `frame`, stereo downmixed ((l + r) >> 1).
  void OnPlayoutFrame(const webrtc::AudioFrame& frame);

  // The queue: the estimator's result to the statistics source.
  void OnMosResult(VelaMosResult result) override;

  AudioMosStatsSource* stats_source() const { return source_.get(); }
  // Frames not analysed because 200 were waiting.
  uint64_t dropped_frames() const { return dropped_.load(); }
  size_t pending_frames() const { return pending_.load(); }

 private:
  struct Frame;
  void Analyze(const Frame& frame);

  const std::shared_ptr<MvxConfig> config_;
  std::unique_ptr<AudioMosStatsSource> source_;
  const EstimatorMaker maker_;
  std::unique_ptr<VelaMos> estimator_;  // the queue's
  std::atomic<size_t> pending_{0};
  std::atomic<uint64_t> dropped_{0};
  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
};

}  // namespace vela::media

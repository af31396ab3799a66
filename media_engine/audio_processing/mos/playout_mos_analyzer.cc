/*
 * Carries playout audio from the playout thread to an estimator on a task queue, and the
 * estimator's results on to a statistics source. OnPlayoutFrame copies and posts, Analyze makes
 * the estimator on the first task and feeds it, and OnMosResult converts what comes back. The
 * atomic pending_ bounds the backlog between the two threads. source_mutex_ guards the source,
 * which SetStatistics may swap while results arrive.
 */
#include "media_engine/audio_processing/mos/playout_mos_analyzer.h"

#include <algorithm>
#include <array>

#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {

// One mono 10 ms frame; the largest the playout path hands over is 48 kHz.
struct PlayoutMosAnalyzer::Frame {
  std::array<int16_t, webrtc::AudioFrame::kMaxDataSizeSamples> samples;
  int sample_rate_hz = 0;
  size_t samples_per_channel = 0;
  size_t channels = 0;
};

PlayoutMosAnalyzer::PlayoutMosAnalyzer(std::shared_ptr<MvxConfig> config, WebrtcStatistics* statistics,
                                       webrtc::TaskQueueFactory* queues, EstimatorMaker maker)
    : config_(std::move(config)), maker_(maker ? std::move(maker) : EstimatorMaker(&VelaMos::Create)) {
  // The empty owner marks a registry whose lifetime is not tracked here.
  ReplaceSource(statistics, {});
  queue_ = queues->CreateTaskQueue("vela_mos_queue", webrtc::TaskQueueFactory::Priority::NORMAL);
}

PlayoutMosAnalyzer::~PlayoutMosAnalyzer() {
  // Waits for a running task; the queued ones are dropped.
  queue_.reset();
  // With the queue gone no task can use the source or the estimator, so both can be taken down.
  ReplaceSource(nullptr, {});
  estimator_.reset();
}

void PlayoutMosAnalyzer::SetStatistics(const std::shared_ptr<WebrtcStatistics>& statistics) {
  ReplaceSource(statistics.get(), statistics);
}

void PlayoutMosAnalyzer::ReplaceSource(WebrtcStatistics* statistics, std::weak_ptr<WebrtcStatistics> owner) {
  std::lock_guard<std::mutex> lock(source_mutex_);
  if (source_)
    source_->DeregisterStatsSource();
  source_.reset();
  owner_ = std::move(owner);
  // An empty weak_ptr also counts as expired, so this flag tells an untracked registry from a
  // tracked one that has gone.
  owned_registry_ = statistics && !owner_.expired();
  if (!statistics)
    return;
  source_ = std::make_unique<AudioMosStatsSource>(statistics);
  source_->RegisterStatsSource(WebrtcStatistics::kSharedId);
  if (measuring_)
    source_->StartMeasure();
}

AudioMosStatsSource* PlayoutMosAnalyzer::stats_source() const {
  std::lock_guard<std::mutex> lock(source_mutex_);
  return source_.get();
}

void PlayoutMosAnalyzer::OnPlayoutFrame(const webrtc::AudioFrame& frame) {
  const size_t channels = frame.num_channels_;
  const size_t count = frame.samples_per_channel_;
  if (channels == 0 || channels > 2 || count == 0 || count * channels > webrtc::AudioFrame::kMaxDataSizeSamples)
    return;
  // fetch_add returns the value before it: 199 lets the 200th frame in, while 200 is undone and
  // counted as dropped.
  if (pending_.fetch_add(1) >= kMaxPendingFrames) {
    pending_.fetch_sub(1);
    dropped_.fetch_add(1);
    return;
  }
  auto copy = std::make_unique<Frame>();
  copy->sample_rate_hz = frame.sample_rate_hz_;
  copy->samples_per_channel = count;
  copy->channels = 1;
  const int16_t* data = frame.data();
  if (channels == 2) {
    // The sum is taken in 32 bits, as 32767 + 32767 would not fit in 16.
    for (size_t i = 0; i < count; ++i)
      copy->samples[i] = int16_t((int32_t{data[2 * i]} + data[2 * i + 1]) >> 1);
  } else {
    std::copy(data, data + count, copy->samples.begin());
  }
  queue_->PostTask([this, copy = std::move(copy)] {
    Analyze(*copy);
    // Counted down after the analysis, so the frame being analysed still holds its place.
    pending_.fetch_sub(1);
  });
}

void PlayoutMosAnalyzer::Analyze(const Frame& frame) {
  if (!estimator_) {
    // Made on the queue: opening the outside library and its model must not
    // hold up playout.
    estimator_ = maker_(config_, this);
    std::lock_guard<std::mutex> lock(source_mutex_);
    // Set under the lock, so a source swapped in later starts measuring in ReplaceSource and the
    // present one starts here.
    measuring_ = true;
    if (source_)
      source_->StartMeasure();
  }
  // Runs without source_mutex_, which OnMosResult takes itself.
  if (estimator_)
    estimator_->Process(frame.samples.data(), frame.sample_rate_hz, frame.channels, int(frame.samples_per_channel));
}

void PlayoutMosAnalyzer::OnMosResult(VelaMosResult result) {
  std::lock_guard<std::mutex> lock(source_mutex_);
  if (!source_ || (owned_registry_ && owner_.expired()))
    return;
  MosResult record;
  record.mos = result.mos;
  record.bad_sp_r = result.bad_ratio;
  record.int_sp_r = result.int_ratio;
  record.bad_sp_c = result.bad_windows;
  record.sp_inf = result.int_windows;
  record.bad_call = result.bad_call;
  record.int_call = result.int_call;
  record.seg_type = result.seg_type;
  source_->OnMosResult(record);
}

}  // namespace vela::media

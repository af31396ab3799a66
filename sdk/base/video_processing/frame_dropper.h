// FrameDropper: decides frame by frame whether a capturer drops a captured
// frame because its consumer falls behind. The owner counts the frames it has
// queued for processing (IncreaseDropCount when one is queued,
// DecreaseDropCount when one is done) and asks DropFrame before queuing the
// next. From the backlog the dropper keeps a smoothed drop ratio (0..0.96)
// and spreads the drops evenly: at a ratio of 0.5 or more it drops up to 15
// frames per kept one, below it keeps several frames per dropped one.
//
// Threads: no lock of its own; the owner calls it from one thread or under
// its own lock.
#pragma once

#include <stdint.h>

namespace zuv::base {

class FrameDropper {
 public:
  // Enabled, traces at verbose level, ratio 0. Call SetMaxLimit before
  // counting.
  FrameDropper();
  virtual ~FrameDropper();

  FrameDropper(const FrameDropper&) = delete;
  FrameDropper& operator=(const FrameDropper&) = delete;

  // Clears the backlog and the ratio; the limits and the enabled flag stay
  // (owners set the limit again after every Reset).
  virtual void Reset();
  // Disabled: keeps every frame and ignores count changes.
  virtual void Enable(bool enable);
  // Whether the frame about to be queued should be dropped.
  virtual bool DropFrame();
  // One more frame queued; the backlog is capped at the limit.
  virtual void IncreaseDropCount();
  // One queued frame done; the backlog may go below 0.
  virtual void DecreaseDropCount();
  // Backlog cap `limit`; frames are dropped once the backlog exceeds
  // (int)(ratio * limit) (10 and 0.2 give 2).
  virtual void SetMaxLimit(int32_t limit, float ratio);
  virtual float GetDropRatio() const;
  // Traces at info level when set, else at verbose level.
  virtual void SetLogAtInfo(bool log_at_info);

 private:
  // Exponential smoothing of the drop ratio.
  class RatioFilter {
   public:
    RatioFilter(float alpha, float max_value);
    void Reset(float alpha);
    void UpdateBase(float alpha);
    float Apply(bool slow_when_falling, float exponent, float sample);
    float value() const { return value_; }

   private:
    // alpha_ < 0 until the first UpdateBase.
    float alpha_ = -1.0f;
    float slow_alpha_ = 0.0f;
    float value_ = -1.0f;
    float max_ = -1.0f;
  };

  void UpdateRatio();
  bool LogInfo() const { return log_at_info_; }

  int32_t max_limit_ = 0;
  int32_t accumulator_ = 0;
  int32_t accumulator_max_ = 0;
  bool drop_next_ = false;
  RatioFilter drop_ratio_;
  int32_t drop_count_ = 0;  // > 0 counting drops, < 0 counting kept frames
  bool was_below_max_ = true;
  bool enabled_ = true;
  const float max_drop_duration_secs_ = 1.0f;
  const int32_t incoming_frame_rate_ = 15;
  const float normal_alpha_ = 0.8f;
  const float special_alpha_ = 0.6f;
  bool log_at_info_ = false;
};

}  // namespace zuv::base

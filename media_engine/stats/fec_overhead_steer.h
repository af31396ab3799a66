// Holds a call's FEC overhead (FEC over media bytes, as a relay reads them)
// at a target through a test hook's value (a held FEC rate, a held overhead
// cap), stepped at a fixed interval: each step moves the value by a gain
// times the gap between the overhead wanted and the one of the last step's
// bytes, in the value's units (per_unit for a whole media byte). Before the
// window the overhead wanted is the target; in it, the one that brings the
// window's overhead to the target over the steps left (a shortfall made up
// gently early and firmly late). The value runs on below 0 down to a floor
// (the hook is held at 0), so that time over the target is paid back.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace vela::media {

class FecOverheadSteer {
 public:
  struct Bytes {
    uint64_t media = 0, fec = 0;
  };
  struct Config {
    double target = 0;  // FEC over media bytes
    double per_unit = 255;
    double gain = 1.0 / 8;
    double floor = -64;
    double top = 255;
    // Takes each value held (rounded, at least 0); -1 when the steer ends.
    std::function<void(int)> apply;
  };

  // Starts at target x per_unit, from the bytes so far.
  FecOverheadSteer(Config config, Bytes start)
      : config_(std::move(config)), value_(config_.target * config_.per_unit), last_(start) {
    Apply();
  }
  ~FecOverheadSteer() {
    if (config_.apply) config_.apply(-1);
  }
  FecOverheadSteer(const FecOverheadSteer&) = delete;
  FecOverheadSteer& operator=(const FecOverheadSteer&) = delete;

  // The window starts at `now` and lasts `steps` steps.
  void StartWindow(Bytes now, int steps) {
    window_start_ = now;
    steps_ = steps;
    done_ = 0;
    in_window_ = true;
  }
  void Step(Bytes now) {
    double want = config_.target;
    if (in_window_) {
      ++done_;
      const auto media = static_cast<double>(now.media - window_start_.media);
      const auto fec = static_cast<double>(now.fec - window_start_.fec);
      const int left = steps_ - done_;
      if (media > 0 && left > 0) want += (config_.target * media - fec) / (media / done_ * left);
    }
    if (now.media > last_.media) {
      const double last = static_cast<double>(now.fec - last_.fec) / static_cast<double>(now.media - last_.media);
      value_ = std::clamp(value_ + config_.per_unit * (want - last) * config_.gain, config_.floor, config_.top);
    }
    last_ = now;
    Apply();
  }
  int held() const { return static_cast<int>(std::lround(std::max(value_, 0.0))); }
  double value() const { return value_; }

 private:
  void Apply() {
    if (config_.apply) config_.apply(held());
  }

  const Config config_;
  double value_;
  Bytes last_, window_start_;
  bool in_window_ = false;
  int steps_ = 0, done_ = 0;
};

}  // namespace vela::media

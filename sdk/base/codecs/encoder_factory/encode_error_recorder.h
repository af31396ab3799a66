// Test receiver of the encode error callback: keeps every item it is given,
// as its text (EncoderErrorItemText), from any thread.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/codecs/encoder_factory/video_encoder_extension.h"

namespace vela::media::testing {

class EncodeErrorRecorder : public EncodeErrorCallback {
 public:
  void OnEncodeError(const EncoderErrorItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(EncoderErrorItemText(item));
  }
  void OnEncodeError2(int32_t error_code, int32_t minor_code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.emplace_back(error_code, minor_code);
  }
  void OnEncodeTimeCost(const EncoderErrorItem& item, int32_t cost_ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    costs_.push_back(EncoderErrorItemText(item));
    if (cost_ms < 0) negative_costs_ = true;
  }

  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<std::string> costs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return costs_;
  }
  std::vector<std::pair<int32_t, int32_t>> failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  bool negative_costs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return negative_costs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_, costs_;
  std::vector<std::pair<int32_t, int32_t>> failures_;
  bool negative_costs_ = false;
};

}  // namespace vela::media::testing

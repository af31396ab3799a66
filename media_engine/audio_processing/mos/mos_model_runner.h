// MosModelRunner: the MOS model of the outside neural library. It opens
// libqorv_se.so from the application's folders (qorv_paths.h), makes one
// inference object, loads "velamos.mnn" and checks its tensors; when every
// step passed the window's feature rows can be cut into 122 segments of
// 15 frames (hop 4) and run to give the window's MOS.
//
// Threads: made on the thread that makes the estimator, then run from the
// estimator's one caller; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/audio_processing/neural/qorv_library.h"
#include "media_engine/audio_processing/neural/qorv_paths.h"
#include "media_engine/rtc_base/dynamic_load_lib.h"

namespace vela::media {

inline constexpr size_t kMosBands = 24;

struct MosModelPaths {
  apm::QorvPath library;
  apm::QorvPath model;  // the model file
};

// The library by the common rule, "velamos.mnn" in the model folder that
// `model_rule` chooses.
MosModelPaths MosModelPathsFor(const MvxConfig& config, apm::QorvPathRule model_rule);

class MosModelRunner {
 public:
  static constexpr size_t kSegmentFrames = 15;
  static constexpr size_t kSegmentHop = 4;
  static constexpr size_t kMaxSegments = 250;
  static constexpr size_t kSegments = 122;
  static constexpr size_t kInputFloats = kMaxSegments * kMosBands * kSegmentFrames + 1;  // 90001
  static constexpr size_t kShapeDims = 8;

  enum class RunResult {
    kRan = 0,
    kNotReady,        // the model was never ready
    kBadSegments,     // the window's frame index does not give 122 segments
    kBadOffset,       // the reported offset leaves no float inside the buffer
  };

  explicit MosModelRunner(const MosModelPaths& paths);
  ~MosModelRunner();
  MosModelRunner(const MosModelRunner&) = delete;
  MosModelRunner& operator=(const MosModelRunner&) = delete;

  bool ready() const { return ready_; }
  // Runs the rows of a window evaluated at frame index `index`; on kRan
  // `*mos` holds the model's output, else it is left alone.
  RunResult Run(const std::array<float, kMosBands>* rows, size_t row_count, size_t index, float* mos);

  uint64_t segments() const { return segments_; }
  const std::vector<float>& input() const { return input_; }

 private:
  void Bind(const MosModelPaths& paths);

  std::unique_ptr<vela::base::DynamicLoadLib> loader_;
  apm::CreateDnnInferenceFn create_ = nullptr;
  apm::DestroyDnnInferenceFn destroy_ = nullptr;
  apm::QorvDnnInference* inference_ = nullptr;
  int64_t input_tensors_ = 1;
  int64_t output_tensors_ = 2;
  bool ready_ = false;
  std::vector<float> input_;
  uint64_t segments_ = 0;
};

}  // namespace vela::media

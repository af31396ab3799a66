/*
 * Binds a neural library, its model and one inference object at construction, then turns a window
 * of feature rows into a single score. Bind goes step by step and sets ready_ only at its end, so
 * an early return leaves an object whose Run answers kNotReady. Run fills the one input buffer,
 * made once at full size, puts the segment count behind the features and lets the library read
 * both. The destructor hands the object back while the loader still exists.
 */
#include "media_engine/audio_processing/mos/mos_model_runner.h"

#include <string.h>

#include "rtc_base/logging.h"

namespace vela::media {
namespace {

// Made on first use and never freed, so no destructor runs for it at process exit.
const std::string& InputName() {
  static const std::string* const name = new std::string("input");
  return *name;
}
const std::string& CountName() {
  static const std::string* const name = new std::string("n_wins");
  return *name;
}

}  // namespace

// The library follows the common rule whatever `model_rule` says; the rule steers the model folder
// alone.
MosModelPaths MosModelPathsFor(const MvxConfig& config, apm::QorvPathRule model_rule) {
  MosModelPaths paths;
  paths.library = apm::QorvLibraryPath(config, apm::QorvPathRule::kCommon);
  paths.model = apm::QorvModelFolder(config, model_rule);
  // An empty folder stays empty, so Bind can report its `why`; appending here would turn it into
  // "/velamos.mnn", a path at the root.
  if (!paths.model.path.empty())
    paths.model.path += "/velamos.mnn";
  return paths;
}

MosModelRunner::MosModelRunner(const MosModelPaths& paths)
    : loader_(std::make_unique<vela::base::DynamicLoadLib>()), input_(kInputFloats, 0.0f) {
  Bind(paths);
}

// destroy_ is an entry of the opened library, so it has to be called before the loader goes. An
// object whose model failed to load is released here too.
MosModelRunner::~MosModelRunner() {
  if (inference_ && destroy_)
    destroy_(inference_);
  inference_ = nullptr;
  create_ = nullptr;
  destroy_ = nullptr;
  loader_.reset();
}

void MosModelRunner::Bind(const MosModelPaths& paths) {
  RTC_LOG(LS_INFO) << "qorv velamos lib path: " << paths.library.path;
  RTC_LOG(LS_INFO) << "qorv velamos model path: " << paths.model.path;
  input_tensors_ = 1;
  output_tensors_ = 2;
  if (!loader_) {
    RTC_LOG(LS_ERROR) << "qorv velamos dll load error,loader is null.";
    return;
  }
  if (!apm::OpenQorvLibrary(*loader_, paths.library, "qorv velamos dll load error,lib path:"))
    return;
  create_ = apm::QorvEntry<apm::CreateDnnInferenceFn>(*loader_, apm::kCreateDnnInference);
  destroy_ = apm::QorvEntry<apm::DestroyDnnInferenceFn>(*loader_, apm::kDestroyDnnInference);
  // Both entries are required before anything is created, as an object without destroy_ could not
  // be given back.
  if (!create_ || !destroy_) {
    RTC_LOG(LS_ERROR) << "VelaMOS lib load error";
    return;
  }
  const int created = create_(&inference_, 0);
  RTC_LOG(LS_INFO) << "qorv velamos create dnn ret_create: " << created << ", inference: " << inference_;
  if (created != 0 || !inference_) {
    // A failed create may still have written the place; nothing is ours.
    inference_ = nullptr;
    RTC_LOG(LS_ERROR) << "qorv velamos dnn create failed.";
    return;
  }
  if (paths.model.path.empty()) {
    RTC_LOG(LS_ERROR) << "qorv velamos ret_load: model " << paths.model.why;
    return;
  }
  const int loaded = inference_->LoadModel(paths.model.path.c_str());
  RTC_LOG(LS_INFO) << "qorv velamos ret_load: " << loaded;
  if (loaded != 0)
    return;
  input_tensors_ = inference_->GetTensorCount(0);
  output_tensors_ = inference_->GetTensorCount(1);
  if (input_tensors_ == 0 || output_tensors_ == 0) {
    RTC_LOG(LS_ERROR) << "qorv velamos input_tensor_num error, input_tensor_num : " << input_tensors_;
    return;
  }
  // Both names are asked for, so a model of one input cannot pass.
  const char* first = inference_->GetTensorName(0, 0);
  const char* second = input_tensors_ > 1 ? inference_->GetTensorName(0, 1) : nullptr;
  // The null tests come first because comparing a std::string with a null pointer is undefined.
  if (!first || !second || InputName() != first || CountName() != second) {
    RTC_LOG(LS_ERROR) << "qorv velamos get TensorName: " << (first ? first : "(null)");
    return;
  }
  // The model's own shape is read first, so that writing it back changes dimension 0 alone.
  int shape[kShapeDims] = {0};
  inference_->GetTensorShape(0, 0, shape);
  shape[0] = static_cast<int>(kSegments);
  inference_->SetTensorShape(0, shape, 1);
  ready_ = true;
}

MosModelRunner::RunResult MosModelRunner::Run(const std::array<float, kMosBands>* rows, size_t row_count, size_t index,
                                              float* mos) {
  if (!ready_)
    return RunResult::kNotReady;
  // Segment s covers frames 4s .. 4s + 14, band-major within it.
  for (size_t s = 0; s < kSegments; ++s) {
    for (size_t j = 0; j < kMosBands; ++j) {
      float* out = &input_[s * kMosBands * kSegmentFrames + j * kSegmentFrames];
      for (size_t k = 0; k < kSegmentFrames; ++k) {
        const size_t row = kSegmentHop * s + k;
        out[k] = row < row_count ? rows[row][j] : 0.0f;
      }
    }
  }
  // Index 500 gives (500 + 4 - 15) / 4 = 122, as does 499 to 502. An index below 11 wraps to a
  // huge count and is refused as well. segments_ keeps a refused count.
  segments_ = (index + kSegmentHop - kSegmentFrames) / kSegmentHop;
  if (segments_ != kSegments) {
    RTC_LOG(LS_ERROR) << "segmentation length error";
    return RunResult::kBadSegments;
  }
  const int offset = inference_->GetTensorSize(0, 0);
  // The offset is in bytes: 360004 bytes of buffer make 360000 the last one accepted. The sign is
  // tested before the cast to size_t.
  if (offset < 0 || size_t(offset) + sizeof(float) > kInputFloats * sizeof(float)) {
    RTC_LOG(LS_ERROR) << "qorv velamos input offset error: " << offset;
    return RunResult::kBadOffset;
  }
  const float count = static_cast<float>(segments_);
  // Copied as bytes, since the offset need not be a multiple of four.
  memcpy(reinterpret_cast<uint8_t*>(input_.data()) + offset, &count, sizeof(count));
  // Room for more than the one output the MOS is taken from.
  float output[16] = {0};
  inference_->Run(input_.data(), output);
  *mos = output[0];
  return RunResult::kRan;
}

}  // namespace vela::media

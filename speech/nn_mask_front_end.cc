/*
 * Turns pushed samples or feature frames into net output frames, one sliding batch at a time. Init
 * must come first: it reads the mode, loads the net and sizes the rings, and until it has built
 * runner_ both pushes return 0. A push fills the pipeline or feature_ring_, then one of the
 * ContinualCompute methods moves frames through its stages into runner_->input and calls RunBatch
 * for each full batch. RunBatch advances frame_counter_ and refills output_ring_, so
 * GetOutputFrame sees only the last batch run.
 */
#include "speech/nn_mask_front_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "speech/toolkit_log.h"

namespace vela::speech {
namespace {

bool HasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Piece `index` (from 0) of the mode text split at "-", as a context of 0 to
// 1024 frames.
int32_t ContextPiece(const std::string& mode, const std::vector<std::string>& pieces, size_t index) {
  if (index < pieces.size()) {
    const char* text = pieces[index].c_str();
    char* end = nullptr;
    // strtol reports an out-of-range number through errno and does not clear it on success, so a
    // stale value would reject good text.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The whole piece must be a number: an empty piece leaves `end` at the start and "5x" stops it
    // at the x, so both fail.
    if (end != text && *end == '\0' && errno == 0 && value >= 0 && value <= 1024) return static_cast<int32_t>(value);
  }
  SPEECH_FAIL("Init", "mode " << mode << " lacks a splice context of 0 to 1024 frames as piece " << index);
}

}  // namespace

// Ties the QBIT key to qbit_, so this has to happen before Init reads the configuration.
NnMaskFrontEnd::NnMaskFrontEnd() { registry_.RegisterOption("QBIT", &qbit_, "bit number fo qunatize"); }

NnMaskFrontEnd::~NnMaskFrontEnd() = default;

int32_t NnMaskFrontEnd::Init(const std::string& config_path, const std::string& net_path,
                             const std::string& prior_path, const std::string& transform_path, int32_t batch,
                             int32_t hop, const std::string& mode, int32_t cmvn_window) {
  if (initialised_) SPEECH_FAIL("Init", "the front end is initialised already");
  // Set before the other checks, so an Init that fails cannot be tried again on the same object.
  initialised_ = true;
  const bool raw = mode == "rawfeat";
  // The stages the mode asks for, before anything is loaded.
  const std::vector<std::string> pieces = SplitText(mode, "-");
  bool want_cmvn = false, want_splice = false;
  // The longer prefix is tested first, since such a mode also starts with "online-cmvn". Split at
  // "-", "online-cmvn-splice-a-5-b-3" has 5 as piece 4 and 3 as piece 6.
  if (!raw && HasPrefix(mode, "online-cmvn-splice")) {
    want_cmvn = want_splice = true;
    splice_left_ = ContextPiece(mode, pieces, 4);
    splice_right_ = ContextPiece(mode, pieces, 6);
  } else if (!raw && HasPrefix(mode, "online-cmvn")) {
    want_cmvn = true;
  } else if (!raw && HasPrefix(mode, "online-splice")) {
    want_splice = true;
    // With no "cmvn" piece in front, both numbers sit one place earlier than above.
    splice_left_ = ContextPiece(mode, pieces, 3);
    splice_right_ = ContextPiece(mode, pieces, 5);
  }
  if (want_cmvn && (cmvn_window < 1 || cmvn_window > (1 << 16)))
    SPEECH_FAIL("Init", "CMVN window " << cmvn_window << ": 1 to 65536 frames");
  cmvn_window_ = cmvn_window;
  if (batch < 1 || batch > (1 << 16)) SPEECH_FAIL("Init", "batch " << batch << ": 1 to 65536 frames");

  registry_.ReadZipConfigFile(config_path);
  requested_batch_ = batch_ = batch;
  hop_ = hop;
  if (!raw) {
    pipeline_.Init(config_path, "", true);
    pipeline_.Reset();
    uses_pipeline_ = true;
  }
  net_ = std::make_unique<XnnModel>();
  net_->loadModelFiles(net_path, prior_path, transform_path, nullptr, true);
  // batch_ can change here, so the limit check, rings, runner and stages below use the new value,
  // while requested_batch_ keeps the caller's for LatencyFrames.
  net_->reviseBatchSize(batch_);
  // A hop of 0 would consume nothing; one above the batch would skip frames.
  if (hop < 1 || hop > batch_ || batch_ > (1 << 16))
    SPEECH_FAIL("Init", "hop " << hop << " with a batch of " << batch_ << ": 1 <= hop <= batch");
  VELA_SPEECH_LOG("Information", "Init") << "revise this->input_batch_size" << batch_;
  VELA_SPEECH_LOG("Information", "Init") << "QBIT is:" << qbit_;

  const auto& layers = net_->layers;
  if (layers.empty()) SPEECH_FAIL("Init", "the net " << net_path << " has no layer");
  const int64_t feature_dim = raw ? static_cast<int64_t>(layers.front()->inputDim()) : pipeline_.OutputDim();
  // A spliced frame joins the left context, the frame itself and the right context: 40 values with
  // contexts 5 and 3 make 40 * 9 = 360.
  const int64_t fed = feature_dim * (want_splice ? int64_t{splice_left_} + splice_right_ + 1 : 1);
  if (feature_dim < 1 || !FitsInputRows(*layers.front(), static_cast<uint64_t>(fed)))
    SPEECH_FAIL("Init", "mismatched xnnet dim: " << layers.front()->inputDim() << "vs: feature dim: " << fed);
  input_dim_ = static_cast<int32_t>(layers.front()->inputDim());
  output_dim_ = static_cast<int32_t>(layers.back()->outputDim());
  // RunBatch clears this ring and pushes hop_ frames, so it needs no more room than that.
  output_ring_.Reserve(static_cast<uint64_t>(output_dim_), static_cast<uint64_t>(hop_));
  feature_ring_.Reserve(static_cast<uint64_t>(feature_dim), static_cast<uint64_t>(batch_));
  net16_.quantizeFloat16(*net_);
  frame_counter_ = first_output_frame_ = 0;
  // A QBIT other than 16, including the default 0, runs the float net.
  running_ = qbit_ == 16 ? &net16_ : net_.get();
  runner_ = std::make_unique<NetRunner>(*running_, hop_, batch_);
  const int32_t dim = static_cast<int32_t>(feature_dim);
  // With splicing, each normalised frame is taken out at once, so 1 is enough; without it, the
  // CMVN output has to gather a whole batch for DrainRing.
  if (want_cmvn) cmvn_ = std::make_unique<OnlineCmvn>(cmvn_window_, want_splice ? 1 : batch_, dim);
  if (want_splice) splice_ = std::make_unique<OnlineSplice>(splice_left_, splice_right_, batch_, dim);
  if (!raw && !want_cmvn && !want_splice)
    VELA_SPEECH_LOG("Information", "Init") << "splice false online cmvn false";
  return 0;
}

float* NnMaskFrontEnd::GetOutputFrame(int32_t index) {
  // After a batch with hop 4 that began at frame 8, indexes 8 to 11 are held and index 9 is at
  // offset 1. Before the first batch both bounds are 0, so every index gives null.
  if (index < first_output_frame_ || index >= frame_counter_) return nullptr;
  const uint64_t offset = static_cast<uint64_t>(index - first_output_frame_);
  return output_ring_.Frame(offset);
}

void NnMaskFrontEnd::RunBatch() {
  runner_->first_frame = frame_counter_;
  runner_->last_frame = -1;
  output_ring_.Clear();
  first_output_frame_ = frame_counter_;
  const int32_t first = frame_counter_;
  for (int32_t t = first; t < first + hop_; ++t) {
    output_ring_.Push(runner_->logLikelihood(t), static_cast<uint64_t>(output_dim_));
    // Advanced only after the push, so if the net throws midway the counter covers just the frames
    // already in the ring.
    frame_counter_ = t + 1;
  }
}

// With batch 10 and hop 4, ten waiting frames run once and six stay as the start of the next
// batch, which then needs four more. The loop ends because Init guarantees a hop of at least 1.
void NnMaskFrontEnd::DrainRing(FrameQueue& source) {
  Matrix& input = runner_->input;
  while (source.count >= static_cast<uint64_t>(batch_)) {
    input.Resize(source.rows, static_cast<uint64_t>(batch_));
    for (int32_t c = 0; c < batch_; ++c)
      std::memcpy(input.col(static_cast<uint64_t>(c)), source.Frame(static_cast<uint64_t>(c)),
                  source.rows * sizeof(float));
    for (int32_t d = 0; d < hop_ && source.count > 0; ++d) source.Pop();
    RunBatch();
  }
}

int32_t NnMaskFrontEnd::ContinualComputeMask() {
  while (pipeline_.NumFramesReady() >= batch_) {
    pipeline_.PeekFrames(batch_, runner_->input);
    // The batch was only peeked at, so the batch_ - hop_ frames left in the pipeline are read
    // again as the start of the next one.
    pipeline_.DropFrames(hop_);
    RunBatch();
  }
  return Result();
}

int32_t NnMaskFrontEnd::ContinualComputeMaskOnlineCmvn() {
  while (pipeline_.ReadFrames(1, frame_) == 1) {
    cmvn_->process(frame_.col(0));
    // Draining after each frame runs a batch as soon as it is complete, so the CMVN output does
    // not pile up beyond it.
    DrainRing(cmvn_->output());
  }
  return Result();
}

int32_t NnMaskFrontEnd::ContinualComputeRawfeatMask() {
  DrainRing(feature_ring_);
  return Result();
}

int32_t NnMaskFrontEnd::ContinualComputeRawfeatMaskOnlineCmvn() {
  while (TakeFrame()) {
    cmvn_->process(frame_.col(0));
    DrainRing(cmvn_->output());
  }
  return Result();
}

int32_t NnMaskFrontEnd::ContinualComputeRawfeatMaskOnlineSplice() {
  VELA_SPEECH_LOG("Information", "PushFeatures") << "ContinualComputeRawfeatMaskOnlineSplice";
  while (TakeFrame()) {
    splice_->process(frame_.col(0));
    DrainRing(splice_->output());
  }
  return Result();
}

int32_t NnMaskFrontEnd::ContinualComputeRawfeatMaskOnlineCmvnSplice() {
  while (TakeFrame()) {
    cmvn_->process(frame_.col(0));
    FrameQueue& normalised = cmvn_->output();
    if (normalised.count > 0) {
      splice_->process(normalised.Frame(0));
      // Popped only after the splice stage has read it, since Frame(0) points into the ring.
      normalised.Pop();
    }
    DrainRing(splice_->output());
  }
  return Result();
}

bool NnMaskFrontEnd::TakeFrame() {
  if (feature_ring_.count == 0) return false;
  frame_.Resize(feature_ring_.rows, 1);
  std::memcpy(frame_.col(0), feature_ring_.Frame(0), feature_ring_.rows * sizeof(float));
  feature_ring_.Pop();
  return true;
}

int32_t NnMaskFrontEnd::PushPcm(const int16_t* samples, int32_t rate, int32_t count) {
  // A count of 0 is accepted even with null samples and still runs the forward steps. In "rawfeat"
  // mode uses_pipeline_ stays false, so audio is refused.
  if ((rate != 16000 && rate != 48000) || !runner_ || !uses_pipeline_ || count < 0 || (count > 0 && !samples))
    return 0;
  // The length is given in bytes, two per sample, and widened first because doubling a large count
  // would overflow 32 bits.
  pipeline_.PushAudio(samples, int64_t{count} * 2, rate == 16000 ? 2 : 3);
  return cmvn_ ? ContinualComputeMaskOnlineCmvn() : ContinualComputeMask();
}

int32_t NnMaskFrontEnd::PushFeatures(const float* frames, int32_t count, int32_t dim) {
  if (!runner_) return 0;
  if (frames && count > 0 && dim >= 0 && static_cast<uint64_t>(dim) == feature_ring_.rows)
    for (int32_t i = 0; i < count && !feature_ring_.Full(); ++i)
      feature_ring_.Push(frames + static_cast<size_t>(i) * dim, static_cast<uint64_t>(dim));
  // The steps run even when no frame was stored. Both stages are tested together first, as either
  // single test would also match and skip the other stage.
  if (cmvn_ && splice_) return ContinualComputeRawfeatMaskOnlineCmvnSplice();
  if (cmvn_) return ContinualComputeRawfeatMaskOnlineCmvn();
  if (splice_) return ContinualComputeRawfeatMaskOnlineSplice();
  return ContinualComputeRawfeatMask();
}

// The caller owns the new object and has to delete it.
int32_t CreateNnMaskFrontEnd(NnMaskFrontEnd** out) {
  if (!out) return 104;
  *out = new NnMaskFrontEnd();
  return 0;
}

}  // namespace vela::speech

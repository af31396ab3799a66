// NnMaskFrontEnd: the feature pipeline joined to the net, through which the
// NN-mask engine turns audio into mask frames. Audio (PushPcm) or ready
// feature frames (PushFeatures) pass the optional online CMVN and splice
// stages into sliding batches of `batch` frames that advance by `hop`; each
// batch runs the net and leaves its hop output frames in the output ring,
// which GetOutputFrame reads by absolute frame index. One thread at a time;
// no locks.
//
// Errors (std::runtime_error through the toolkit's logger) come from Init:
// the configuration, the pipeline and the net loading, a batch, hop or CMVN
// window that the chain cannot run ("hop", "batch", "window"), a mode text
// whose splice context is no number, and "mismatched xnnet dim: " when the
// frames the chain feeds the net do not fit its first layer. The pushes
// raise only the net's own errors.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "speech/config.h"
#include "speech/mask_chain.h"
#include "speech/matrix.h"
#include "speech/net_runner.h"
#include "speech/pipeline.h"
#include "speech/xnn_model.h"

namespace vela::speech {

class NnMaskFrontEnd {
 public:
  NnMaskFrontEnd();
  virtual ~NnMaskFrontEnd();
  NnMaskFrontEnd(const NnMaskFrontEnd&) = delete;
  NnMaskFrontEnd& operator=(const NnMaskFrontEnd&) = delete;

  // No effect; returns 0.
  virtual int32_t Close() { return 0; }
  // Loads the configuration (a zlib or gzip file: the pipeline's keys and
  // "QBIT"), the net, its priors and feature transform; the batch grows by
  // the net's context. The mode text picks the stages: "rawfeat" (no
  // pipeline), "online-cmvn-splice-*-L-*-R", "online-cmvn",
  // "online-splice-*-L-*-R", anything else neither. QBIT 16 runs the 16-bit
  // copy of the net (built in any case). Returns 0; runs once.
  virtual int32_t Init(const std::string& config_path, const std::string& net_path, const std::string& prior_path,
                       const std::string& transform_path, int32_t batch, int32_t hop, const std::string& mode,
                       int32_t cmvn_window);
  // The net's output frame `index` (OutputDim floats, valid until the next
  // push), or null unless it is one of the last batch's.
  virtual float* GetOutputFrame(int32_t index);
  // 16-bit audio at 16000 or 48000 Hz into the pipeline, then the forward
  // steps; another rate (or a count below 0) returns 0 and changes nothing.
  // Returns the frame counter less one (the last frame made, or earlier).
  virtual int32_t PushPcm(const int16_t* samples, int32_t rate, int32_t count);
  // `count` frames of `dim` floats into the feature ring (each while the
  // ring has room and only when dim is the ring's), then the forward steps
  // the stages call for. Returns as PushPcm.
  virtual int32_t PushFeatures(const float* frames, int32_t count, int32_t dim);
  // Batch less the requested batch, plus the splice's right context.
  virtual int32_t LatencyFrames() const { return batch_ - requested_batch_ + splice_right_; }
  virtual int32_t OutputDim() const { return output_dim_; }
  virtual int32_t InputDim() const { return input_dim_; }
  // The pipeline's sample rate: -1 before Init and in the "rawfeat" mode, 0
  // for a pipeline of replayed features.
  virtual int32_t SampleRate() const { return pipeline_.SampleRate(); }

  // What Init chose, for the tests and the engine.
  int32_t batch() const { return batch_; }
  int32_t hop() const { return hop_; }
  int32_t qbit() const { return qbit_; }
  int32_t splice_left() const { return splice_left_; }
  int32_t splice_right() const { return splice_right_; }
  bool cmvn_on() const { return cmvn_ != nullptr; }
  bool splice_on() const { return splice_ != nullptr; }
  // The net the runner evaluates (the float one or its 16-bit copy).
  const XnnModel* running_net() const { return running_; }
  const FrontendPipeline& pipeline() const { return pipeline_; }

 private:
  // Batch steps while `source` holds a batch: the batch oldest frames to the
  // net, hop of them dropped.
  void DrainRing(FrameQueue& source);
  // The runner over the batch in its input: the hop output frames into the
  // output ring.
  void RunBatch();
  int32_t ContinualComputeMask();
  int32_t ContinualComputeMaskOnlineCmvn();
  int32_t ContinualComputeRawfeatMask();
  int32_t ContinualComputeRawfeatMaskOnlineCmvn();
  int32_t ContinualComputeRawfeatMaskOnlineSplice();
  int32_t ContinualComputeRawfeatMaskOnlineCmvnSplice();
  // Moves the feature ring's oldest frame into frame_; false when empty.
  bool TakeFrame();
  int32_t Result() const { return frame_counter_ - 1; }

  FrontendPipeline pipeline_;
  std::unique_ptr<XnnModel> net_;
  XnnModel net16_;
  XnnModel* running_ = nullptr;
  std::unique_ptr<NetRunner> runner_;
  FrameQueue output_ring_;
  FrameQueue feature_ring_;
  Matrix frame_;
  int32_t output_dim_ = 0;
  int32_t input_dim_ = 0;
  int32_t requested_batch_ = 0;
  int32_t batch_ = 0;
  int32_t hop_ = 0;
  int32_t frame_counter_ = 0;
  int32_t first_output_frame_ = 0;
  int32_t splice_left_ = 0;
  int32_t splice_right_ = 0;
  std::unique_ptr<OnlineCmvn> cmvn_;
  std::unique_ptr<OnlineSplice> splice_;
  ParseOptions registry_{"nnmask cfg reader:"};
  int32_t qbit_ = 0;
  int32_t cmvn_window_ = 0;
  bool initialised_ = false;
  bool uses_pipeline_ = false;
};

// Stores a new front end through `out` and returns 0; 104 when `out` is
// null.
int32_t CreateNnMaskFrontEnd(NnMaskFrontEnd** out);

}  // namespace vela::speech

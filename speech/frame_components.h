// The feature front end's component graph: each component keeps one frame
// queue per predecessor, consumes frames from them in Process and forwards
// its output frame to every successor. A successor whose queue is full
// makes Forward fail before anything is pushed; the producer then keeps the
// frame queued and tries again on its next Process (back-pressure: nothing
// is dropped). The members here only rearrange frames; the audio members
// (filterbank, MFCC, pitch) live beside the pipeline.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "speech/feature_options.h"
#include "speech/matrix.h"

namespace vela::speech {

class FrontendComponent {
 public:
  // Frames a queue holds after Init.
  static constexpr uint64_t kQueueFrames = 128;
  // Values a frame may hold.
  static constexpr int32_t kMaxDim = 1 << 16;

  explicit FrontendComponent(std::string name) : name_(std::move(name)) {}
  virtual ~FrontendComponent() = default;
  FrontendComponent(const FrontendComponent&) = delete;
  FrontendComponent& operator=(const FrontendComponent&) = delete;

  // Empties every input queue; queue sizes stay.
  virtual void Reset();
  // Sizes the queues from the predecessors' output dimensions (or, for a
  // source, from input_dim set beforehand). Errors name the component.
  virtual void Init();
  // Consumes queued frames; false when a forward failed (the frame stays).
  virtual bool Process();
  // End of the input.
  virtual bool Flush() { return Process(); }
  // One frame of n values from `source` (null: the pipeline); false when the
  // queue is full or n is not its row count.
  virtual bool Push(const FrontendComponent* source, const float* frame, int64_t n);
  // Frames the queue fed by `source` can still take.
  virtual int64_t FreeSpace(const FrontendComponent* source);

  // `component` receives `predecessor`'s frames; a null predecessor makes it
  // a source the pipeline pushes into.
  static void Connect(FrontendComponent* component, FrontendComponent* predecessor);

  // Hands one output frame (null: output column 0) to every successor, or
  // to none when one of them has no room.
  bool Forward(const float* frame);

  const std::string& name() const { return name_; }

  std::vector<FrameQueue> inputs;
  std::map<const FrontendComponent*, size_t> input_index;
  Matrix output;
  std::vector<FrontendComponent*> successors;
  int32_t input_dim = 0;
  int32_t output_dim = 0;

 protected:
  // The queue fed by `source` (an unknown source is taken as queue 0); null
  // when the component has no queue.
  FrameQueue* QueueOf(const FrontendComponent* source);
  bool HasPredecessors() const;
  // Output sized output_dim × `frames` (at most kMaxDim values a frame).
  void SizeOutput(uint64_t frames = 1);
  // Every successor can take a frame now: a producer whose output costs
  // state (a dither draw) checks before it computes.
  bool SuccessorsHaveRoom();

 private:
  std::string name_;
};

// Raw-feature input ("FE_RAW") and the pipeline's output buffer
// ("FeatureBuffer"): one predecessor; the queue doubles instead of refusing.
class FrontendComponent_FeatureBuffer : public FrontendComponent {
 public:
  using FrontendComponent::FrontendComponent;
  void Init() override;
  bool Push(const FrontendComponent* source, const float* frame, int64_t n) override;
  int64_t FreeSpace(const FrontendComponent* source) override;
};

// One frame of each input, in connection order, per output frame.
class FrontendComponent_Concatenator : public FrontendComponent {
 public:
  using FrontendComponent::FrontendComponent;
  void Init() override;
  bool Process() override;
};

// Shared by the delta and the context expansion: the first frame is
// repeated `left` times before it and the newest `right` times at Flush, so
// every input frame gets a full window; a frame of the wrong size is dropped.
class PaddedWindowComponent : public FrontendComponent {
 public:
  using FrontendComponent::FrontendComponent;
  bool Push(const FrontendComponent* source, const float* frame, int64_t n) override;
  bool Flush() override;

 protected:
  virtual int64_t LeftPadding() const = 0;
  virtual int64_t RightPadding() const = 0;
};

// One delta order of its input: the order's regression kernel over a
// window of 1 + 2·window·order frames.
class FrontendComponent_Delta : public PaddedWindowComponent {
 public:
  FrontendComponent_Delta(std::string name, int32_t order, int32_t window)
      : PaddedWindowComponent(std::move(name)), order_(order) {
    options.delta_window = window;
  }
  void Init() override;
  bool Process() override;
  const std::vector<float>& coefficients() const { return coefficients_; }

  DeltaOptions options;

 protected:
  int64_t LeftPadding() const override { return int64_t{options.delta_window} * order_; }
  int64_t RightPadding() const override { return int64_t{options.delta_window} * order_; }

 private:
  int32_t order_;
  std::vector<float> coefficients_;
};

// Frames t - minus .. t + plus, oldest first, as one output frame.
class FrontendComponent_ContextExpansion : public PaddedWindowComponent {
 public:
  FrontendComponent_ContextExpansion(std::string name, int32_t minus, int32_t plus)
      : PaddedWindowComponent(std::move(name)) {
    options.minus = minus;
    options.plus = plus;
  }
  void Init() override;
  bool Process() override;

  ContextOptions options;

 protected:
  int64_t LeftPadding() const override { return options.minus; }
  int64_t RightPadding() const override { return options.plus; }
};

// Passes frames t with (t - begin_frame) mod factor = 0.
class FrontendComponent_Decimate : public FrontendComponent {
 public:
  FrontendComponent_Decimate(std::string name, int32_t factor, int32_t begin_frame)
      : FrontendComponent(std::move(name)), factor_(factor) {
    options.begin_frame = begin_frame;
  }
  void Reset() override;
  void Init() override;
  bool Process() override;
  // Never refuses: a frame that does not fit is dropped.
  bool Push(const FrontendComponent* source, const float* frame, int64_t n) override;

  DecimateOptions options;

 private:
  int32_t factor_;
  int32_t counter_ = 0;
};

}  // namespace vela::speech

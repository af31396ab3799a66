/*
 * Moves feature frames through a graph of components, each holding one queue per input and a
 * single output frame. Connect builds the edges; Init then sizes queues and outputs and has to run
 * predecessors first, because a component reads their output_dim. The Process methods write output
 * column 0, call Forward, and pop the frame they forwarded only after that succeeded, so a refused
 * frame is worked out again on the next call. Padded windows keep trailing frames queued between
 * calls, which makes Reset necessary before a new utterance.
 */
#include "speech/frame_components.h"

#include <algorithm>
#include <cstring>

#include "speech/toolkit_log.h"

namespace vela::speech {

// ---------------------------------------------------------------------------
// FrontendComponent

void FrontendComponent::Connect(FrontendComponent* component, FrontendComponent* predecessor) {
  if (predecessor) predecessor->successors.push_back(component);
  // The queue's index is its place in connection order, so inputs can be walked in that order
  // although the map itself is sorted by pointer.
  component->input_index.emplace(predecessor, component->inputs.size());
  component->inputs.emplace_back();
}

bool FrontendComponent::HasPredecessors() const {
  for (const auto& entry : input_index)
    if (entry.first) return true;
  return false;
}

void FrontendComponent::SizeOutput(uint64_t frames) {
  if (output_dim < 0 || output_dim > kMaxDim)
    SPEECH_FAIL("Init", name_ << ": output dimension " << output_dim << " outside 0.." << kMaxDim);
  output.Resize(static_cast<uint64_t>(output_dim), frames);
}

bool FrontendComponent::SuccessorsHaveRoom() {
  // With no successors there is nowhere to put a frame, so Forward fails and the frames stay
  // queued; a buffer at the end of a graph collects its output this way.
  if (successors.empty()) return false;
  for (FrontendComponent* s : successors)
    if (s->FreeSpace(this) == 0) return false;
  return true;
}

void FrontendComponent::Reset() {
  for (FrameQueue& q : inputs) q.Clear();
}

void FrontendComponent::Init() {
  if (HasPredecessors()) {
    // Starting from zero keeps a second Init from adding the predecessors' dimensions twice.
    input_dim = 0;
    for (const auto& [source, index] : input_index) {
      if (!source) continue;
      inputs[index].Reserve(static_cast<uint64_t>(source->output_dim), kQueueFrames);
      input_dim += source->output_dim;
      if (input_dim > kMaxDim) SPEECH_FAIL("Init", name_ << ": input dimension above " << kMaxDim);
    }
    return;
  }
  if (input_dim <= 0) SPEECH_FAIL("Init", "input dimension must be set for components with no processors");
  if (input_dim > kMaxDim) SPEECH_FAIL("Init", name_ << ": input dimension above " << kMaxDim);
  input_index.emplace(nullptr, 0);
  if (inputs.empty()) inputs.emplace_back();
  inputs[0].Reserve(static_cast<uint64_t>(input_dim), kQueueFrames);
}

FrameQueue* FrontendComponent::QueueOf(const FrontendComponent* source) {
  // emplace returns the existing entry for a known source and otherwise records the new one with
  // index 0.
  const size_t index = input_index.emplace(source, 0).first->second;
  return index < inputs.size() ? &inputs[index] : nullptr;
}

bool FrontendComponent::Push(const FrontendComponent* source, const float* frame, int64_t n) {
  FrameQueue* q = QueueOf(source);
  if (!q || n < 0) return false;
  return q->Push(frame, static_cast<uint64_t>(n));
}

int64_t FrontendComponent::FreeSpace(const FrontendComponent* source) {
  FrameQueue* q = QueueOf(source);
  return q ? static_cast<int64_t>(q->cols - q->count) : 0;
}

bool FrontendComponent::Forward(const float* frame) {
  if (!SuccessorsHaveRoom()) return false;
  if (!frame) frame = output.col(0);
  bool pushed = true;
  // Push stands before the && so that a refusal by one successor does not skip the remaining ones.
  for (FrontendComponent* s : successors) pushed = s->Push(this, frame, output_dim) && pushed;
  return pushed;
}

bool FrontendComponent::Process() {
  if (input_dim != output_dim || inputs.empty()) return false;
  FrameQueue& q = inputs[0];
  while (q.count > 0) {
    std::memcpy(output.col(0), q.Frame(0), static_cast<size_t>(input_dim) * sizeof(float));
    if (!Forward(nullptr)) return false;
    q.Pop();
  }
  return true;
}

// ---------------------------------------------------------------------------
// FrontendComponent_FeatureBuffer

void FrontendComponent_FeatureBuffer::Init() {
  if (input_index.size() != 1)
    SPEECH_FAIL("Init", name() << ": a feature buffer takes exactly one input, not " << input_index.size());
  const FrontendComponent* source = input_index.begin()->first;
  if (source) input_dim = output_dim = source->output_dim;
  if (input_dim <= 0) SPEECH_FAIL("Init", "input dimension not set");
  if (input_dim > kMaxDim) SPEECH_FAIL("Init", name() << ": input dimension above " << kMaxDim);
  inputs[input_index.begin()->second].Reserve(static_cast<uint64_t>(input_dim), kQueueFrames);
  SizeOutput();
}

bool FrontendComponent_FeatureBuffer::Push(const FrontendComponent* source, const float* frame, int64_t n) {
  FrameQueue* q = QueueOf(source);
  // A full queue doubles, 128 frames to 256, before the base class pushes. The count test leaves
  // out a queue that was never sized, for which twice the count would still be 0.
  if (q && q->Full() && q->count > 0) q->Reserve(q->rows, 2 * q->count);
  return FrontendComponent::Push(source, frame, n);
}

// Grows a full queue while answering, because Forward asks here before it pushes: a reply of 0
// would hold the producer back and Push would never get the chance to grow.
int64_t FrontendComponent_FeatureBuffer::FreeSpace(const FrontendComponent* source) {
  FrameQueue* q = QueueOf(source);
  if (!q) return 0;
  if (q->Full()) {
    if (q->rows == 0 || q->count == 0) return 0;
    q->Reserve(q->rows, 2 * q->count);
  }
  return static_cast<int64_t>(q->cols - q->count);
}

// ---------------------------------------------------------------------------
// FrontendComponent_Concatenator

void FrontendComponent_Concatenator::Init() {
  FrontendComponent::Init();
  output_dim = input_dim;
  SizeOutput();
}

bool FrontendComponent_Concatenator::Process() {
  if (inputs.empty()) return false;
  // Only complete rounds are joined: with 2 frames in one queue and 1 in another, one output frame
  // leaves and the longer queue keeps its second.
  uint64_t rounds = inputs[0].count;
  for (const FrameQueue& q : inputs) rounds = std::min(rounds, q.count);
  for (uint64_t r = 0; r < rounds; ++r) {
    float* out = output.col(0);
    for (const FrameQueue& q : inputs) {
      std::memcpy(out, q.Frame(0), q.rows * sizeof(float));
      out += q.rows;
    }
    if (!Forward(nullptr)) return false;
    for (FrameQueue& q : inputs) q.Pop();
  }
  return true;
}

// ---------------------------------------------------------------------------
// PaddedWindowComponent

bool PaddedWindowComponent::Push(const FrontendComponent* source, const float* frame, int64_t n) {
  ToolkitAssert(!inputs.empty() && QueueOf(source) == &inputs[0]);
  FrameQueue& q = inputs[0];
  const bool fits = n >= 0 && static_cast<uint64_t>(n) == q.rows;
  // Process leaves a window's span of frames queued, so with padding above 0 an empty queue means
  // the start of the input. A left padding of 2 then queues the first frame three times, which
  // puts it at its own position in the first window.
  if (q.count == 0 && fits) {
    const int64_t left = LeftPadding();
    if (left >= static_cast<int64_t>(q.cols)) return false;
    for (int64_t i = 0; i < left; ++i) q.Push(frame, q.rows);
  }
  if (q.Full()) return false;
  if (fits) q.Push(frame, q.rows);
  return true;
}

bool PaddedWindowComponent::Flush() {
  ToolkitAssert(!inputs.empty());
  FrameQueue& q = inputs[0];
  bool padded = true;
  // Without an input frame there is nothing to repeat; otherwise these copies complete the windows
  // of the last frames.
  const int64_t right = RightPadding();
  if (q.count > 0 && right > 0) {
    // The newest frame moves as the ring fills: copy it once.
    std::vector<float> newest(q.Newest(), q.Newest() + q.rows);
    for (int64_t i = 0; i < right; ++i)
      if (!q.Push(newest.data(), q.rows)) padded = false;
  }
  const bool processed = Process();
  return padded && processed;
}

// ---------------------------------------------------------------------------
// FrontendComponent_Delta

void FrontendComponent_Delta::Init() {
  FrontendComponent::Init();
  output_dim = input_dim;
  SizeOutput();
  const int32_t window = options.delta_window;
  if (window <= 0) SPEECH_FAIL("Init", "delta window size " << window << " must be greater than or equal to 1");
  // The window of every output frame must fit in the input queue.
  if (2 * int64_t{window} * order_ + 1 > int64_t{kQueueFrames})
    SPEECH_FAIL("Init", name() << "::delta-window " << window << " of order " << order_ << " spans more than "
                               << kQueueFrames << " frames");
  coefficients_.clear();
  if (order_ < 1) return;
  // For a window of 2 the squares sum to 4 + 1 + 0 + 1 + 4 = 10 and the first order is j / 10,
  // from -0.2 to 0.2. Each pass convolves the previous kernel with j and divides again, adding 2 *
  // window taps: 5 for order 1, 9 for order 2.
  float normaliser = 0.0f;
  for (int32_t j = -window; j <= window; ++j) normaliser += static_cast<float>(j * j);
  std::vector<float> previous{1.0f};
  for (int32_t o = 0; o < order_; ++o) {
    std::vector<float> next(previous.size() + 2 * static_cast<size_t>(window), 0.0f);
    for (int32_t j = -window; j <= window; ++j)
      for (size_t k = 0; k < previous.size(); ++k)
        next[static_cast<size_t>(window + j) + k] += static_cast<float>(j) * previous[k];
    for (float& v : next) v /= normaliser;
    previous.swap(next);
  }
  coefficients_ = std::move(previous);
}

bool FrontendComponent_Delta::Process() {
  if (inputs.empty()) return false;
  FrameQueue& q = inputs[0];
  const uint64_t span = coefficients_.empty() ? 0 : coefficients_.size() - 1;
  // A window needs span + 1 frames; popping one slides it by one and leaves span frames for the
  // next call.
  while (q.count > span) {
    float* out = output.col(0);
    std::memset(out, 0, static_cast<size_t>(output_dim) * sizeof(float));
    for (uint64_t j = 0; j < coefficients_.size(); ++j) {
      const float c = coefficients_[j];
      if (c == 0.0f) continue;
      const float* f = q.Frame(j);
      for (int32_t i = 0; i < output_dim; ++i) out[i] += c * f[i];
    }
    if (!Forward(nullptr)) return false;
    q.Pop();
  }
  return true;
}

// ---------------------------------------------------------------------------
// FrontendComponent_ContextExpansion

void FrontendComponent_ContextExpansion::Init() {
  FrontendComponent::Init();
  const int32_t minus = options.minus, plus = options.plus;
  if (minus < 0 || plus < 0)
    SPEECH_FAIL("Init", "left- and right-context window size [" << minus << ", " << plus
                                                              << "] must all be non-negative");
  // Added in 64 bits, as the sum of two large int32 options would overflow. It also bounds the
  // product below, which SizeOutput then holds to kMaxDim.
  if (int64_t{minus} + plus + 1 > int64_t{kQueueFrames})
    SPEECH_FAIL("Init", name() << "::minus " << minus << " and " << name() << "::plus " << plus << " span more than "
                               << kQueueFrames << " frames");
  output_dim = (minus + plus + 1) * input_dim;
  SizeOutput();
}

bool FrontendComponent_ContextExpansion::Process() {
  if (inputs.empty()) return false;
  FrameQueue& q = inputs[0];
  const uint64_t span = static_cast<uint64_t>(options.minus) + static_cast<uint64_t>(options.plus);
  const size_t bytes = q.rows * sizeof(float);
  while (q.count > span) {
    float* out = output.col(0);
    for (uint64_t i = 0; i <= span; ++i) std::memcpy(out + i * q.rows, q.Frame(i), bytes);
    if (!Forward(nullptr)) return false;
    q.Pop();
  }
  return true;
}

// ---------------------------------------------------------------------------
// FrontendComponent_Decimate

void FrontendComponent_Decimate::Reset() {
  FrontendComponent::Reset();
  counter_ = 0;
}

void FrontendComponent_Decimate::Init() {
  FrontendComponent::Init();
  if (factor_ < 1) SPEECH_FAIL("Init", "decimation factor (+Dec) " << factor_ << " must be at least 1");
  counter_ = 0;
  output_dim = input_dim;
  SizeOutput();
}

// Forward asks FreeSpace first, so producers in the graph are still held back by a full queue;
// only a caller that pushes directly can lose a frame to it.
bool FrontendComponent_Decimate::Push(const FrontendComponent* source, const float* frame, int64_t n) {
  ToolkitAssert(!inputs.empty() && QueueOf(source) == &inputs[0]);
  FrameQueue& q = inputs[0];
  if (!q.Full() && n >= 0) q.Push(frame, static_cast<uint64_t>(n));
  return true;
}

bool FrontendComponent_Decimate::Process() {
  if (inputs.empty()) return false;
  FrameQueue& q = inputs[0];
  while (q.count > 0) {
    // The remainder of a negative difference is still 0 for multiples of the factor, so
    // begin_frame = 3 with factor 3 passes frame 0. Init has ruled out a factor of 0.
    if ((int64_t{counter_} - options.begin_frame) % factor_ == 0) {
      std::memcpy(output.col(0), q.Frame(0), q.rows * sizeof(float));
      if (!Forward(nullptr)) return false;
    }
    // Counts skipped frames too, but a frame whose forward failed leaves the loop earlier and
    // keeps its number for the retry.
    ++counter_;
    q.Pop();
  }
  return true;
}

}  // namespace vela::speech

/*
 * Computes features from audio as links of a component chain. Process reads frames from the input
 * queue, computes features and forwards them; it returns false when the frames cannot go on and
 * keeps what is unsent for a later call. The filterbank and cepstra components pop an input frame
 * once its result has been taken. The pitch component instead gives whole chunks of hops to a
 * tracker and reads the finished frames back from a post-processor by index. Init must run before
 * Process, since it creates the computers and sizes the buffers.
 */
#include "speech/pipeline_components.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "speech/pitch.h"
#include "speech/toolkit_log.h"

namespace vela::speech {

// ---------------------------------------------------------------------------
// FrontendComponent_Waveform2Filterbank

FrontendComponent_Waveform2Filterbank::~FrontendComponent_Waveform2Filterbank() = default;

void FrontendComponent_Waveform2Filterbank::Reset() {
  FrontendComponent::Reset();
  // Init seeds the dither from the time, so frames repeat from run to run only after a Reset.
  // Before Init there is no computer to seed.
  if (computer_) computer_->SeedDither(kResetSeed);
}

void FrontendComponent_Waveform2Filterbank::Init() {
  FrontendComponent::Init();
  // The component's own flag wins: a use_energy set in the options is overwritten here.
  options.use_energy = energy;
  computer_ = std::make_unique<FilterbankComputer>(options, input_dim, energy, DitherSeedFromTime());
  output_dim = computer_->Dim();
  SizeOutput();
  frame_.resize(static_cast<size_t>(input_dim));
}

bool FrontendComponent_Waveform2Filterbank::Process() {
  FrameQueue& q = inputs[0];
  while (q.count > 0) {
    // The dither draws belong to the frame: compute only what can go on.
    if (!SuccessorsHaveRoom()) return false;
    std::memcpy(frame_.data(), q.Frame(0), frame_.size() * sizeof(float));
    // The result is written straight into the output column, so Forward is given no separate data.
    computer_->Compute(frame_.data(), output.col(0));
    if (!Forward(nullptr)) return false;
    q.Pop();
  }
  return true;
}

// ---------------------------------------------------------------------------
// FrontendComponent_Filterbank2Mfcc

FrontendComponent_Filterbank2Mfcc::~FrontendComponent_Filterbank2Mfcc() = default;

void FrontendComponent_Filterbank2Mfcc::Init() {
  FrontendComponent::Init();
  computer_ = std::make_unique<MfccComputer>(options, input_dim, energy);
  output_dim = computer_->Dim();
  SizeOutput(kQueueFrames);
}

bool FrontendComponent_Filterbank2Mfcc::Process() {
  if (inputs.empty()) return false;
  FrameQueue& q = inputs[0];
  if (q.count == 0) return true;
  batch_.Resize(q.rows, q.count);
  for (uint64_t j = 0; j < q.count; ++j) std::memcpy(batch_.col(j), q.Frame(j), q.rows * sizeof(float));
  computer_->Compute(batch_, &cepstra_);
  // Pop lowers q.count, so the loop runs over the cepstra instead. If the third of 5 frames is
  // refused, 2 are popped and the other 3 are computed again on the next call.
  for (uint64_t j = 0; j < cepstra_.cols; ++j) {
    if (!Forward(cepstra_.col(j))) return false;
    q.Pop();
  }
  return true;
}

// ---------------------------------------------------------------------------
// FrontendComponent_Waveform2Pitch

namespace {

// Samples in `ms` milliseconds at `rate`, truncated as the tracker does.
int64_t SamplesIn(double rate, double ms) {
  // At 16000 Hz, 10 ms give 160; at 22050 Hz, 220.5 becomes 220. NaN and values outside the 32-bit
  // range give -1, which keeps the cast defined and lets Init narrow the result.
  const double n = rate * 0.001 * ms;
  return std::isfinite(n) && n < 2147483647.0 && n > -2147483648.0 ? static_cast<int64_t>(n) : -1;
}

}  // namespace

FrontendComponent_Waveform2Pitch::FrontendComponent_Waveform2Pitch() : FrontendComponent("Waveform2Pitch") {}
FrontendComponent_Waveform2Pitch::~FrontendComponent_Waveform2Pitch() = default;

void FrontendComponent_Waveform2Pitch::StartTracker() {
  // The post-processor is built on a raw pointer to the source, so it goes before the source is
  // replaced.
  post_.reset();
  source_ = std::make_unique<PitchFeatureSource>(pitch_options);
  source_->tracker().set_pruning(prune);
  post_ = std::make_unique<PitchPostProcessor>(post_options, source_.get(), noise_seed);
  emitted_ = 0;
  finished_ = false;
  fed_ = false;
}

void FrontendComponent_Waveform2Pitch::Reset() {
  FrontendComponent::Reset();
  // Before Init the options are unchecked and there is nothing to restart. Afterwards, a changed
  // prune takes effect here.
  if (source_) StartTracker();
}

void FrontendComponent_Waveform2Pitch::Init() {
  FrontendComponent::Init();
  const PitchOptions& o = pitch_options;
  const std::string key = name() + "::";
  // With 0, the loop in Process would accept an empty queue and never end.
  if (o.frames_per_chunk < 1) SPEECH_FAIL("Init", key << "frames-per-chunk must be at least 1");
  if (o.frames_per_chunk > int64_t{kQueueFrames})
    SPEECH_FAIL("Init", key << "frames-per-chunk " << o.frames_per_chunk << " above the " << kQueueFrames
                            << " hops the queue holds");
  CheckPitchOptions(o, key);
  CheckPitchPostOptions(post_options, key);
  samples_per_hop_ = static_cast<int32_t>(SamplesIn(o.samp_freq, o.frame_shift_ms));
  if (samples_per_hop_ != input_dim)
    SPEECH_FAIL("Init", key << "frame-shift " << o.frame_shift_ms << " ms at " << key << "sample-frequency "
                            << o.samp_freq << " gives hops of " << samples_per_hop_
                            << " samples; the pipeline cuts hops of " << input_dim);
  // A chunk is that many whole hops.
  const int64_t per_chunk = int64_t{o.frames_per_chunk} * samples_per_hop_;
  if (per_chunk > (1 << 24))
    SPEECH_FAIL("Init", key << "frames-per-chunk " << o.frames_per_chunk << " makes chunks above 2^24 samples");
  samples_per_chunk_ = static_cast<int32_t>(per_chunk);
  StartTracker();
  output_dim = post_->Dimension();
  SizeOutput();
  frame_.resize(static_cast<size_t>(output_dim));
}

int64_t FrontendComponent_Waveform2Pitch::HeldBackFrames() const {
  const PitchTracker& t = source_->tracker();
  // Rounded up to whole shifts: a window of 100 samples, a lag of 82 and a shift of 40 give (182 +
  // 39) / 40 = 5 frames.
  const int64_t window = (int64_t{t.window_size()} + t.last_lag() + t.window_shift() - 1) / t.window_shift();
  // One more for the down-sampler's delay.
  return int64_t{pitch_options.frames_per_chunk} + post_options.normalization_right_context +
         std::max(0, pitch_options.max_frames_latency) + window + 1;
}

bool FrontendComponent_Waveform2Pitch::EachFrameWithItsHop() const {
  const PitchTracker& tracker = source_->tracker();
  const int64_t hop = samples_per_hop_;
  const int64_t in_rate = tracker.input_rate();
  const int64_t out_rate = static_cast<int64_t>(pitch_options.resample_freq);
  // A window shift longer than the hop at the analysis rate falls behind.
  if (in_rate <= 0 || out_rate <= 0 || int64_t{tracker.window_shift()} * in_rate > hop * out_rate) return false;
  const int64_t chunk = pitch_options.frames_per_chunk;
  const int64_t latency = std::max(0, pitch_options.max_frames_latency);
  const int64_t context = int64_t{post_options.normalization_right_context} - post_options.delay;
  // The down-sampler's output count repeats its pattern every unit of its
  // input rate; hops in step with it, and with the chunks, repeat the check.
  const int64_t unit = in_rate / std::gcd(in_rate, out_rate);
  const int64_t period = chunk * (unit / std::gcd(unit, hop));
  for (int64_t t = 0; t < period; ++t) {
    // Only whole chunks count as handed over: with chunks of 10, t = 3 still has 0 hops fed.
    const int64_t fed = (t + 1) / chunk * chunk;
    const int64_t tracked = tracker.FramesOfInput(fed * hop) - latency;
    // A delay above the right context makes context negative; without the zero case, frames would
    // count as ready before any was tracked.
    const int64_t ready = tracked <= 0 ? 0 : tracked - context;
    if (ready < t + 1) return false;
  }
  return true;
}

bool FrontendComponent_Waveform2Pitch::ForwardReady() {
  while (post_->FramesReady() > emitted_) {
    if (!SuccessorsHaveRoom()) return false;
    post_->ReadFrame(emitted_, frame_.data());
    if (!Forward(frame_.data())) return false;
    // Advanced only after a successful Forward, so a refused frame is read again under the same
    // index.
    ++emitted_;
  }
  return true;
}

bool FrontendComponent_Waveform2Pitch::Process() {
  if (inputs.empty()) return false;
  FrameQueue& q = inputs[0];
  // Frames refused earlier go out first; while they wait, no new audio is taken.
  if (!ForwardReady()) return false;
  const uint64_t hops = static_cast<uint64_t>(pitch_options.frames_per_chunk);
  const size_t hop = static_cast<size_t>(samples_per_hop_);
  // Hops short of a chunk stay queued: with chunks of 10, 25 hops make two rounds and leave 5 for
  // later audio or Flush.
  while (q.count >= hops) {
    chunk_.resize(static_cast<size_t>(samples_per_chunk_));
    for (uint64_t i = 0; i < hops; ++i) std::memcpy(chunk_.data() + i * hop, q.Frame(i), hop * sizeof(float));
    source_->AcceptSamples(chunk_.data(), static_cast<int64_t>(chunk_.size()));
    fed_ = true;
    // The hops are the tracker's now; frames a full successor cannot take
    // stay ready for the next call.
    for (uint64_t i = 0; i < hops; ++i) q.Pop();
    chunk_.clear();
    if (!ForwardReady()) return false;
  }
  return true;
}

// Can be called again after returning false: the queue is then empty and finished_ stops a second
// end of input, so the call just resumes forwarding.
bool FrontendComponent_Waveform2Pitch::Flush() {
  ToolkitAssert(!inputs.empty());
  FrameQueue& q = inputs[0];
  if (q.count > 0) {
    const size_t hop = static_cast<size_t>(samples_per_hop_);
    // Takes whatever is queued in one piece, so the size follows the queue and not
    // samples_per_chunk_.
    chunk_.resize(static_cast<size_t>(q.count) * hop);
    for (uint64_t i = 0; i < q.count; ++i) std::memcpy(chunk_.data() + i * hop, q.Frame(i), hop * sizeof(float));
    source_->AcceptSamples(chunk_.data(), static_cast<int64_t>(chunk_.size()));
    fed_ = true;
    q.Clear();
    chunk_.clear();
  }
  // A tracker that took audio ends its input: the frames that need only the
  // window, padded past the end, come out (also of an input shorter than
  // one chunk).
  if (fed_ && !finished_) {
    source_->InputFinished();
    finished_ = true;
  }
  if (!ForwardReady()) return false;
  // Only once every frame is out, because a new tracker discards the frames still waiting in the
  // old one.
  StartTracker();
  return true;
}

}  // namespace vela::speech

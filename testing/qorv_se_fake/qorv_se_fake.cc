// A stand-in for the outside neural library, for tests. Its "models" are
// text files whose first word names a rule over the spectrum the caller
// writes (N/2 + 1 real parts, then as many imaginary parts, after the
// state):
//   voice  the 300-3400 Hz share of the power, smoothed through the state
//          (unsmoothed without one); high for vowels, low for broad noise
//   music  how steadily the strongest bin stays put, through the state;
//          may go below 0 or above 1
//   script v0 v1 ...  the values in turn, one per Run
//   mos v0 v1 ...     (no bin count) a MOS model: inputs "input" and
//          "n_wins", the values in turn as its one output, its input
//          recorded up to the segment count
// so a wrong layout or a state not fed back changes the answer. The
// denoiser halves its input, with no delay.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media_engine/audio_processing/neural/qorv_library.h"
#include "testing/qorv_se_fake/qorv_se_fake.h"

using vela::media::apm::QorvDnnInference;
using vela::media::apm::QorvTcnnDenoiser;

namespace {

QorvFakeState g_state;

void Note(char event) {
  if (g_state.event_count + 1 < int(sizeof(g_state.events)))
    g_state.events[g_state.event_count++] = event;
}

enum class Rule { kNone, kVoice, kMusic, kScript, kMos };

class FakeInference final : public QorvDnnInference {
 public:
  ~FakeInference() override {
    ++g_state.destroys;
    Note('d');
  }

  int LoadModel(const char* path) override {
    ++g_state.paths_opened;
    snprintf(g_state.last_path, sizeof(g_state.last_path), "%s", path ? path : "");
    if (g_state.fail_model_load)
      return g_state.fail_model_load;
    FILE* file = path ? fopen(path, "r") : nullptr;
    if (!file)
      return 2;
    char word[32] = {0};
    int bins = 0;
    if (fscanf(file, "%31s", word) == 1 && !strcmp(word, "mos")) {
      float value;
      while (fscanf(file, "%f", &value) == 1)
        script_.push_back(value);
      fclose(file);
      rule_ = Rule::kMos;
      return script_.empty() ? 4 : 0;
    }
    rewind(file);
    if (fscanf(file, "%31s %d", word, &bins) != 2 || bins < 2 || bins > 1024) {
      fclose(file);
      return 3;
    }
    bins_ = bins;
    rule_ = !strcmp(word, "voice") ? Rule::kVoice : !strcmp(word, "music") ? Rule::kMusic
            : !strcmp(word, "script")                                      ? Rule::kScript
                                                                           : Rule::kNone;
    float value;
    while (rule_ == Rule::kScript && fscanf(file, "%f", &value) == 1)
      script_.push_back(value);
    fclose(file);
    if (rule_ == Rule::kNone || (rule_ == Rule::kScript && script_.empty()))
      return 4;
    state_bytes_ = g_state.no_state ? 0 : kQorvFakeStateBytes;
    short_input_ = g_state.short_input_bytes;
    short_output_ = g_state.short_output_bytes;
    return 0;
  }

  void Run(const void* input, void* output) override {
    ++g_state.runs;
    if (rule_ == Rule::kMos) {
      RunMos(static_cast<const float*>(input), static_cast<float*>(output));
      return;
    }
    const int in_bytes = state_bytes_ + 2 * bins_ * 4;
    g_state.last_input_bytes = std::min<int>(in_bytes, sizeof(g_state.last_input));
    memcpy(g_state.last_input, input, g_state.last_input_bytes);
    const float* in = static_cast<const float*>(input);
    float* out = static_cast<float*>(output);
    const int state_floats = state_bytes_ / 4;
    float state[kQorvFakeStateBytes / 4] = {0};
    memcpy(state, in, state_bytes_);
    const float* re = in + state_floats;
    const float* im = re + bins_;
    float result = 0;
    if (rule_ == Rule::kVoice) {
      // Frames of two 10 ms hops: bins are 50 Hz apart at any rate.
      double band = 0, all = 1e-12;
      for (int k = 0; k < bins_; ++k) {
        const double power = double(re[k]) * re[k] + double(im[k]) * im[k];
        const double hz = 50.0 * k;
        all += power;
        if (hz >= 300 && hz <= 3400)
          band += power;
      }
      const double share = band / all;
      const double smoothed = state_floats ? 0.5 * state[0] + 0.5 * share : share;
      state[0] = float(smoothed);
      result = float(std::clamp((smoothed - 0.5) / 0.4, 0.0, 1.0));
    } else if (rule_ == Rule::kMusic) {
      int peak = 0;
      double best = -1;
      for (int k = 1; k < bins_; ++k) {
        const double power = double(re[k]) * re[k] + double(im[k]) * im[k];
        if (power > best) {
          best = power;
          peak = k;
        }
      }
      const double same = state_floats && int(state[0]) == peak ? 1.0 : 0.0;
      const double stability = state_floats ? 0.8 * state[1] + 0.2 * same : same;
      state[0] = float(peak);
      state[1] = float(stability);
      result = float(1.2 * stability - 0.1);
    } else if (rule_ == Rule::kScript) {
      result = script_[next_++ % script_.size()];
    }
    memcpy(out, state, state_bytes_);
    out[state_floats] = result;
  }

  int GetTensorCount(int io) override {
    if (rule_ == Rule::kMos)
      return io == 0 ? (g_state.mos_zero_inputs ? 0 : 2) : (g_state.mos_zero_outputs ? 0 : 1);
    return state_bytes_ ? 2 : 1;
  }
  void GetTensorShape(int, int, int* dimensions) override {
    if (dimensions && rule_ == Rule::kMos)
      memcpy(dimensions, kQorvFakeMosShape, sizeof(kQorvFakeMosShape));
    else if (dimensions)
      dimensions[0] = 1;
  }
  const char* GetTensorName(int io, int index) override {
    if (rule_ == Rule::kMos && io == 0) {
      const char* set = index == 0 ? g_state.mos_input_name : g_state.mos_second_name;
      return set[0] ? set : index == 0 ? "input" : "n_wins";
    }
    if (rule_ == Rule::kMos)
      return "output";
    if (state_bytes_ && index == 0)
      return io == 0 ? "inputbuffer" : "outputbuffer";
    return io == 0 ? "spectrum" : "probability";
  }
  int GetTensorSize(int io, int index) override {
    if (rule_ == Rule::kMos)
      return io == 0 && index == 0 ? MosOffset() : 4;
    if (state_bytes_ && index == 0)
      return state_bytes_;
    return io == 0 ? 2 * bins_ * 4 - short_input_ : 4 - short_output_;
  }
  void SetTensorShape(int io, const int* dimensions, int) override {
    if (rule_ != Rule::kMos || io != 0 || !dimensions)
      return;
    memcpy(g_state.mos_shape, dimensions, sizeof(g_state.mos_shape));
    ++g_state.mos_shape_sets;
  }

 private:
  // Bytes of input 0 as set: segments x 24 x 15 floats.
  int MosOffset() const {
    if (g_state.mos_offset_set)
      return g_state.mos_offset;
    const int segments = g_state.mos_shape_sets ? g_state.mos_shape[0] : 1;
    return segments * kQorvFakeMosShape[1] * kQorvFakeMosShape[2] * 4;
  }
  // Reads input 0 and the count after it, as a library would.
  void RunMos(const float* in, float* out) {
    ++g_state.mos_runs;
    const int floats = MosOffset() / 4 + 1;
    g_state.mos_input_floats = std::clamp(floats, 0, int(sizeof(g_state.mos_input) / 4));
    memcpy(g_state.mos_input, in, g_state.mos_input_floats * sizeof(float));
    out[0] = script_[next_++ % script_.size()];
  }

  Rule rule_ = Rule::kNone;
  int bins_ = 0;
  int state_bytes_ = 0;
  int short_input_ = 0;
  int short_output_ = 0;
  std::vector<float> script_;
  size_t next_ = 0;
};

class FakeDenoiser final : public QorvTcnnDenoiser {
 public:
  ~FakeDenoiser() override {
    ++g_state.destroys;
    Note('d');
  }
  bool Init(const char* model_folder, int sample_rate, bool, const char*) override {
    ++g_state.paths_opened;
    snprintf(g_state.last_path, sizeof(g_state.last_path), "%s", model_folder ? model_folder : "");
    g_state.denoiser_rate = sample_rate;
    return !g_state.fail_denoiser_init;
  }
  void Process(const int16_t* input, int count, int16_t* output) override {
    ++g_state.runs;
    g_state.denoiser_last_count = count;
    for (int i = 0; i < count; ++i)
      output[i] = int16_t(input[i] / 2);
  }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) QorvFakeState* QorvFakeControl() { return &g_state; }

__attribute__((visibility("default"))) int CreateDnnInference(QorvDnnInference** object, int) {
  if (g_state.fail_create || !object || (g_state.fail_create_from > 0 && g_state.creates >= g_state.fail_create_from))
    return 1;
  *object = new FakeInference;
  ++g_state.creates;
  Note('c');
  return 0;
}

__attribute__((visibility("default"))) int CreateTcnnDenoiser(QorvTcnnDenoiser** object) {
  if (g_state.fail_create || !object || (g_state.fail_create_from > 0 && g_state.creates >= g_state.fail_create_from))
    return 1;
  *object = new FakeDenoiser;
  ++g_state.creates;
  Note('c');
  return 0;
}

#ifndef QORV_FAKE_WITHOUT_DESTROY
__attribute__((visibility("default"))) void DestoryDnnInference(QorvDnnInference* object) { delete object; }
__attribute__((visibility("default"))) void DestoryTcnnDenoiser(QorvTcnnDenoiser* object) { delete object; }
#endif

}  // extern "C"

// Test support for the noise suppressors: a repeatable capture signal, a
// capture path that calls a suppressor in the module's order, and the
// release suppressor run the way the release's module runs it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "media_engine/audio_processing/noise_suppression/noise_suppression_ext.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/ns/noise_suppressor.h"

namespace vela::media::apm::testing {

// Channel-major 10 ms frames: white noise all through (a different seed per
// channel) and, from the second second on, a two-tone burst in the first
// half of every second: the noise alone is what a suppressor must lower.
class CaptureSignal {
 public:
  CaptureSignal(int sample_rate_hz, size_t channels, int frames, unsigned seed = 7)
      : rate_(sample_rate_hz), channels_(channels), frame_length_(static_cast<size_t>(sample_rate_hz / 100)),
        samples_(channels * frame_length_ * static_cast<size_t>(frames)) {
    for (size_t ch = 0; ch < channels; ++ch) {
      std::mt19937 rng(seed + static_cast<unsigned>(ch));
      std::normal_distribution<float> noise(0.f, 300.f);
      for (int f = 0; f < frames; ++f) {
        for (size_t i = 0; i < frame_length_; ++i) {
          const double t = (static_cast<double>(f) * frame_length_ + i) / rate_;
          const bool burst = t >= 1.0 && std::fmod(t, 1.0) < 0.5;
          const double tone = burst ? 3000.0 * std::sin(2 * M_PI * 300 * t) + 1500.0 * std::sin(2 * M_PI * 1250 * t) : 0;
          samples_[Index(ch, f, i)] = static_cast<float>(tone) + noise(rng);
        }
      }
    }
  }
  int rate() const { return rate_; }
  size_t channels() const { return channels_; }
  size_t frame_length() const { return frame_length_; }
  int frames() const { return static_cast<int>(samples_.size() / (channels_ * frame_length_)); }
  const float* Frame(size_t ch, int f) const { return &samples_[Index(ch, f, 0)]; }
  // Frames of the first second: noise only.
  static constexpr int kNoiseOnlyFrames = 100;

 private:
  size_t Index(size_t ch, int f, size_t i) const {
    return (static_cast<size_t>(f) * channels_ + ch) * frame_length_ + i;
  }
  int rate_;
  size_t channels_;
  size_t frame_length_;
  std::vector<float> samples_;
};

// One capture buffer at the signal's rate and channel count.
class CapturePath {
 public:
  CapturePath(int rate, size_t channels)
      : buffer_(static_cast<size_t>(rate), channels, static_cast<size_t>(rate), channels,
                static_cast<size_t>(rate), channels) {}
  webrtc::AudioBuffer* buffer() { return &buffer_; }
  void Load(const CaptureSignal& signal, int f) {
    for (size_t ch = 0; ch < buffer_.num_channels(); ++ch) {
      std::copy_n(signal.Frame(ch, f), buffer_.num_frames(), buffer_.channels()[ch]);
    }
  }
  void Split() {
    if (buffer_.num_bands() > 1) buffer_.SplitIntoFrequencyBands();
  }
  void Merge() {
    if (buffer_.num_bands() > 1) buffer_.MergeFrequencyBands();
  }
  // The full band, channel after channel.
  std::vector<float> FullBand() const {
    std::vector<float> out;
    for (size_t ch = 0; ch < buffer_.num_channels(); ++ch) {
      out.insert(out.end(), buffer_.channels_const()[ch], buffer_.channels_const()[ch] + buffer_.num_frames());
    }
    return out;
  }
  // Every band of every channel.
  std::vector<float> Bands() const {
    std::vector<float> out;
    for (size_t ch = 0; ch < buffer_.num_channels(); ++ch) {
      for (size_t b = 0; b < buffer_.num_bands(); ++b) {
        const float* band = buffer_.split_bands_const(ch)[b];
        out.insert(out.end(), band, band + buffer_.num_frames_per_band());
      }
    }
    return out;
  }

 private:
  webrtc::AudioBuffer buffer_;
};

// One frame through `ns` as the module calls it: the full-band analysis
// before the split when the suppressor asks for it, else the low-band
// analysis after; processing; the merge. Returns the full band.
inline std::vector<float> RunFrame(webrtc::NoiseSuppression& ns, CapturePath& path, const CaptureSignal& signal,
                                   int f) {
  path.Load(signal, f);
  const bool full_band = ns.WantsFullBandAnalysis();
  if (full_band) ns.AnalyzeFullBand(path.buffer());
  path.Split();
  if (!full_band) ns.AnalyzeCaptureAudio(path.buffer());
  ns.ProcessCaptureAudio(path.buffer());
  path.Merge();
  return path.FullBand();
}

// The release suppressor on its own buffer, as the release's module drives
// it: split, Analyze, Process (unless `process` is false), merge. Stopped,
// or built at a rate it does not run at, the buffer is only split and
// merged: the capture as it passes a suppressor that leaves it alone.
// With `private_analysis` the analysis reads a second buffer, split by a
// filter of its own made with each suppressor, as the full-band class
// analyses.
class ReleaseSuppressor {
 public:
  ReleaseSuppressor(int rate, size_t channels, std::optional<webrtc::NsConfig::SuppressionLevel> target,
                    bool private_analysis = false)
      : rate_(rate), channels_(channels), private_analysis_(private_analysis), path_(rate, channels) {
    if (target) Restart(*target);
  }
  void Restart(webrtc::NsConfig::SuppressionLevel target) {
    webrtc::NsConfig config;
    config.target_level = target;
    suppressor_ = std::make_unique<webrtc::NoiseSuppressor>(config, rate_, channels_);
    if (private_analysis_) analysis_path_ = std::make_unique<CapturePath>(rate_, channels_);
  }
  void Stop() { suppressor_.reset(); }
  // `restart_before_process`: a new suppressor at that target between the
  // frame's analysis and its processing.
  std::vector<float> RunFrame(const CaptureSignal& signal, int f, bool process = true,
                              std::optional<webrtc::NsConfig::SuppressionLevel> restart_before_process = {}) {
    path_.Load(signal, f);
    path_.Split();
    if (suppressor_ && analysis_path_) {
      analysis_path_->Load(signal, f);
      analysis_path_->Split();
      suppressor_->Analyze(*analysis_path_->buffer());
    } else if (suppressor_) {
      suppressor_->Analyze(*path_.buffer());
    }
    if (restart_before_process) Restart(*restart_before_process);
    if (suppressor_ && process) suppressor_->Process(path_.buffer());
    path_.Merge();
    return path_.FullBand();
  }

 private:
  int rate_;
  size_t channels_;
  bool private_analysis_;
  CapturePath path_;
  std::unique_ptr<CapturePath> analysis_path_;
  std::unique_ptr<webrtc::NoiseSuppressor> suppressor_;
};

inline double Energy(const std::vector<float>& x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

}  // namespace vela::media::apm::testing

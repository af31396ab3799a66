#include "sdk/base/factory/audio_level_sink.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace zuv::base {
namespace {

std::mutex& StageMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AudioCaptureStage>& Stage() {
  static auto* stage = new std::shared_ptr<AudioCaptureStage>();
  return *stage;
}

}  // namespace

void AudioLevelSink::OnData(const void* audio_data,
                            int /*bits_per_sample*/,
                            int /*sample_rate*/,
                            size_t number_of_channels,
                            size_t number_of_frames) {
  if (!audio_data || number_of_channels == 0 || number_of_channels > kMaxChannels) return;
  // Checked before multiplying: a huge frame count must not wrap the product.
  if (number_of_frames > kMaxSamples / number_of_channels) return;
  const size_t count = number_of_channels * number_of_frames;
  const auto* samples = static_cast<const int16_t*>(audio_data);
  int peak = 0;
  for (size_t i = 0; i < count; ++i) {
    const int magnitude = samples[i] == -32768 ? 32767 : std::abs(int{samples[i]});
    if (magnitude > peak) peak = magnitude;
  }
  const uint16_t level = peak == 32767 ? 100 : static_cast<uint16_t>(peak / 32767.0f * 100);
  level_.store(level);
}

void SetAudioCaptureStage(std::shared_ptr<AudioCaptureStage> stage) {
  std::lock_guard<std::mutex> lock(StageMutex());
  Stage() = std::move(stage);
}

std::shared_ptr<AudioCaptureStage> GetAudioCaptureStage() {
  std::lock_guard<std::mutex> lock(StageMutex());
  return Stage();
}

}  // namespace zuv::base

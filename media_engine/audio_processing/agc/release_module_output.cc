// Runs the release's audio processing module (echo control AEC3, noise
// suppression, the high-pass filter and the AGC1 gain control: with the gain
// manager, the legacy adaptive-analog and the adaptive-digital stage) over
// 20 s of near-end speech with the far end's echo, and writes each frame's
// capture output and recommended analog level to a file.
//
// Built twice, linked once to the installed archive and once to the derived
// one: the patched gain-control members must leave the module's output as
// it was, byte for byte, while nothing calls what they add.
//
//   release_module_output <folder with near_48000.wav, far_48000.wav> <out>
// Exits 0 after writing <out>, 1 on a bad signal, a module error or a failed
// write.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "common_audio/wav_file.h"
#include "modules/audio_processing/include/audio_processing.h"
#ifdef VELA_DERIVED_ARCHIVE
#include "modules/audio_processing/agc/legacy/gain_control.h"
#endif

namespace {

constexpr int kRate = 48000;
constexpr size_t kFrame = kRate / 100;
constexpr int kFrames = 2000;  // 20 s
constexpr size_t kEchoDelay = kRate / 10;
constexpr int kDeviceLevel = 128;  // the microphone level that leaves the near end as recorded

std::vector<int16_t> ReadSignal(const std::string& path) {
  webrtc::WavReader reader(path);
  std::vector<int16_t> samples(reader.num_samples());
  samples.resize(reader.ReadSamples(samples.size(), samples.data()));
  if (reader.sample_rate() != kRate || reader.num_channels() != 1) samples.clear();
  return samples;
}

struct Setting {
  const char* name;
  bool manager;
  webrtc::AudioProcessing::Config::GainController1::Mode mode;
};

bool Run(const Setting& setting, const std::vector<int16_t>& near, const std::vector<int16_t>& far,
         FILE* out) {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
  config.high_pass_filter.enabled = true;
  config.gain_controller1.enabled = true;
  config.gain_controller1.mode = setting.mode;
  config.gain_controller1.analog_gain_controller.enabled = setting.manager;
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = webrtc::AudioProcessingBuilder().Create();
  apm->ApplyConfig(config);
  const webrtc::StreamConfig stream(kRate, 1);

  uint32_t noise = 12345;
  int level = kDeviceLevel;
  std::vector<int16_t> render(kFrame), capture(kFrame);
  for (int frame = 0; frame < kFrames; ++frame) {
    // The talker is quiet for the first 8 s, loud for the next 6 s, quiet again.
    const double talker = frame < 800 ? 0.08 : frame < 1400 ? 0.7 : 0.15;
    for (size_t i = 0; i < kFrame; ++i) {
      const size_t n = frame * kFrame + i;
      render[i] = far[n % far.size()];
      const double echo = n >= kEchoDelay ? 0.25 * far[(n - kEchoDelay) % far.size()] : 0.0;
      noise = noise * 1664525u + 1013904223u;
      const double hiss = static_cast<int32_t>(noise >> 16) % 61 - 30;
      double sample = (talker * near[n % near.size()] + echo + hiss) * level / kDeviceLevel;
      if (sample > 32767) sample = 32767;
      if (sample < -32768) sample = -32768;
      capture[i] = static_cast<int16_t>(sample);
    }
    if (apm->ProcessReverseStream(render.data(), stream, stream, render.data()) != 0) return false;
    apm->set_stream_delay_ms(100);
    apm->set_stream_analog_level(level);
    if (apm->ProcessStream(capture.data(), stream, stream, capture.data()) != 0) return false;
    level = apm->recommended_stream_analog_level();
    const int32_t recorded = level;
    if (std::fwrite(&recorded, sizeof(recorded), 1, out) != 1 ||
        std::fwrite(capture.data(), sizeof(int16_t), kFrame, out) != kFrame) {
      return false;
    }
  }
  std::printf("%s: final level %d\n", setting.name, level);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <signal folder> <output file>\n", argv[0]);
    return 1;
  }
  const std::string folder = argv[1];
  const std::vector<int16_t> near = ReadSignal(folder + "/near_48000.wav");
  const std::vector<int16_t> far = ReadSignal(folder + "/far_48000.wav");
  if (near.empty() || far.empty()) {
    std::fprintf(stderr, "no 48 kHz mono signals in %s\n", folder.c_str());
    return 1;
  }
#ifdef VELA_DERIVED_ARCHIVE
  // Only the derived archive has it (and refuses a null instance).
  std::printf("derived archive: %s\n",
              webrtc::WebRtcAgc_set_voice_probability(nullptr, 0.5f) == -1 ? "patched gain control" : "?");
#endif
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  using Mode = webrtc::AudioProcessing::Config::GainController1::Mode;
  const Setting settings[] = {
      {"gain manager", true, Mode::kAdaptiveAnalog},
      {"adaptive analog", false, Mode::kAdaptiveAnalog},
      {"adaptive digital", false, Mode::kAdaptiveDigital},
  };
  for (const Setting& setting : settings) {
    if (!Run(setting, near, far, out)) {
      std::fprintf(stderr, "%s: the module failed\n", setting.name);
      std::fclose(out);
      return 1;
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

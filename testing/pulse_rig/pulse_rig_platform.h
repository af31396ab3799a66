// Test support: engine tests on the devices of a private PulseAudio server.
// StartPlatformPulse runs the server, makes its defaults and points audio
// device modules made afterwards at the platform's devices;
// StopPlatformPulse undoes both; HearSink and HearToneOnSink read what a
// sink plays. Called from the test's main thread.
#pragma once

#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <string>

#include "media_engine/audio_device/audio_device_choice.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::testing {

// The server of `options` with `sink` and `source` as its defaults (each
// left as the server chose when empty). Null, with the reason to skip in `skip_why`, when PulseAudio
// cannot run here or the defaults are not taken.
inline std::unique_ptr<PulseRig> StartPlatformPulse(const PulseRigOptions& options, const std::string& sink,
                                                    const std::string& source, std::string* skip_why) {
  std::string why;
  auto rig = PulseRig::Start(options, &why);
  if (!rig) {
    *skip_why = "PulseAudio cannot run here: " + why;
    return nullptr;
  }
  if ((!sink.empty() && !rig->SetDefaultSink(sink)) || (!source.empty() && !rig->SetDefaultSource(source))) {
    *skip_why = "PulseAudio defaults not set";
    return nullptr;
  }
  vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kPlatform);
  return rig;
}

// Stops the server of StartPlatformPulse, if any, and returns modules made
// afterwards to the test devices.
inline void StopPlatformPulse(std::unique_ptr<PulseRig>& rig) {
  if (!rig)
    return;
  rig.reset();
  vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
}

// The dominant tone (100 to 4000 Hz) of the last `tail_ms` of `record_ms`
// recorded from the monitor of `sink`; a zero reading when less came. For
// a rig of the default rate and one channel.
inline ToneReading HearSink(PulseRig& rig, const std::string& sink, int record_ms, int tail_ms) {
  const size_t tail = static_cast<size_t>(48 * tail_ms);
  const auto pcm = rig.Record(sink + ".monitor", std::chrono::milliseconds(record_ms));
  if (!pcm || pcm->size() < tail)
    return {};
  return FindDominantTone(std::span<const int16_t>(*pcm).last(tail), 48000, 100, 4000);
}

// The last half second of a second of `sink` until its tone is `hz` (within
// 5 Hz), at most three times: the first recordings after a change may fall
// into the playout's start. The last reading.
inline ToneReading HearToneOnSink(PulseRig& rig, const std::string& sink, double hz) {
  ToneReading heard;
  for (int i = 0; i < 3; ++i) {
    heard = HearSink(rig, sink, 1000, 500);
    if (std::abs(heard.frequency_hz - hz) <= 5)
      break;
  }
  return heard;
}

}  // namespace vela::testing

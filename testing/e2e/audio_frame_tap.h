// Test support: how much of an engine's own tone reaches each of its raw
// audio observation points (the microphone's capture before audio
// processing, after it, and what is handed to the encoder). Each reading
// cuts the audio into 100 ms windows and counts those that carry the tone
// (testing/common/audio_gaps.h, CountToneWindows), so a tone gated on and off, or
// delivered short of real time, shows at the stage that does it and not
// before. ToneWindowsText is a reading as a peer's reply.
//
// Threads: AudioFrameTap's callbacks come on the engine's audio threads,
// everything else on the caller's; a reading blocks the caller for its
// length.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_listeners.h"
#include "testing/common/audio_gaps.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::testing {

// The first channel of the frames of each capture-side position, with the
// rate they came at.
class AudioFrameTap : public vela::rtc::RtcEngineAudioFrameObserver {
 public:
  // The engine's position bits and their names, in the order of capture.
  static constexpr unsigned kCaptured = 0x01;
  static constexpr unsigned kProcessed = 0x02;
  static constexpr unsigned kPublished = 0x04;
  static constexpr unsigned kPositions = kCaptured | kProcessed | kPublished;
  static constexpr const char* kNames[] = {"captured", "processed", "published"};

  struct Track {
    std::vector<int16_t> samples;
    int rate_hz = 0;
    // The longest wait for a frame (from the tap's start, between frames,
    // and to `Finish`): a device delivering in periods keeps it near its
    // period; one delivering in big blocks, near a block.
    std::chrono::steady_clock::duration longest_wait{};
    std::chrono::steady_clock::time_point last;
  };

  AudioFrameTap() {
    for (Track& t : tracks_) t.last = std::chrono::steady_clock::now();
  }
  // The reading ends: the wait since the last frame counts too.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Track& t : tracks_) Wait(t, std::chrono::steady_clock::now());
  }

  void OnCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override { Take(0, frame); }
  void OnProcessCapturedAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override { Take(1, frame); }
  void OnPublishAudioFrame(vela::rtc::RtcEngineAudioFrame& frame) override { Take(2, frame); }
  void OnPlaybackAudioFrame(vela::rtc::RtcEngineAudioFrame&) override {}
  void OnRemoteUserAudioFrame(const char*, vela::rtc::RtcEngineAudioFrame&) override {}

  Track track(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracks_[index];
  }

 private:
  void Take(size_t index, const vela::rtc::RtcEngineAudioFrame& frame) {
    if (!frame.buffer || frame.bytesPerSample != 2 || frame.channels <= 0 || frame.samples <= 0) return;
    const auto* pcm = static_cast<const int16_t*>(frame.buffer);
    std::lock_guard<std::mutex> lock(mutex_);
    Track& t = tracks_[index];
    Wait(t, std::chrono::steady_clock::now());
    t.rate_hz = frame.samplesPerSec;
    for (int i = 0; i < frame.samples; ++i) t.samples.push_back(pcm[i * frame.channels]);
  }

  static void Wait(Track& t, std::chrono::steady_clock::time_point now) {
    t.longest_wait = std::max(t.longest_wait, now - t.last);
    t.last = now;
  }

  mutable std::mutex mutex_;
  Track tracks_[3];
};

// "<windows> <with tone> <ms>" of a reading; <ms>: where its first half
// second of tone without a break starts (-1: none).
inline std::string ToneWindowsText(const ToneWindows& w) {
  return std::to_string(w.windows()) + " " + std::to_string(w.with_tone()) + " " +
         std::to_string(w.FirstRunMs(static_cast<size_t>(500 / std::max(w.window_ms, 1))));
}

// `ms` of the engine's capture side: for each of captured, processed and
// published, ToneWindowsText of the tone `hz` and the longest wait for a
// frame (ms). The reading is the engine's raw
// audio observer meanwhile (unregistering clears every observer: an engine
// with an observer of its own is not for this). With `wav_prefix` set,
// each position's audio is also written to "<prefix><name>.wav" (to listen
// to a failing reading).
inline std::string CaptureToneWindows(vela::rtc::RtcEngine* engine, int ms, double hz,
                                      const std::string& wav_prefix = "") {
  AudioFrameTap tap;
  if (engine->RegisterAudioFrameObserver(&tap) != 0 ||
      engine->EnableAudioFrameObserver(true, AudioFrameTap::kPositions) != 0) {
    engine->RegisterAudioFrameObserver(nullptr);
    return "none";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  engine->EnableAudioFrameObserver(false, AudioFrameTap::kPositions);
  engine->RegisterAudioFrameObserver(nullptr);
  tap.Finish();
  std::ostringstream out;
  for (size_t i = 0; i < 3; ++i) {
    const AudioFrameTap::Track t = tap.track(i);
    out << (i ? " " : "") << ToneWindowsText(CountToneWindows(t.samples, t.rate_hz, hz)) << " "
        << std::chrono::duration_cast<std::chrono::milliseconds>(t.longest_wait).count();
    if (!wav_prefix.empty() && t.rate_hz > 0)
      std::ofstream(wav_prefix + AudioFrameTap::kNames[i] + ".wav", std::ios::binary) << WavBytes(t.samples, t.rate_hz);
  }
  return out.str();
}

}  // namespace vela::testing

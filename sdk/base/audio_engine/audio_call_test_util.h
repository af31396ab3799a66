// Test-only: a call between two dependency factories whose platform audio
// devices run against a private PulseAudio server (testing/pulse_rig).
// Devices are picked by name; the call carries audio and a small video track.
#pragma once

#include <stdint.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/pc/loopback_call.h"
#include "modules/audio_device/include/audio_device.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base::testing {

// The index of the device called `name`, or -1.
inline int DeviceIndexOf(webrtc::AudioDeviceModule* adm, bool playout, const std::string& name) {
  const int16_t count = playout ? adm->PlayoutDevices() : adm->RecordingDevices();
  for (int16_t i = 0; i < count; ++i) {
    char device[webrtc::kAdmMaxDeviceNameSize] = {};
    char guid[webrtc::kAdmMaxGuidSize] = {};
    const int32_t rc =
        playout ? adm->PlayoutDeviceName(i, device, guid) : adm->RecordingDeviceName(i, device, guid);
    if (rc == 0 && name == device) return i;
  }
  return -1;
}

// Selects the device called `name` (a test failure when there is none).
inline void RouteDevice(webrtc::AudioDeviceModule* adm, bool playout, const char* name) {
  const int index = DeviceIndexOf(adm, playout, name);
  ASSERT_GE(index, 1) << name;
  const auto i = static_cast<uint16_t>(index);
  ASSERT_EQ(playout ? adm->SetPlayoutDevice(i) : adm->SetRecordingDevice(i), 0) << name;
}

// Routes one side: its microphone and its speaker, by name.
inline void RouteSide(PeerConnectionDependencyFactory& side, const char* microphone, const char* speaker) {
  RouteDevice(side.audio_device(), false, microphone);
  RouteDevice(side.audio_device(), true, speaker);
}

// A dependency factory over the platform device, gathering on loopback.
inline std::shared_ptr<PeerConnectionDependencyFactory> MakePlatformAudioFactory(
    std::shared_ptr<vela::media::MvxConfig> config) {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = vela::media::AudioDeviceChoice::kPlatform;
  return PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false, std::move(config), env);
}

// Starts a call from `caller` to `callee` into `call` and waits until the
// caller records, the callee plays and the jitter buffer has started.
// `configure`, when given, adjusts the call's configuration first (the
// rewrites of its descriptions, for instance).
inline void StartAudioCall(PeerConnectionDependencyFactory& caller,
                           PeerConnectionDependencyFactory& callee,
                           std::unique_ptr<vela::media::LoopbackCall>& call,
                           const std::function<void(vela::media::LoopbackCallConfig&)>& configure = {}) {
  using namespace std::chrono_literals;
  vela::media::LoopbackCallConfig config;
  config.width = 160;
  config.height = 90;
  config.fps = 10;
  if (configure) configure(config);
  config.caller_factory = caller.GetPeerConnectionFactory().get();
  config.callee_factory = callee.GetPeerConnectionFactory().get();
  call = std::make_unique<vela::media::LoopbackCall>(config);
  ASSERT_TRUE(call->Start()) << call->error();
  ASSERT_TRUE(call->WaitConnected(10000)) << call->error();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(caller.audio_device()->Recording() && callee.audio_device()->Playing()))
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(caller.audio_device()->Recording());
  ASSERT_TRUE(callee.audio_device()->Playing());
  std::this_thread::sleep_for(700ms);
}

// What a sink plays now: a second of its monitor at 48 kHz mono, the last
// half of it (the first half may still hold what played before). Empty,
// with a test failure, when the recording fails or comes back short.
inline std::vector<int16_t> HearSink(vela::testing::PulseRig& rig, const std::string& sink) {
  std::string error;
  const auto pcm = rig.Record(sink + ".monitor", std::chrono::milliseconds(1000), 1, &error);
  EXPECT_TRUE(pcm) << error;
  constexpr size_t kHalfSecond = 24000;
  if (!pcm || pcm->size() < kHalfSecond) {
    ADD_FAILURE() << "recorded " << (pcm ? pcm->size() : 0) << " samples of " << sink;
    return {};
  }
  const auto tail = std::span(*pcm).last(kHalfSecond);
  return {tail.begin(), tail.end()};
}

// HearSink until its dominant tone is `hz` (within 5 Hz), at most `tries`
// recordings: the sine sources of the rig deliver in bursts below real time,
// so one half second can fall in a gap the far end fills with silence. The
// last recording when the tone never shows.
inline std::vector<int16_t> HearToneOnSink(vela::testing::PulseRig& rig, const std::string& sink, double hz,
                                           int tries = 3) {
  std::vector<int16_t> pcm;
  for (int i = 0; i < tries; ++i) {
    pcm = HearSink(rig, sink);
    if (std::abs(vela::testing::FindDominantTone(pcm, 48000).frequency_hz - hz) <= 5) break;
  }
  return pcm;
}

}  // namespace zuv::base::testing

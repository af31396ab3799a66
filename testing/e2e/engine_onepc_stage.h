// The call stage of the default-path call tests and benches: the
// scheduling and conference fixtures with the loopback media server, and
// alice and bob (and carol, who joins late) as engines in peer processes of
// their own (the including program in peer mode when `kPeerUserEnv` is set;
// its main calls `PeerOrTestsMain`, which runs `RunPeer` or the peer of the
// derived stage's kind). A peer drives its engine through the C++ API,
// or through the C API when started so. Every test makes and ends its own
// stage.
//
// Threads: the test's thread drives the stage and the peers; each peer's
// reader thread records its events.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The media headers first: their unqualified rtc:: names would otherwise
// find vela::rtc.
#include "api/video/i420_buffer.h"
#include "media_engine/fec/fec_process_counts.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "testing/media_server/counter_watch.h"
#include "testing/peer_process/peer_event_log.h"
#include "testing/peer_process/peer_process.h"
#include "testing/common/process_counts.h"
#include "testing/pulse_rig/pulse_rig_platform.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"
#include "include/vela/rtc_engine_video_sink.h"
#include "include/vela/vela_rtc_c.h"
#include "testing/common/counter_camera.h"
#include "testing/common/audio_gaps.h"
#include "testing/e2e/audio_frame_tap.h"
#include "testing/e2e/e2e_program.h"

namespace vela::onepc_e2e {

using vela::publish_e2e::Eventually;
using vela::publish_e2e::kApp;
using vela::publish_e2e::kChannel;
using vela::rtc::RtcEngine;
using vela::testing::PeerProcess;

// Peer mode: the user the peer joins as; the other settings of the peer.
constexpr char kPeerUserEnv[] = "VELA_ONEPC_E2E_PEER";
constexpr char kSchedulingEnv[] = "VELA_ONEPC_E2E_SCHEDULING";
constexpr char kCaEnv[] = "VELA_ONEPC_E2E_CA";
constexpr char kWorkDirEnv[] = "VELA_ONEPC_E2E_DIR";
constexpr char kToneEnv[] = "VELA_ONEPC_E2E_HZ";
constexpr char kCounterBaseEnv[] = "VELA_ONEPC_E2E_BASE";
constexpr char kExtrasEnv[] = "VELA_ONEPC_E2E_EXTRAS";
// "1": the peer drives its engine through the C API.
constexpr char kCApiEnv[] = "VELA_ONEPC_E2E_C_API";
// A camera id: the peer's engine publishes that camera of its own in place
// of the pushed counter pattern.
constexpr char kCameraEnv[] = "VELA_ONEPC_E2E_CAMERA";
// "test": the peer's engine takes the hardware-free audio device (its
// default 440 Hz captured, no playout device listed) in place of the
// peer's PulseAudio server, whose readings ("tones", "hear") then stay
// silent.
constexpr char kAudioDeviceEnv[] = "VELA_ONEPC_E2E_AUDIO_DEVICE";
// "<width>x<height>": the size the peer's pushed camera and encoder run at
// in place of kWidth x kHeight (a 720p call, say).
constexpr char kSizeEnv[] = "VELA_ONEPC_E2E_SIZE";
// Frames per second of the peer's pushed camera and encoder in place of
// kFps (a 30 fps call against a browser, say).
constexpr char kFpsEnv[] = "VELA_ONEPC_E2E_FPS";

using vela::e2e::kDefaultPathExtras;
constexpr const char* kMultiPcExtras = vela::e2e::kMultiConnectionExtras;

constexpr char kSpeaker[] = "spk";
constexpr char kMicrophone[] = "mic";
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 15;
// The camera's simulcast layers in the built-in configuration at that size.
const std::set<int> kLayerWidths = {320, 640};
// Each engine's counters stay in its own half of the 16-bit counter space.
constexpr int kCounterHalf = vela::media::SyntheticVideoSource::kCounterModulo / 2;

struct User {
  const char* name;
  int tone_hz;
  int counter_base;
};
constexpr User kAlice{"alice", 440, 0};
constexpr User kBob{"bob", 660, kCounterHalf};
// The third participant's counters start in the middle of alice's half,
// far above any counter alice reaches in a test.
constexpr User kCarol{"carol", 970, kCounterHalf / 2};

// A user's tone keeps kToneSpacingHz from every other user's tone and its
// low harmonics (1 to 4 times), and from the sum and difference of any two
// others'. The far end's playout, coded and mixed, carries those tones and
// products; a steady microphone tone at one of them follows that playout
// exactly, so the sender's echo canceller models it as echo and suppresses
// it, for up to a minute once its filter converged on it (carol at 880 Hz,
// alice's octave, went unheard for 10 s to more than 60 s).
constexpr int kToneSpacingHz = 60;
constexpr bool ToneClearOf(int tone, int product) {
  return tone - product >= kToneSpacingHz || product - tone >= kToneSpacingHz;
}
constexpr bool TonesApart(std::span<const User> users) {
  const size_t n = users.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      for (int k = 1; k <= 4; ++k) {
        if (!ToneClearOf(users[i].tone_hz, k * users[j].tone_hz)) return false;
      }
      for (size_t m = j + 1; m < n; ++m) {
        if (m == i) continue;
        const int a = users[j].tone_hz, b = users[m].tone_hz;
        if (!ToneClearOf(users[i].tone_hz, a + b) || !ToneClearOf(users[i].tone_hz, a > b ? a - b : b - a)) {
          return false;
        }
      }
    }
  }
  return true;
}
constexpr User kCallUsers[] = {kAlice, kBob, kCarol};
static_assert(TonesApart(kCallUsers), "a user's tone is a harmonic or an intermodulation product of the others'");
// The counters a test reads of one user: from its base on, below this many
// more.
constexpr int kCounterSpan = kCounterHalf / 2;

inline std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// ---- Peer mode --------------------------------------------------------------

// What the peer's application sees, as text lines sent to the test:
//   "join:<result>", "leave:<result>", "online:<uid>", "offline:<uid>:<reason>",
//   "error:<code>:<message>", "vpub:<old>-><new>", "apub:<old>-><new>",
//   "video:<uid>:<old>-><new>", "audio:<uid>:<old>-><new>",
//   "track:<uid>:<audio>:<video>", "first-frame:<uid>:<track>", "first-audio:<uid>".
class PeerListener : public vela::rtc::RtcEngineEventListener {
 public:
  void OnJoinChannelResult(int result, const char*, const char*, int) override { Emit("join:" + std::to_string(result)); }
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats) override { Emit("leave:" + std::to_string(result)); }
  void OnRemoteUserOnLineNotify(const char* uid, int) override { Emit("online:" + Str(uid)); }
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason reason) override {
    Emit("offline:" + Str(uid) + ":" + std::to_string(static_cast<int>(reason)));
  }
  void OnOccurError(int error, const char* msg) override { Emit("error:" + std::to_string(error) + ":" + Str(msg)); }
  void OnVideoPublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n, int,
                                  const char*) override {
    Change("vpub:", o, n);
  }
  void OnAudioPublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n, int,
                                  const char*) override {
    Change("apub:", o, n);
  }
  void OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int, const char*) override {
    Change("video:" + Str(uid) + ":", o, n);
  }
  void OnAudioSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int, const char*) override {
    Change("audio:" + Str(uid) + ":", o, n);
  }
  void OnRemoteTrackAvailableNotify(const char* uid, vela::rtc::RtcEngineAudioTrack audio,
                                    vela::rtc::RtcEngineVideoTrack video) override {
    Emit("track:" + Str(uid) + ":" + std::to_string(audio) + ":" + std::to_string(video));
  }
  void OnFirstVideoFrameReceived(const char* uid, vela::rtc::RtcEngineVideoTrack track, int) override {
    Emit("first-frame:" + Str(uid) + ":" + std::to_string(track));
  }
  void OnFirstAudioPacketReceived(const char* uid, int) override { Emit("first-audio:" + Str(uid)); }
  // The statistics callbacks: "stats:<rtt ms>:<receive kbit/s>:<send kbit/s>:<receive loss %>:<sent audio
  // kbit/s>:<sent video kbit/s>:<received audio kbit/s>:<received video kbit/s>" (the round trip is twice the
  // last-mile delay), "rvstats:<uid>:<track>:<w>x<h>:<bit/s>:<decoded fps>:<rendered fps>:<FEC recovered>",
  // "rastats:<uid>:<bit/s>:<loss %>", "lvstats:<track>:<bit/s>:<sent fps>", "lastats:<bit/s>",
  // "quality:<rtt ms>:<receive kbit/s>:<send kbit/s>:<loss %>:<network type>",
  // "volume:<uid>:<volume>:<vad>" for each speaker of a volume indication.
  void OnStats(const vela::rtc::RtcEngineStats& s) override {
    Emit("stats:" + std::to_string(2 * s.lastmileDelay) + ":" + std::to_string(s.receivedBitrate) + ":" +
         std::to_string(s.sentBitrate) + ":" + std::to_string(s.receiveLossRate) + ":" +
         std::to_string(s.sentAudioBitrate) + ":" + std::to_string(s.sentVideoBitrate) + ":" +
         std::to_string(s.receivedAudioBitrate) + ":" + std::to_string(s.receivedVideoBitrate));
  }
  void OnQualityReport(const vela::rtc::tagQualityReport& q) override {
    Emit("quality:" + std::to_string(q.rtt) + ":" + std::to_string(q.receiveBitrate) + ":" +
         std::to_string(q.sendBitrate) + ":" + std::to_string(q.lossRate) + ":" + Str(q.networkType));
  }
  void OnAudioVolumeIndication(const vela::rtc::AudioVolumeInfo* speakers, unsigned int count) override {
    for (unsigned int i = 0; speakers && i < count; ++i) {
      Emit("volume:" + Str(speakers[i].uid.c_str()) + ":" + std::to_string(speakers[i].volume) + ":" +
           std::to_string(speakers[i].vad));
    }
  }
  void OnRemoteVideoStats(const vela::rtc::RemoteVideoStats& s) override {
    Emit("rvstats:" + Str(s.userId.c_str()) + ":" + std::to_string(s.videoTrack) + ":" + std::to_string(s.width) +
         "x" + std::to_string(s.height) + ":" + std::to_string(s.receivedBitrate) + ":" +
         std::to_string(s.decoderOutputFrameRate) + ":" + std::to_string(s.rendererOutputFrameRate) + ":" +
         std::to_string(s.fecRecoveredPackets));
  }
  void OnRemoteAudioStats(const vela::rtc::RemoteAudioStats& s) override {
    Emit("rastats:" + Str(s.userId.c_str()) + ":" + std::to_string(s.receivedBitrate) + ":" +
         std::to_string(s.audioLossRate));
  }
  void OnLocalVideoStats(const vela::rtc::LocalVideoStats& s) override {
    Emit("lvstats:" + std::to_string(s.videoTrack) + ":" + std::to_string(s.sentBitrate) + ":" +
         std::to_string(s.sentFrameRate));
  }
  void OnLocalAudioStats(const vela::rtc::LocalAudioStats& s) override { Emit("lastats:" + std::to_string(s.sentBitrate)); }
  // "amuted:<uid>:<0|1>", "vmuted:<uid>:<0|1>:<track>".
  void OnUserAudioMuted(const char* uid, bool mute) override { Emit("amuted:" + Str(uid) + ":" + std::to_string(mute)); }
  void OnUserVideoMuted(const char* uid, bool mute, vela::rtc::RtcEngineVideoTrack track) override {
    Emit("vmuted:" + Str(uid) + ":" + std::to_string(mute) + ":" + std::to_string(track));
  }
  // "nq:<uid>:<up>:<down>" (the local user's uid is null), "warn:<code>:<message>".
  void OnNetworkQualityChanged(const char* uid, vela::rtc::RtcEngineNetworkQuality up,
                               vela::rtc::RtcEngineNetworkQuality down) override {
    Emit("nq:" + Str(uid) + ":" + std::to_string(up) + ":" + std::to_string(down));
  }
  void OnOccurWarning(int warn, const char* msg) override { Emit("warn:" + std::to_string(warn) + ":" + Str(msg)); }
  // "conn:<status>:<reason>".
  void OnConnectionStatusChanged(vela::rtc::RtcEngineConnectionStatus status,
                                 vela::rtc::RtcEngineConnectionStatusChangeReason reason) override {
    Emit("conn:" + std::to_string(status) + ":" + std::to_string(reason));
  }
  // "spub:<old>-><new>", "screen:<uid>:<old>-><new>", "type:<uid>:<old>-><new>".
  void OnScreenSharePublishStateChanged(vela::rtc::RtcEnginePublishState o, vela::rtc::RtcEnginePublishState n, int,
                                        const char*) override {
    Change("spub:", o, n);
  }
  void OnScreenShareSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                          vela::rtc::RtcEngineSubscribeState n, int, const char*) override {
    Change("screen:" + Str(uid) + ":", o, n);
  }
  void OnSubscribeStreamTypeChanged(const char* uid, vela::rtc::RtcEngineVideoStreamType o,
                                    vela::rtc::RtcEngineVideoStreamType n, int, const char*) override {
    Change("type:" + Str(uid) + ":", o, n);
  }

 private:
  static std::string Str(const char* s) { return s ? s : "(null)"; }
  static void Emit(const std::string& text) { vela::testing::EmitPeerLine("ev " + text); }
  // "<prefix><old>-><new>" of a state change.
  static void Change(const std::string& prefix, int o, int n) {
    Emit(prefix + std::to_string(o) + "->" + std::to_string(n));
  }
};

// The same lines from the C API's handler table.
class CApiPeerListener {
 public:
  CApiPeerListener() {
    table_.OnJoinChannelResult = [](VelaRtcEventHandler*, int result, const char*, const char*, int) {
      Emit("join:" + std::to_string(result));
    };
    table_.OnLeaveChannelResult = [](VelaRtcEventHandler*, int result, const VelaRtcEngineStats*) {
      Emit("leave:" + std::to_string(result));
    };
    table_.OnRemoteUserOnLineNotify = [](VelaRtcEventHandler*, const char* uid, int) { Emit("online:" + Str(uid)); };
    table_.OnRemoteUserOffLineNotify = [](VelaRtcEventHandler*, const char* uid, int reason) {
      Emit("offline:" + Str(uid) + ":" + std::to_string(reason));
    };
    table_.OnOccurError = [](VelaRtcEventHandler*, int error, const char* msg) {
      Emit("error:" + std::to_string(error) + ":" + Str(msg));
    };
    table_.OnVideoPublishStateChanged = [](VelaRtcEventHandler*, int o, int n, int, const char*) {
      Emit("vpub:" + std::to_string(o) + "->" + std::to_string(n));
    };
    table_.OnAudioPublishStateChanged = [](VelaRtcEventHandler*, int o, int n, int, const char*) {
      Emit("apub:" + std::to_string(o) + "->" + std::to_string(n));
    };
    table_.OnVideoSubscribeStateChanged = [](VelaRtcEventHandler*, const char* uid, int o, int n, int, const char*) {
      Emit("video:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n));
    };
    table_.OnAudioSubscribeStateChanged = [](VelaRtcEventHandler*, const char* uid, int o, int n, int, const char*) {
      Emit("audio:" + Str(uid) + ":" + std::to_string(o) + "->" + std::to_string(n));
    };
    table_.OnRemoteTrackAvailableNotify = [](VelaRtcEventHandler*, const char* uid, int audio, int video) {
      Emit("track:" + Str(uid) + ":" + std::to_string(audio) + ":" + std::to_string(video));
    };
    table_.OnFirstVideoFrameReceived = [](VelaRtcEventHandler*, const char* uid, int track, int) {
      Emit("first-frame:" + Str(uid) + ":" + std::to_string(track));
    };
    table_.OnUserAudioMuted = [](VelaRtcEventHandler*, const char* uid, bool mute) {
      Emit("amuted:" + Str(uid) + ":" + std::to_string(mute));
    };
    table_.OnUserVideoMuted = [](VelaRtcEventHandler*, const char* uid, bool mute, int track) {
      Emit("vmuted:" + Str(uid) + ":" + std::to_string(mute) + ":" + std::to_string(track));
    };
  }
  VelaRtcEventHandler* table() { return &table_; }

 private:
  static std::string Str(const char* s) { return s ? s : "(null)"; }
  static void Emit(const std::string& text) { vela::testing::EmitPeerLine("ev " + text); }
  VelaRtcEventHandler table_{};
};

// A program's reader of a frame counter the synthetic pattern does not carry
// (another camera's pattern); empty by default. Set before the peer starts.
using CounterDecoder = std::function<std::optional<int>(const webrtc::I420BufferInterface&)>;
inline CounterDecoder& OtherCounterDecoder() {
  static CounterDecoder decoder;
  return decoder;
}

// The counters of the remote camera frames the application's sink gets, and
// the mean luma of the latest frame (a black frame reads near 0); its first
// frame is the event "decoded".
class CounterSink : public vela::rtc::RtcEngineVideoStreamSink {
 public:
  void OnFrame(vela::rtc::RtcEngineVideoFrame& frame) override {
    if (!decoded_.exchange(true)) vela::testing::EmitPeerLine("ev decoded");
    if (!frame.data || frame.width <= 0 || frame.height <= 0) {
      watch_.Record(std::nullopt, frame.width, frame.height);
      return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(frame.data);
    // Every 4th pixel of every 4th row.
    long long sum = 0, n = 0;
    for (int y = 0; y < frame.height; y += 4) {
      const uint8_t* row = data + frame.offset[0] + static_cast<size_t>(y) * frame.stride[0];
      for (int x = 0; x < frame.width; x += 4, ++n) sum += row[x];
    }
    luma_ = n ? static_cast<int>(sum / n) : -1;
    rtc::scoped_refptr<webrtc::I420Buffer> copy =
        webrtc::I420Buffer::Copy(frame.width, frame.height, data + frame.offset[0], frame.stride[0],
                                 data + frame.offset[1], frame.stride[1], data + frame.offset[2], frame.stride[2]);
    std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*copy);
    if (!counter && OtherCounterDecoder()) counter = OtherCounterDecoder()(*copy);
    watch_.Record(counter, frame.width, frame.height);
    std::lock_guard<std::mutex> lock(latest_mutex_);
    latest_ = copy;
  }
  // "<r> <g> <b>" of a pixel of the latest frame (BT.601, limited range, as
  // a renderer shows it); "none" outside it or before a frame.
  std::string Pixel(int x, int y) const {
    std::lock_guard<std::mutex> lock(latest_mutex_);
    if (!latest_ || x < 0 || y < 0 || x >= latest_->width() || y >= latest_->height()) return "none";
    const double l = 1.164 * (latest_->DataY()[y * latest_->StrideY() + x] - 16);
    const double u = latest_->DataU()[(y / 2) * latest_->StrideU() + x / 2] - 128;
    const double v = latest_->DataV()[(y / 2) * latest_->StrideV() + x / 2] - 128;
    auto clamp = [](double c) { return std::clamp(static_cast<int>(c + 0.5), 0, 255); };
    return std::to_string(clamp(l + 1.596 * v)) + " " + std::to_string(clamp(l - 0.392 * u - 0.813 * v)) + " " +
           std::to_string(clamp(l + 2.017 * u));
  }
  vela::media_server::CounterWatch::Figures figures() const { return watch_.figures(); }
  int luma() const { return luma_; }
  void RestartGapMeasurement() { watch_.RestartGapMeasurement(); }

 private:
  vela::media_server::CounterWatch watch_;
  std::atomic<bool> decoded_{false};
  std::atomic<int> luma_{-1};
  mutable std::mutex latest_mutex_;
  rtc::scoped_refptr<webrtc::I420Buffer> latest_;
};


// Commands (one line each, replies "re <seq> <text>"):
//   "join" -> JoinChannel's result; "leave" -> LeaveChannel's;
//   "camera <0|1>" -> PublishLocalVideoStream's; "sink <uid>" ->
//   AddRemoteVideoSink's; "figures" -> "<frames> <readable> <first> <last>
//   <out_of_order> <width> <height> <since_last_ms>" of the sink; "hear" ->
//   "<hz> <rms>": the dominant tone and level of the last half second of a
//   second the engine played out (its PulseAudio server's speaker monitor).
// The peer process's private PulseAudio server (speaker kSpeaker, the
// user's tone on kMicrophone), log and cache directories and the test CA;
// null (with `why`) when the server cannot start.
inline std::unique_ptr<vela::testing::PulseRig> PreparePeerProcess(const std::string& user, std::string* why) {
  const std::string dir = Env(kWorkDirEnv);
  std::filesystem::create_directories(dir + "/" + user + "-logs");
  std::filesystem::create_directories(dir + "/" + user + "-state");
  const int hz = std::stoi(Env(kToneEnv));
  auto rig = vela::testing::StartPlatformPulse({.sinks = {kSpeaker}, .tone_microphones = {{kMicrophone, hz}}}, kSpeaker,
                                               kMicrophone, why);
  if (!rig) return nullptr;
  if (Env(kAudioDeviceEnv) == "test") vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  RtcEngine::SetLogDirPath((dir + "/" + user + "-logs").c_str());
  vela::e2e::JoinStage::KeepHttpDnsOnLoopback(dir + "/" + user + "-state");
  vela::e2e::JoinStage::TrustTestCa(Env(kCaEnv));
  return rig;
}

// "tones <hz>..." -> "<amplitude>... <rms>": the level of each tone (within
// 10 Hz; fraction of full scale) in the last half second of a second the
// engine played out, and the level of all of it.
inline std::string HearTones(vela::testing::PulseRig& rig, std::istringstream& in) {
  const auto pcm = rig.Record(std::string(kSpeaker) + ".monitor", std::chrono::milliseconds(1000));
  const size_t tail = 48 * 500;
  if (!pcm || pcm->size() < tail) return "none";
  const std::span<const int16_t> last = std::span<const int16_t>(*pcm).last(tail);
  std::ostringstream out;
  for (double hz; in >> hz;) out << vela::testing::ToneAmplitudeNear(last, 48000, hz, 10) << " ";
  out << vela::testing::RmsLevel(last);
  return out.str();
}

// "<threads> <descriptors> <resident bytes, allocator trimmed> <live heap
// bytes>" of the peer process.
inline std::string ProcessCounts() {
  return std::to_string(vela::testing::CountThreads()) + " " + std::to_string(vela::testing::CountDescriptors()) + " " +
         std::to_string(vela::testing::TrimmedResidentBytes()) + " " + std::to_string(vela::testing::LiveHeapBytes());
}

class Peer {
 public:
  Peer() : user_(Env(kPeerUserEnv)) {
    rig_ = PreparePeerProcess(user_, &why_);
    if (!rig_) return;
    engine_ = RtcEngine::Create(Env(kExtrasEnv).c_str());
    if (!engine_) {
      why_ = "no engine";
      return;
    }
    engine_->SetEngineEventListener(&listener_);
    int width = kWidth, height = kHeight;
    if (const std::string size = Env(kSizeEnv); !size.empty() && sscanf(size.c_str(), "%dx%d", &width, &height) != 2) {
      why_ = "bad size " + size;
      RtcEngine::Destroy(engine_);
      engine_ = nullptr;
      return;
    }
    const int fps = Env(kFpsEnv).empty() ? kFps : std::stoi(Env(kFpsEnv));
    vela::rtc::RtcEngineVideoEncoderConfiguration config;
    config.dimensions = {width, height};
    config.frameRate = fps;
    config.degradation = 2;  // keeps the size on a busy host
    engine_->SetVideoEncoderConfiguration(config);
    const std::string camera = Env(kCameraEnv);
    if (camera.empty()) {
      engine_->SetExternalVideoSource(true, vela::rtc::RtcEngineVideoTrackCamera);
    } else if (engine_->GetVideoDeviceManager()->SetCurrentCameraID(camera.c_str()) != 0) {
      why_ = "no camera " + camera;
      RtcEngine::Destroy(engine_);
      engine_ = nullptr;
      return;
    }
    engine_->SubscribeAllRemoteAudioStreams(true);
    engine_->SubscribeAllRemoteVideoStreams(true);
    engine_->PublishLocalAudioStream(true);
    engine_->PublishLocalVideoStream(true);
    if (camera.empty()) {
      pusher_ = std::make_unique<vela::testing::CounterCamera>(engine_, std::stoi(Env(kCounterBaseEnv)), width,
                                                               height, fps);
    }
  }
  ~Peer() {
    pusher_.reset();
    if (engine_) {
      engine_->RemoveRemoteVideoSink(&sink_, sink_uid_.c_str(), vela::rtc::RtcEngineVideoTrackCamera);
      for (auto& [key, sink] : more_sinks_) {
        const auto [uid, track] = SinkTarget(key);
        engine_->RemoveRemoteVideoSink(sink.get(), uid.c_str(), track);
      }
      engine_->SetEngineEventListener(nullptr);
      RtcEngine::Destroy(engine_);
    }
    vela::testing::StopPlatformPulse(rig_);
  }

  bool ok() const { return engine_ != nullptr; }
  const std::string& why() const { return why_; }
  // The peer's PulseAudio server and engine (a derived peer's own commands
  // read them).
  vela::testing::PulseRig& rig() { return *rig_; }
  RtcEngine* engine() { return engine_; }
  // The pushed counter camera; null when the peer publishes a camera of its
  // own.
  const vela::testing::CounterCamera* camera() const { return pusher_.get(); }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "join") {
      const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, user_);
      const std::string url = Env(kSchedulingEnv);
      vela::rtc::RtcEngineAuthInfo info;
      info.channelId = kChannel;
      info.userId = user_.c_str();
      info.appId = kApp;
      info.token = token.c_str();
      info.gslbServer = url.c_str();
      return std::to_string(engine_->JoinChannel(info, user_.c_str()));
    }
    if (command == "leave") return std::to_string(engine_->LeaveChannel());
    if (command == "camera") {
      int on = 0;
      in >> on;
      return std::to_string(engine_->PublishLocalVideoStream(on != 0));
    }
    // The first uid's sink is the peer's own; each further uid gets one of
    // its own. "<uid>#2" names the sink on `uid`'s screen share.
    if (command == "sink") {
      std::string key;
      in >> key;
      const auto [uid, track] = SinkTarget(key);
      if (sink_uid_.empty() && track == vela::rtc::RtcEngineVideoTrackCamera) sink_uid_ = key;
      return std::to_string(engine_->AddRemoteVideoSink(SinkOf(key), uid.c_str(), track));
    }
    // "pixel <uid>[#2] <x> <y>" -> "<r> <g> <b>" of that sink's latest frame.
    if (command == "pixel") {
      std::string key;
      int x = -1, y = -1;
      in >> key >> x >> y;
      return SinkOf(key)->Pixel(x, y);
    }
    // "camera-id <id>": the engine's camera switched to that device.
    if (command == "camera-id") {
      std::string id;
      in >> id;
      return std::to_string(engine_->GetVideoDeviceManager()->SetCurrentCameraID(id.c_str()));
    }
    // "share desktop" (the first screen listed), "share window <title>" (the
    // window listed with that title), "share region <x> <y> <w> <h>" (of
    // the first screen, encoded at its size); "unshare".
    if (command == "share") return Share(in);
    if (command == "unshare") return std::to_string(engine_->StopScreenShare());
    // "stream-type <uid> <type>", "default-stream-type <type>".
    if (command == "stream-type") {
      std::string uid;
      int type = 0;
      in >> uid >> type;
      return std::to_string(engine_->SetRemoteVideoStreamType(uid.c_str(), static_cast<vela::rtc::RtcEngineVideoStreamType>(type)));
    }
    if (command == "default-stream-type") {
      int type = 0;
      in >> type;
      return std::to_string(engine_->SetRemoteDefaultVideoStreamType(static_cast<vela::rtc::RtcEngineVideoStreamType>(type)));
    }
    // "figures [<uid>]": of the sink of `uid`, else of the first uid's;
    // "<luma>" after the counters' figures.
    if (command == "figures") {
      std::string uid;
      in >> uid;
      CounterSink* sink = SinkOf(uid.empty() ? sink_uid_ : uid);
      const auto f = sink->figures();
      std::ostringstream out;
      out << f.frames << " " << f.readable << " " << f.first << " " << f.last << " " << f.out_of_order << " "
          << f.width << " " << f.height << " " << f.since_last_ms << " " << sink->luma();
      return out.str();
    }
    if (command == "tones") return HearTones(*rig_, in);
    if (command == "mute-audio" || command == "mute-video") {
      int mute = 0;
      in >> mute;
      return std::to_string(command == "mute-audio"
                                ? engine_->MuteLocalAudio(mute != 0)
                                : engine_->MuteLocalVideo(mute != 0, vela::rtc::RtcEngineVideoTrackCamera));
    }
    // "mute-remote <uid> <0|1>": `uid`'s audio at this engine.
    if (command == "mute-remote") {
      std::string uid;
      int mute = 0;
      in >> uid >> mute;
      return std::to_string(engine_->MuteRemoteAudio(uid.c_str(), mute != 0));
    }
    // "volume-remote <uid> <volume>": `uid`'s playout volume at this engine.
    if (command == "volume-remote") {
      std::string uid;
      int volume = 100;
      in >> uid >> volume;
      return std::to_string(engine_->SetRemoteUserPlayoutSignalVolume(uid.c_str(), volume));
    }
    // "sub-audio <0|1>": every remote audio stream (here the server's mix).
    if (command == "sub-audio") {
      int on = 0;
      in >> on;
      return std::to_string(engine_->SubscribeAllRemoteAudioStreams(on != 0));
    }
    if (command == "hear") {
      const vela::testing::ToneReading heard = vela::testing::HearSink(*rig_, kSpeaker, 1000, 500);
      std::ostringstream out;
      out << heard.frequency_hz << " " << heard.rms;
      return out.str();
    }
    // A leave ends the local tracks: a later call publishes them again.
    if (command == "mic") {
      int on = 0;
      in >> on;
      return std::to_string(engine_->PublishLocalAudioStream(on != 0));
    }
    // The sink off again (before a leave, so that the next call's "sink"
    // finds it free).
    if (command == "unsink") {
      std::string key;
      in >> key;
      if (key.empty()) key = sink_uid_;
      const auto [uid, track] = SinkTarget(key);
      return std::to_string(engine_->RemoveRemoteVideoSink(SinkOf(key), uid.c_str(), track));
    }
    // "<longest gap between readable frames, ms> <readable>" since the last
    // "gap 1", which starts a new measurement after the reading. A gap still
    // open counts up to now: the sink closes one only at the next readable
    // frame, so video that stopped would read as no gap at all.
    if (command == "gap") {
      int restart = 0;
      in >> restart;
      const auto f = sink_.figures();
      if (restart) sink_.RestartGapMeasurement();
      return std::to_string(std::max(f.max_gap_ms, f.since_last_ms)) + " " + std::to_string(f.readable);
    }
    // "listen <ms> [<hz>]" -> "<hz> <rms> <longest quiet ms> <quiet ms>
    // <holes>": the tone (of the loudest stretch) and continuity
    // (testing/common/audio_gaps.h) of <ms> of the engine's playout; with <hz>,
    // then ToneWindowsText of that tone (testing/e2e/audio_frame_tap.h).
    if (command == "listen") {
      int ms = 1000;
      double hz = 0;
      in >> ms >> hz;
      const auto pcm = rig_->Record(std::string(kSpeaker) + ".monitor", std::chrono::milliseconds(ms));
      if (!pcm || pcm->empty()) return "-1 0 -1 -1 -1";
      const vela::testing::ToneReading tone = vela::testing::FindDominantTone(
          vela::testing::LoudestStretch(*pcm, vela::testing::kMaxAnalysedSamples), 48000, 100, 4000);
      const vela::testing::AudioGaps gaps = vela::testing::FindAudioGaps(*pcm, 48000);
      std::ostringstream out;
      out << tone.frequency_hz << " " << tone.rms << " " << gaps.longest_quiet_ms << " " << gaps.quiet_ms << " "
          << gaps.holes;
      if (hz > 0) out << " " << vela::testing::ToneWindowsText(vela::testing::CountToneWindows(*pcm, 48000, hz));
      return out.str();
    }
    // "capture <ms>" -> "<windows> <with tone> <ms> <longest wait ms>" of
    // the engine's own tone captured, processed and published, each also
    // written to "<work dir>/<user>-<position>.wav"
    // (testing/e2e/audio_frame_tap.h).
    if (command == "capture") {
      int ms = 1000;
      in >> ms;
      return vela::testing::CaptureToneWindows(engine_, ms, std::stoi(Env(kToneEnv)),
                                               Env(kWorkDirEnv) + "/" + user_ + "-");
    }
    if (command == "counts") return ProcessCounts();
    // The live heap alone, the allocator left as it is.
    if (command == "heap") return std::to_string(vela::testing::LiveHeapBytes());
    // "our-fec" -> "<receivers> <FEC packets> <recovered> <generators>" of
    // our Reed-Solomon FEC in this process (media_engine/fec).
    if (command == "our-fec") {
      const vela::fec::ProcessFecCounts c = vela::fec::CountProcessFec();
      return std::to_string(c.receivers) + " " + std::to_string(c.fec_packets) + " " + std::to_string(c.recovered) +
             " " + std::to_string(c.generators);
    }
    // "volume-indication <interval ms> <smooth> <report vad>" -> its result.
    if (command == "volume-indication") {
      int interval = 0, smooth = 0, vad = 0;
      in >> interval >> smooth >> vad;
      return std::to_string(engine_->EnableAudioVolumeIndication(interval, smooth, vad));
    }
    // "params <json>" -> SetParameters' result (the rest of the line is the
    // text).
    if (command == "params") {
      std::string json;
      std::getline(in >> std::ws, json);
      return std::to_string(engine_->SetParameters(json.c_str()));
    }
    return "unknown";
  }

 private:
  CounterSink* SinkOf(const std::string& key) {
    if (key == sink_uid_) return &sink_;
    auto& sink = more_sinks_[key];
    if (!sink) sink = std::make_unique<CounterSink>();
    return sink.get();
  }
  // The uid and track a sink's key names ("<uid>" or "<uid>#2").
  static std::pair<std::string, vela::rtc::RtcEngineVideoTrack> SinkTarget(const std::string& key) {
    if (key.size() > 2 && key.compare(key.size() - 2, 2, "#2") == 0)
      return {key.substr(0, key.size() - 2), vela::rtc::RtcEngineVideoTrackScreen};
    return {key, vela::rtc::RtcEngineVideoTrackCamera};
  }
  // The id of the first source of `type` (0 screens, 1 windows) whose name
  // is `name` (any when empty); "" when none.
  std::string ShareSource(int type, const std::string& name) {
    vela::rtc::RtcEngineScreenDeviceInfoList* list = engine_->GetScreenShareSourceInfo(type);
    if (!list) return "";
    std::string id;
    for (int i = 0; i < list->GetCount() && id.empty(); ++i) {
      const auto info = list->GetDeviceInfo(i);
      if (name.empty() || name == info.deviceName.c_str()) id = info.deviceId.c_str();
    }
    list->Release();
    return id;
  }
  std::string Share(std::istringstream& in) {
    std::string what;
    in >> what;
    vela::rtc::RtcEngineScreenShareConfig config;
    if (what == "window") {
      std::string title;
      in >> title;
      const std::string id = ShareSource(1, title);
      return id.empty() ? "none" : std::to_string(engine_->StartScreenShareByWindowId(id.c_str(), config));
    }
    if (what == "region") {
      config.isShareByRegion = true;
      in >> config.shareRegion.x >> config.shareRegion.y >> config.shareRegion.width >> config.shareRegion.height;
      vela::rtc::RtcEngineScreenShareEncoderConfiguration encoder;
      encoder.dimensions = {config.shareRegion.width, config.shareRegion.height};
      encoder.frameRate = 10;
      encoder.bitrate = 1500;
      engine_->SetScreenShareEncoderConfiguration(encoder);
    } else if (what != "desktop") {
      return "unknown";
    }
    const std::string id = ShareSource(0, "");
    return id.empty() ? "none" : std::to_string(engine_->StartScreenShareByDesktopId(id.c_str(), config));
  }

  const std::string user_;
  std::string why_;
  std::unique_ptr<vela::testing::PulseRig> rig_;
  RtcEngine* engine_ = nullptr;
  PeerListener listener_;
  CounterSink sink_;
  std::string sink_uid_;
  std::map<std::string, std::unique_ptr<CounterSink>> more_sinks_;
  std::unique_ptr<vela::testing::CounterCamera> pusher_;
};

// A peer on the C API: the same engine set-up, commands "join", "leave",
// "camera", "mic", "mute-audio", "mute-video", "tones", "counts", "heap" and the
// same event lines (no sinks: the C API has no remote video sink).
class CApiPeer {
 public:
  CApiPeer() : user_(Env(kPeerUserEnv)) {
    rig_ = PreparePeerProcess(user_, &why_);
    if (!rig_) return;
    handle_ = VelaRtc_Create(Env(kExtrasEnv).c_str());
    if (!handle_) {
      why_ = "no engine";
      return;
    }
    VelaRtc_SetEventHandler(handle_, listener_.table());
    VelaRtc_SetVideoEncoderConfiguration(handle_, VelaRtcVideoEncoderConfiguration{kWidth, kHeight, kFps, 0});
    VelaRtc_SetExternalVideoSource(handle_, true, vela::rtc::RtcEngineVideoTrackCamera);
    VelaRtc_SubscribeAllRemoteAudioStreams(handle_, true);
    VelaRtc_SubscribeAllRemoteVideoStreams(handle_, true);
    VelaRtc_PublishLocalAudioStream(handle_, true);
    VelaRtc_PublishLocalVideoStream(handle_, true);
    VelaRtcHandle* handle = handle_;
    pusher_ = std::make_unique<vela::testing::CounterCamera>(
        [handle](vela::rtc::RtcEngineVideoFrame& f) {
          VelaRtcVideoFrame frame{};
          frame.frameType = f.frameType;
          frame.pixelFormat = f.pixelFormat;
          frame.timestamp = f.timestamp;
          frame.width = f.width;
          frame.height = f.height;
          frame.count = f.count;
          std::copy_n(f.offset, 3, frame.offset);
          std::copy_n(f.stride, 3, frame.stride);
          frame.data = f.data;
          frame.dataSize = f.dataSize;
          VelaRtc_PushExternalVideoFrame(handle, &frame, vela::rtc::RtcEngineVideoTrackCamera);
        },
        std::stoi(Env(kCounterBaseEnv)), kWidth, kHeight, kFps);
  }
  ~CApiPeer() {
    pusher_.reset();
    if (handle_) {
      VelaRtc_SetEventHandler(handle_, nullptr);
      VelaRtc_Destroy(handle_);
    }
    vela::testing::StopPlatformPulse(rig_);
  }

  bool ok() const { return handle_ != nullptr; }
  const std::string& why() const { return why_; }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (command == "join") {
      const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, user_);
      const std::string url = Env(kSchedulingEnv);
      return std::to_string(
          VelaRtc_JoinChannel(handle_, VelaRtcAuthInfo{kChannel, user_.c_str(), kApp, token.c_str(), url.c_str()},
                              user_.c_str()));
    }
    if (command == "leave") return std::to_string(VelaRtc_LeaveChannel(handle_));
    int on = 0;
    if (command == "camera" && in >> on) return std::to_string(VelaRtc_PublishLocalVideoStream(handle_, on != 0));
    if (command == "mic" && in >> on) return std::to_string(VelaRtc_PublishLocalAudioStream(handle_, on != 0));
    if (command == "mute-audio" && in >> on) return std::to_string(VelaRtc_MuteLocalAudio(handle_, on != 0));
    if (command == "mute-video" && in >> on)
      return std::to_string(VelaRtc_MuteLocalVideo(handle_, on != 0, vela::rtc::RtcEngineVideoTrackCamera));
    if (command == "tones") return HearTones(*rig_, in);
    if (command == "counts") return ProcessCounts();
    if (command == "heap") return std::to_string(vela::testing::LiveHeapBytes());
    return "unknown";
  }

 private:
  const std::string user_;
  std::string why_;
  std::unique_ptr<vela::testing::PulseRig> rig_;
  VelaRtcHandle* handle_ = nullptr;
  CApiPeerListener listener_;
  std::unique_ptr<vela::testing::CounterCamera> pusher_;
};

template <typename PeerType>
int ServePeer() {
  PeerType peer;
  vela::testing::EmitPeerLine(peer.ok() ? "ev ready" : "ev not-ready " + peer.why());
  if (!peer.ok()) return 1;
  vela::testing::ServePeerCommands(
      [&peer](std::istringstream& in, const std::string& command) { return peer.Handle(in, command); });
  return 0;
}

inline int RunPeer() { return Env(kCApiEnv) == "1" ? ServePeer<CApiPeer>() : ServePeer<Peer>(); }

// The main of a call-test program: a peer when started as one (of its kind
// when started with one, see e2e_program.h), else the tests, after the
// program's flag readers took their flags.
inline int PeerOrTestsMain(int argc, char** argv) {
  if (getenv(kPeerUserEnv)) {
    if (vela::e2e::PeerMain main = vela::e2e::PeerKindMain()) return main();
    return RunPeer();
  }
  ::testing::InitGoogleTest(&argc, argv);
  vela::e2e::ReadFlags(argc, argv);
  return RUN_ALL_TESTS();
}

// ---- The test's side --------------------------------------------------------

// The events of one peer, in arrival order.
using PeerEvents = vela::testing::PeerEventLog;

// Parsed answer of a peer's "figures".
struct SinkFigures {
  int frames = -1, readable = 0, first = -1, last = -1, out_of_order = 0, width = 0, height = 0;
  long long since_last_ms = -1;
  int luma = -1;  // mean luma of the latest frame (black: near 0)
};
inline SinkFigures ParseFigures(const std::string& text) {
  SinkFigures f;
  std::istringstream in(text);
  if (!(in >> f.frames >> f.readable >> f.first >> f.last >> f.out_of_order >> f.width >> f.height >>
        f.since_last_ms))
    f.frames = -1;
  if (int luma; in >> luma) f.luma = luma;
  return f;
}
// `f` for a failure message: every figure a counter check reads.
inline std::string Text(const SinkFigures& f) {
  return std::to_string(f.readable) + " readable of " + std::to_string(f.frames) + ", counters " +
         std::to_string(f.first) + ".." + std::to_string(f.last) + ", " + std::to_string(f.out_of_order) +
         " out of order";
}

// Parsed answer of a peer's "hear" (frequency -1: no answer).
struct Heard {
  double hz = -1;
  double rms = 0;
};
inline Heard ParseHeard(const std::string& text) {
  Heard h;
  std::istringstream in(text);
  if (!(in >> h.hz >> h.rms)) h.hz = -1;
  return h;
}

// Parsed answer of a peer's "listen <ms> <hz>" (frequency -1: no answer).
struct Listened {
  double hz = -1;
  double rms = 0;
  int longest_quiet_ms = -1;
  int quiet_ms = -1;
  int holes = -1;
  // 100 ms windows, those with the tone asked for, where its first half
  // second without a break starts (ms; -1 none).
  int windows = 0;
  int with_tone = 0;
  int first_run_ms = -1;
};
inline Listened ParseListened(const std::string& text) {
  Listened l;
  std::istringstream in(text);
  if (!(in >> l.hz >> l.rms >> l.longest_quiet_ms >> l.quiet_ms >> l.holes >> l.windows >> l.with_tone >>
        l.first_run_ms))
    l.hz = -1;
  return l;
}

// Parsed answer of a peer's "gap".
struct Gap {
  long long max_gap_ms = -1;
  int readable = -1;
};
inline Gap ParseGap(const std::string& text) {
  Gap g;
  std::istringstream in(text);
  if (!(in >> g.max_gap_ms >> g.readable)) g.max_gap_ms = -1;
  return g;
}

// The channel's conference mix, as the media server makes it: owned by
// "mcu", audio only, each engine hearing the others' microphones.
inline const std::string kConferenceMix = std::string(kChannel) + "-common";
// The least level an engine's playout of a tone reads (RMS of full scale).
constexpr double kHeardFloor = 0.01;

// How long the test waits for a peer's reading of its playout ("hear",
// "tones"). Each records a second through a parec of its own and analyses
// it, which on two saturated cores took up to about 5 s (1.1-3.5 s to
// record, 0.2-2.2 s to analyse). A reply given up on is lost while the peer
// goes on making it, and the next command waits behind it: one slow reading
// then failed every later reading of the wait. The rig ends a recording at
// its length and 5 s more.
constexpr int kReadingReplyMs = 20000;
// How long the test waits for the media server's figures of a connection.
// They carry each audio ssrc's tone, analysed on the server's control
// thread: on two saturated cores a reply took 2.7-3.9 s and at times more
// than the fixture's default of 5 s, and a lost reply read as no figures.
constexpr int kServerStatsReplyMs = 20000;

struct Engine {
  User user;
  PeerEvents events;
  std::unique_ptr<PeerProcess> process;
};

// The ssrcs an uplink connection of the media server receives on.
struct UplinkFigures {
  std::map<uint32_t, int> video_frames;      // readable frames per layer ssrc
  std::map<uint32_t, int> video_disorder;    // counters out of order per layer ssrc
  std::set<int> video_widths;                // of the layers' decoded frames
  std::map<uint32_t, double> audio_hz;       // dominant frequency per audio ssrc
};

class OnePcCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!vela::publish_e2e::SubscribeStage::Available(&why)) GTEST_SKIP() << why;
    zuv::signal::test::LoopbackServices::Options options;
    options.conference.media_server.binary = VELA_MEDIA_SERVER_BIN;
    // Both engines publish: each must see the room versions of its own
    // publications, or the other's arrive past a gap.
    options.conference.notify_owner = true;
    // The cameras go out in the configuration's simulcast layers.
    options.conference.simulcast = true;
    // The conference client signals over socket.io, not the link client.
    options.scheduling.static_config = R"({"linkClientConfig":{"enable":false}})";
    options.scheduling.app_ids = {kApp};
    AdjustServices(options);
    services_ = std::make_unique<zuv::signal::test::LoopbackServices>(options);
    ASSERT_TRUE(services_->ok());
    char dir[] = "/tmp/vela-onepc-e2e-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    work_dir_ = dir;
  }
  void TearDown() override {
    for (Engine* e : {&alice_, &bob_, &carol_}) EndPeer(*e);
    services_.reset();
    if (!work_dir_.empty() && !HasFailure()) std::filesystem::remove_all(work_dir_);
  }

  // Ends the peer of `e` if it runs: a failure unless it exited by itself
  // with status 0 (a crash, a sanitizer's report or an exit from a library's
  // error handler while the engine still ran all end it otherwise).
  void EndPeer(Engine& e) {
    if (!e.process) return;
    EXPECT_TRUE(e.process->Quit()) << e.user.name << "'s peer did not exit by itself with status 0";
    e.process.reset();
  }

  zuv::signal::test::ConferenceFixture& fixture() { return services_->conference(); }
  // A derived stage's changes to the services before they start (a relay in
  // front of the media server, ...).
  virtual void AdjustServices(zuv::signal::test::LoopbackServices::Options&) {}
  // The kind of peer a derived stage's tests run (AddPeerKind); null: the
  // stage's own.
  virtual const char* PeerKind() const { return nullptr; }

  // Starts the peer of `e` on `extras` (driving its engine through the C
  // API when `c_api`; `more_env`: further "NAME=value" settings); false
  // (with a failure) when it is not ready.
  bool StartPeer(Engine& e, const char* extras, bool c_api = false, const std::vector<std::string>& more_env = {}) {
    std::string why;
    PeerEvents* events = &e.events;
    std::vector<std::string> env = {
        std::string(kPeerUserEnv) + "=" + e.user.name, std::string(kSchedulingEnv) + "=" + services_->scheduling_url(),
        std::string(kCaEnv) + "=" + zuv::signal::test::LoopbackServices::ca_file(),
        std::string(kWorkDirEnv) + "=" + work_dir_, std::string(kToneEnv) + "=" + std::to_string(e.user.tone_hz),
        std::string(kCounterBaseEnv) + "=" + std::to_string(e.user.counter_base),
        std::string(kExtrasEnv) + "=" + extras, std::string(kCApiEnv) + "=" + (c_api ? "1" : "0")};
    if (const char* kind = PeerKind()) env.push_back(vela::e2e::PeerKindSetting(kind));
    env.insert(env.end(), more_env.begin(), more_env.end());
    e.process = PeerProcess::Start(env, [events](const std::string& text) { events->Add(text); }, nullptr, &why);
    if (!e.process) {
      ADD_FAILURE() << why;
      return false;
    }
    if (e.events.WaitFor("ready", 30000) < 0) {
      ADD_FAILURE() << e.user.name << " not ready: " << e.events.All();
      return false;
    }
    return true;
  }
  // Joins `e`; waits for "join:0".
  bool Join(Engine& e) {
    const std::string started = e.process->Call("join", 5000);
    if (started != "0" || e.events.WaitFor("join:", 20000) < 0 || e.events.Count("join:0") != 1) {
      ADD_FAILURE() << e.user.name << " join " << started << ": " << e.events.All();
      return false;
    }
    return true;
  }
  // Both engines joined (bob first), each subscribed to the other's camera
  // and microphone with a sink on the camera.
  // `alice_c_api`: alice's peer drives her engine through the C API (and
  // keeps no sink).
  bool StartCall(const char* extras, bool alice_c_api = false) {
    if (!StartPeer(alice_, extras, alice_c_api) || !StartPeer(bob_, extras)) return false;
    if (!Join(bob_) || !Join(alice_)) return false;
    return SubscribesWithSink(bob_, alice_) && (alice_c_api || SubscribesWithSink(alice_, bob_));
  }
  // `e` subscribed to `other`'s camera, its sink on it and the first frame
  // decoded; false (with a failure) when a step did not happen.
  bool SubscribesWithSink(Engine& e, const Engine& other) {
    const std::string name = other.user.name;
    // The sink goes on at "subscribed", which may come before the receive
    // track exists: the stream keeps it and puts it on the track then.
    if (e.events.WaitFor("video:" + name + ":2->3", 20000) < 0) {
      ADD_FAILURE() << e.user.name << " did not subscribe to " << name << ": " << e.events.All();
      return false;
    }
    if (e.process->Call("sink " + name, 5000) != "0") {
      ADD_FAILURE() << e.user.name << ": AddRemoteVideoSink refused";
      return false;
    }
    if (e.events.WaitFor("first-frame:" + name + ":1", 20000) < 0) {
      ADD_FAILURE() << e.user.name << " got no frame of " << name << ": " << e.events.All();
      return false;
    }
    return true;
  }

  SinkFigures Figures(Engine& e) { return ParseFigures(e.process->Call("figures", 5000)); }
  Heard Hear(Engine& e) { return ParseHeard(e.process->Call("hear", kReadingReplyMs)); }
  // True once `e` plays out `hz` (within 10 Hz) above kHeardFloor.
  bool Hears(Engine& e, int hz, Heard* last, int timeout_ms = 30000) {
    return Eventually(
        [&] {
          *last = Hear(e);
          return std::abs(last->hz - hz) <= 10 && last->rms > kHeardFloor;
        },
        timeout_ms, 100);
  }
  // `ms` of `e`'s playout with the windows of `other`'s tone.
  Listened Listen(Engine& e, const Engine& other, int ms) {
    return ParseListened(
        e.process->Call("listen " + std::to_string(ms) + " " + std::to_string(other.user.tone_hz), ms + 8000));
  }
  // Both engines' playout at once: alice's reading first.
  std::pair<Listened, Listened> ListenBoth(int ms) {
    auto alice = std::async(std::launch::async, [&] { return Listen(alice_, bob_, ms); });
    const Listened bob = Listen(bob_, alice_, ms);
    return {alice.get(), bob};
  }
  // "gap": the longest gap between `e`'s readable frames and their count
  // since the last restart (`restart`: a new measurement starts after it).
  Gap GapOf(Engine& e, bool restart) { return ParseGap(e.process->Call(restart ? "gap 1" : "gap", 5000)); }
  // Announces kConferenceMix in the channel; false when the fixture or the
  // media server refused it.
  bool AddConferenceMix() { return fixture().AddConferenceMix(kChannel, kConferenceMix); }
  // True once `e`'s sink read `more` counters more than now, in order.
  bool SinkRises(Engine& e, int more, SinkFigures* last, int timeout_ms = 20000) {
    const int from = std::max(0, Figures(e).readable);
    return Eventually(
        [&] {
          *last = Figures(e);
          return last->readable >= from + more;
        },
        timeout_ms, 100);
  }
  // The figures of `e`'s sink on `uid`'s camera.
  SinkFigures FiguresOf(Engine& e, const std::string& uid) {
    return ParseFigures(e.process->Call("figures " + uid, 5000));
  }
  // True once `e`'s sink on `other`'s camera read `more` counters more than
  // now, all in order and all of `other`'s own range.
  bool ReadsCountersOf(Engine& e, const User& other, int more, SinkFigures* last, int timeout_ms = 20000) {
    const int from = std::max(0, FiguresOf(e, other.name).readable);
    const bool rose = Eventually(
        [&] {
          *last = FiguresOf(e, other.name);
          return last->readable >= from + more;
        },
        timeout_ms, 100);
    return rose && last->out_of_order == 0 && last->first >= other.counter_base &&
           last->last < other.counter_base + kCounterSpan;
  }
  // True once `e`'s sink on `uid`'s camera got no readable frame for a
  // second.
  bool SinkStops(Engine& e, const std::string& uid, int timeout_ms = 10000) {
    return Eventually([&] { return FiguresOf(e, uid).since_last_ms >= 1000; }, timeout_ms, 100);
  }

  // The level of each tone of `hz` in `e`'s playout (fraction of full
  // scale), then the playout's RMS; empty without an answer.
  std::vector<double> Tones(Engine& e, const std::vector<int>& hz) {
    std::string command = "tones";
    for (int h : hz) command += " " + std::to_string(h);
    std::istringstream in(e.process->Call(command, kReadingReplyMs));
    std::vector<double> levels;
    for (double v; in >> v;) levels.push_back(v);
    if (levels.size() != hz.size() + 1) levels.clear();
    return levels;
  }
  // True when one of the readings of `e`'s playout begun before `deadline`
  // carries `hz` at kToneFloor or more; `last` gets the last level read.
  bool HearsToneBy(Engine& e, int hz, std::chrono::steady_clock::time_point deadline, double* last) {
    *last = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<double> levels = Tones(e, {hz});
      if (!levels.empty()) *last = levels[0];
      if (*last >= kToneFloor) return true;
    }
    return false;
  }
  // A tone an engine plays out reads above kToneFloor; one it does not play
  // (silence, or a mix without it) below kToneCeiling.
  static constexpr double kToneFloor = 0.01;
  static constexpr double kToneCeiling = 0.003;
  // True once `e` plays each tone of `present` and none of `absent`; `last`:
  // the last reading, as text for failure messages.
  bool PlaysTones(Engine& e, const std::vector<int>& present, const std::vector<int>& absent, std::string* last,
                  int timeout_ms = 30000) {
    std::vector<int> all = present;
    all.insert(all.end(), absent.begin(), absent.end());
    return Eventually(
        [&] {
          const std::vector<double> levels = Tones(e, all);
          std::ostringstream text;
          for (size_t i = 0; i < levels.size(); ++i) text << (i < all.size() ? std::to_string(all[i]) : "rms") << "=" << levels[i] << " ";
          *last = text.str();
          if (levels.empty()) return false;
          for (size_t i = 0; i < all.size(); ++i) {
            if (i < present.size() ? levels[i] < kToneFloor : levels[i] >= kToneCeiling) return false;
          }
          return true;
        },
        timeout_ms, 100);
  }

  // Each engine's sink reads 30 more of the other's own counters, in order,
  // on one of the camera's layers.
  void ExpectEachReadsTheOther() {
    for (auto [e, other] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}}) {
      SCOPED_TRACE(e->user.name);
      SinkFigures f;
      EXPECT_TRUE(SinkRises(*e, 30, &f)) << Text(f);
      EXPECT_EQ(f.out_of_order, 0);
      EXPECT_GE(f.first, other->user.counter_base);
      EXPECT_LT(f.last, other->user.counter_base + kCounterHalf);
      EXPECT_EQ(kLayerWidths.count(f.width), 1u) << f.width;
    }
  }

  // The media server's figures of `connection` ("reply"[1] of its stats);
  // false when it does not know the connection.
  bool ServerStats(const std::string& connection, rapidjson::Document* stats) {
    std::string line;
    if (!fixture().MediaCall(R"({"op":"stats","connection":")" + connection + "\"}", &line, kServerStatsReplyMs))
      return false;
    rapidjson::Document d;
    d.Parse(line.c_str());
    if (d.HasParseError() || !d.HasMember("reply") || d["reply"].Size() < 2) return false;
    stats->CopyFrom(d["reply"][1], stats->GetAllocator());
    return true;
  }
  UplinkFigures Uplink(const std::string& connection) {
    UplinkFigures out;
    rapidjson::Document stats;
    if (!ServerStats(connection, &stats) || !stats.HasMember("ssrcs")) return out;
    for (const auto& m : stats["ssrcs"].GetObject()) {
      const uint32_t ssrc = static_cast<uint32_t>(std::stoul(m.name.GetString()));
      const auto& f = m.value;
      if (sio::test::Str(f, "kind") == "audio") {
        out.audio_hz[ssrc] = f["blocks"].GetInt64() > 0 ? f["frequency_hz"].GetDouble() : 0;
      } else {
        out.video_frames[ssrc] = f["readable"].GetInt();
        out.video_disorder[ssrc] = f["out_of_order"].GetInt();
        out.video_widths.insert(f["width"].GetInt());
      }
    }
    return out;
  }

  // The open connection of `user` in `direction` ("in": uplink), "" when
  // there is none.
  std::string ConnectionOf(const std::string& user, const std::string& direction) {
    for (const auto& c : fixture().OnePcConnections()) {
      if (c.user == user && c.direction == direction) return c.id;
    }
    return "";
  }
  std::map<std::string, int> ConnectionCounts(const std::string& user) {
    std::map<std::string, int> counts;
    for (const auto& c : fixture().OnePcConnections()) {
      if (c.user == user) ++counts[c.direction];
    }
    return counts;
  }

  // The secrets of the run: the application tokens, what the scheduling
  // fixture issued, the fixture's tickets, and the ICE passwords and DTLS
  // fingerprints of every offer the engines sent.
  std::vector<std::string> RunSecrets() {
    std::vector<std::string> secrets = services_->scheduling().IssuedSecrets();
    for (const User& u : {kAlice, kBob}) secrets.push_back(vela::testing::SchedulingFixture::AppToken(kApp, u.name));
    for (const auto& t : fixture().IssuedTickets()) secrets.push_back(t);
    std::istringstream all(fixture().lines.All());
    for (std::string line; std::getline(all, line);) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (d.HasParseError() || !d.IsObject() || !zuv::signal::test::ConferenceFixture::Is(d, "request") ||
          sio::test::Str(d, "name") != "create-peer-connection" || !d.HasMember("data") || !d["data"].IsObject())
        continue;
      std::istringstream sdp(sio::test::Str(d["data"], "sdpOffer"));
      for (std::string row; std::getline(sdp, row);) {
        if (!row.empty() && row.back() == '\r') row.pop_back();
        for (const char* key : {"a=ice-pwd:", "a=fingerprint:"}) {
          if (row.rfind(key, 0) == 0) {
            std::string value = row.substr(strlen(key));
            // The fingerprint's hash, without its algorithm name.
            if (const size_t space = value.find(' '); space != std::string::npos) value = value.substr(space + 1);
            secrets.push_back(value);
          }
        }
      }
    }
    secrets.erase(std::remove_if(secrets.begin(), secrets.end(), [](const std::string& s) { return s.size() < 8; }),
                  secrets.end());
    return secrets;
  }

  std::unique_ptr<zuv::signal::test::LoopbackServices> services_;
  std::string work_dir_;
  Engine alice_{kAlice, {}, nullptr};
  Engine bob_{kBob, {}, nullptr};
  Engine carol_{kCarol, {}, nullptr};
};

}  // namespace vela::onepc_e2e

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/scheduler_slice.h"
#include "rtc_base/logging.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/common/counter_camera.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;

constexpr int kConnectTimeoutMs = 10000;
// How long media may take to reach the thresholds below once connected.
constexpr auto kMediaDeadline = 4s;
constexpr int kMinDecodedFrames = 60;  // 2 s at 30 fps

template <typename Pred>
bool PollUntil(std::chrono::milliseconds deadline, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class MediaPcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { base::SetConsoleSeverity(base::LogSeverity::kWarning); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new MediaPcEnvironment);

// The frame pattern: read back at any size, damage detected, plain and under
// the grainy texture at each of its wave positions (frames 0..23; every
// 24th repeats the wave, not the grain).
struct PatternCase {
  int width;
  int height;
  int counter;
};

class FramePatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(FramePatternTest, CounterRoundTripsAndDamageIsDetected) {
  const PatternCase& c = GetParam();
  for (int frame = -1; frame < 24; ++frame) {  // -1: no texture
    SCOPED_TRACE(frame);
    auto buffer = webrtc::I420Buffer::Create(c.width, c.height);
    SyntheticVideoSource::DrawCounter(c.counter, *buffer);
    if (frame >= 0) {
      auto flat = webrtc::I420Buffer::Create(c.width, c.height);
      SyntheticVideoSource::DrawCounter(c.counter, *flat);
      SyntheticVideoSource::AddMovingGrain(frame, *buffer);
      // The texture is there: most samples moved off the flat levels.
      int moved = 0;
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
          moved += buffer->DataY()[y * buffer->StrideY() + x] != flat->DataY()[y * flat->StrideY() + x];
      EXPECT_GT(moved, c.width * c.height * 9 / 10);
    }
    EXPECT_EQ(SyntheticVideoSource::DecodeCounter(*buffer), c.counter);

    // Invert the first counter cell: the complement no longer matches.
    const int cell_w = c.width / 8;
    const int cell_h = c.height / 4;
    for (int y = 0; y < cell_h; ++y) {
      uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
      for (int x = 0; x < cell_w; ++x) row[x] = static_cast<uint8_t>(255 - row[x]);
    }
    EXPECT_EQ(SyntheticVideoSource::DecodeCounter(*buffer), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramePatternTest,
                         ::testing::Values(PatternCase{640, 360, 0}, PatternCase{640, 360, 1},
                                           PatternCase{320, 180, 0x5555},
                                           PatternCase{1280, 720, 0xffff},
                                           PatternCase{161, 91, 12345}),
                         [](const auto& info) {
                           const PatternCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  "_" + std::to_string(c.counter);
                         });

// Whether the I420 picture at `data` (strides and offsets of `frame`) is
// byte for byte `want`'s.
bool SamePicture(const webrtc::I420BufferInterface& want, const uint8_t* data, const int* offset, const int* stride) {
  for (int y = 0; y < want.height(); ++y)
    if (std::memcmp(want.DataY() + y * want.StrideY(), data + offset[0] + y * stride[0], want.width())) return false;
  for (int y = 0; y < want.ChromaHeight(); ++y) {
    if (std::memcmp(want.DataU() + y * want.StrideU(), data + offset[1] + y * stride[1], want.ChromaWidth()) ||
        std::memcmp(want.DataV() + y * want.StrideV(), data + offset[2] + y * stride[2], want.ChromaWidth()))
      return false;
  }
  return true;
}

bool SamePicture(const webrtc::I420BufferInterface& want, const webrtc::I420BufferInterface& got) {
  const int offset[3] = {0, static_cast<int>(got.DataU() - got.DataY()), static_cast<int>(got.DataV() - got.DataY())};
  const int stride[3] = {got.StrideY(), got.StrideU(), got.StrideV()};
  return SamePicture(want, got.DataY(), offset, stride);
}

// Painting over the previous counter's pattern gives the very picture a
// full draw gives, painting only the changed cells' rows (a step of one
// changes a bit and its complement: two cells of the 32).
struct RedrawCase {
  int width, height, previous, counter;
  int rows;  // luma rows painted
};

TEST(FramePattern, RedrawOverThePreviousCounterIsTheFullDraw) {
  const RedrawCase cases[] = {
      {1280, 720, 0, 1, 2 * 180},          // bit 0 and its complement
      {1280, 720, 0xffff, 0, 32 * 180},    // the wrap: every cell
      {161, 91, 12345, 12346, 22 + 22 + 23 + 23},  // bits 0-1: bands of 22 and 23 rows
      {640, 360, 0x5555, 0xaaaa, 32 * 90},
      {320, 180, 7, 7, 0},
  };
  for (const RedrawCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.previous) +
                 "->" + std::to_string(c.counter));
    auto buffer = webrtc::I420Buffer::Create(c.width, c.height);
    SyntheticVideoSource::DrawCounter(c.previous, *buffer);
    EXPECT_EQ(SyntheticVideoSource::RedrawCounter(c.previous, c.counter, *buffer), c.rows);
    auto want = webrtc::I420Buffer::Create(c.width, c.height);
    SyntheticVideoSource::DrawCounter(c.counter, *want);
    EXPECT_TRUE(SamePicture(*want, *buffer));
    EXPECT_EQ(SyntheticVideoSource::DecodeCounter(*buffer), c.counter);
  }
}

// The counter camera's pushes, flat (redrawn from the last picture, across
// the counter's wrap) and grainy: each the full draw of its counter, the
// counters consecutive.
TEST(FramePattern, CounterCameraPushesEachCountersFullPicture) {
  for (const bool grain : {false, true}) {
    SCOPED_TRACE(grain);
    constexpr int kBase = SyntheticVideoSource::kCounterModulo - 3, kWidth = 322, kHeight = 182, kFrames = 8;
    std::mutex mutex;
    int pushed = 0;     // guarded by mutex
    bool same = true;  // guarded by mutex
    {
      vela::testing::CounterCamera camera(
          [&](vela::rtc::RtcEngineVideoFrame& frame) {
            std::lock_guard<std::mutex> lock(mutex);
            if (pushed >= kFrames) return;
            const int n = pushed++;
            auto want = webrtc::I420Buffer::Create(kWidth, kHeight);
            SyntheticVideoSource::DrawCounter((kBase + n) % SyntheticVideoSource::kCounterModulo, *want);
            if (grain) SyntheticVideoSource::AddMovingGrain(n, *want);
            const auto* data = static_cast<const uint8_t*>(frame.data);
            same = same && frame.width == kWidth && frame.height == kHeight &&
                   frame.offset[2] + static_cast<int64_t>(frame.stride[2]) * want->ChromaHeight() <= frame.dataSize &&
                   SamePicture(*want, data, frame.offset, frame.stride);
          },
          kBase, kWidth, kHeight, 100, grain);
      ASSERT_TRUE(PollUntil(5s, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return pushed >= kFrames;
      }));
    }
    EXPECT_TRUE(same);
  }
}

TEST(FramePattern, BlankFrameHasNoCounter) {
  auto buffer = webrtc::I420Buffer::Create(640, 360);
  webrtc::I420Buffer::SetBlack(buffer.get());
  EXPECT_EQ(SyntheticVideoSource::DecodeCounter(*buffer), std::nullopt);
}

// Stopping a slow source (a 1 fps placeholder between frames) ends its thread
// at once instead of after the rest of its interval; it starts again after.
TEST(SyntheticVideoSourceTest, StopDoesNotWaitOutTheFrameInterval) {
  auto source = SyntheticVideoSource::Create(64, 64, 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    source->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stop_at = std::chrono::steady_clock::now();
    source->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(300));
  }
}

// The noise texture: each frame gets noise of its own over the pattern (an
// encoder can predict none of it from the frame before), and the counter
// still reads back in order; without a texture the cells are flat.
TEST(SyntheticVideoSourceTest, NoiseIsFreshEachFrameAndKeepsTheCounter) {
  class Frames : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
   public:
    void OnFrame(const webrtc::VideoFrame& frame) override {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(webrtc::I420Buffer::Copy(*frame.video_frame_buffer()->ToI420()));
    }
    std::mutex mutex;
    std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> frames;
  };
  // The number of distinct luma values and the pixels that differ from `b`.
  struct Luma {
    int levels = 0;
    double differing = 0;
  };
  auto luma = [](const webrtc::I420Buffer& a, const webrtc::I420Buffer& b) {
    bool seen[256] = {};
    int64_t differing = 0;
    for (int y = 0; y < a.height(); ++y) {
      for (int x = 0; x < a.width(); ++x) {
        const uint8_t v = a.DataY()[y * a.StrideY() + x];
        seen[v] = true;
        differing += v != b.DataY()[y * b.StrideY() + x];
      }
    }
    return Luma{static_cast<int>(std::count(std::begin(seen), std::end(seen), true)),
                static_cast<double>(differing) / (a.width() * a.height())};
  };
  for (const bool texture : {false, true}) {
    SCOPED_TRACE(texture ? "noise" : "flat");
    auto source = SyntheticVideoSource::Create(160, 96, 100,
                                               texture ? SyntheticVideoSource::Texture::kNoise
                                                       : SyntheticVideoSource::Texture::kFlat);
    Frames sink;
    rtc::VideoSourceInterface<webrtc::VideoFrame>& frames = *source;  // its sink calls are private
    frames.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    source->Start();
    ASSERT_TRUE(PollUntil(2s, [&] {
      std::lock_guard<std::mutex> lock(sink.mutex);
      return sink.frames.size() >= 4;
    }));
    source->Stop();
    frames.RemoveSink(&sink);
    std::lock_guard<std::mutex> lock(sink.mutex);
    for (size_t i = 1; i < sink.frames.size(); ++i) {
      SCOPED_TRACE(i);
      const std::optional<int> before = SyntheticVideoSource::DecodeCounter(*sink.frames[i - 1]);
      ASSERT_TRUE(before);
      EXPECT_EQ(SyntheticVideoSource::DecodeCounter(*sink.frames[i]), *before + 1);
      const Luma l = luma(*sink.frames[i], *sink.frames[i - 1]);
      if (texture) {
        EXPECT_GE(l.levels, 80) << "luma +-24 around both cell levels";
        EXPECT_GE(l.differing, 0.9) << "noise of its own on each frame";
      } else {
        EXPECT_EQ(l.levels, 2);
      }
    }
  }
}

// One loopback call per video codec: connection, video content, audio energy,
// data channel and standard stats.
class LoopbackCallTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LoopbackCallTest, MediaAndDataFlowOverLoopback) {
  LoopbackCallConfig config;
  config.video_codec = GetParam();
  config.width = 640;
  config.height = 360;
  config.fps = 30;
  config.data_message = std::string("checking ") + GetParam() + " \xe2\x9c\x93";
  LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(kConnectTimeoutMs)) << call.error();

  ASSERT_TRUE(call.ice_connected_ms().has_value());
  EXPECT_GE(*call.ice_connected_ms(), 0);
  EXPECT_EQ(call.dtls_state(), webrtc::DtlsTransportState::kConnected)
      << LoopbackCall::DtlsStateName(call.dtls_state());

  // Only loopback candidates were gathered, on both sides.
  const auto candidates = call.local_candidates();
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) EXPECT_EQ(c.rfind("127.0.0.1:", 0), 0u) << c;

  ASSERT_TRUE(call.WaitDataMessage(kConnectTimeoutMs)) << call.error();
  EXPECT_EQ(call.data_message(), config.data_message);

  const FrameCounterSink& video = call.received_video();
  EXPECT_TRUE(PollUntil(kMediaDeadline, [&] {
    return video.frames() >= kMinDecodedFrames && call.received_audio_level() > 0.1;
  })) << "frames " << video.frames() << ", audio level " << call.received_audio_level();

  const LoopbackStats stats = call.GetStats();
  const int64_t sent = call.frames_sent();
  const auto counters = video.counters();

  EXPECT_GE(video.frames(), kMinDecodedFrames);
  EXPECT_EQ(video.undecodable(), 0);
  EXPECT_EQ(video.width(), config.width);
  EXPECT_EQ(video.height(), config.height);
  ASSERT_FALSE(counters.empty());
  for (size_t i = 1; i < counters.size(); ++i) {
    ASSERT_LT(counters[i - 1], counters[i]) << "at " << i;
  }
  EXPECT_GE(counters.front(), 0);
  EXPECT_LT(counters.back(), sent);
  // The encoder may lower the frame rate under load (resolution is kept), but
  // the stream never stalls for a second.
  int max_gap = 0;
  std::string sequence;
  for (size_t i = 0; i < counters.size(); ++i) {
    if (i > 0) max_gap = std::max(max_gap, counters[i] - counters[i - 1]);
    sequence += std::to_string(counters[i]) + " ";
  }
  EXPECT_LE(max_gap, config.fps) << sequence;

  // A 0.5 full-scale sine has an RMS of 0.35; Opus keeps it close.
  EXPECT_GT(call.received_audio_level(), 0.1);
  EXPECT_LT(call.received_audio_level(), 0.6);

  ASSERT_TRUE(stats.complete);
  EXPECT_GT(stats.audio_bytes_sent, 0u);
  EXPECT_GT(stats.audio_bytes_received, 0u);
  EXPECT_GT(stats.video_bytes_sent, 0u);
  EXPECT_GT(stats.video_bytes_received, 0u);
  EXPECT_GT(stats.video_frames_decoded, 0u);
  EXPECT_EQ(stats.video_codec_sent, std::string("video/") + GetParam());
  EXPECT_EQ(stats.video_codec_received, std::string("video/") + GetParam());
  EXPECT_EQ(stats.audio_codec_sent, "audio/opus");
  EXPECT_EQ(stats.audio_codec_received, "audio/opus");

  RecordProperty("ice_connected_ms", std::to_string(*call.ice_connected_ms()));
  RecordProperty("frames_sent", std::to_string(sent));
  RecordProperty("frames_decoded", std::to_string(video.frames()));
  RecordProperty("audio_level", std::to_string(call.received_audio_level()));
  std::printf("[ figures  ] %s: ICE %lld ms, frames sent %lld decoded %d, audio level %.3f, "
              "video bytes %llu/%llu, audio bytes %llu/%llu\n",
              GetParam(), static_cast<long long>(*call.ice_connected_ms()),
              static_cast<long long>(sent), video.frames(), call.received_audio_level(),
              static_cast<unsigned long long>(stats.video_bytes_sent),
              static_cast<unsigned long long>(stats.video_bytes_received),
              static_cast<unsigned long long>(stats.audio_bytes_sent),
              static_cast<unsigned long long>(stats.audio_bytes_received));
}

INSTANTIATE_TEST_SUITE_P(Codecs, LoopbackCallTest, ::testing::Values("VP8", "VP9", "H264"),
                         [](const auto& info) { return std::string(info.param); });

// Negative control: with a silent microphone, audio still flows but the far
// end plays out silence.
TEST(LoopbackCallAudio, SilentCaptureIsSilentAtTheReceiver) {
  LoopbackCallConfig config;
  config.tone_capture = false;
  LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(kConnectTimeoutMs)) << call.error();
  ASSERT_TRUE(PollUntil(kMediaDeadline, [&] {
    return call.GetStats(500).audio_bytes_received > 0 && call.received_audio_blocks() >= 100;
  }));
  // Let the window fill with decoded audio only.
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(call.received_audio_level(), 0.01);
}

// Both engines on the platform device, each with a microphone and a speaker
// of its own on a private PulseAudio server: the tone played into the
// caller's microphone comes out of the callee's speaker, through Opus.
TEST(LoopbackCallPlatformAudio, ToneGoesFromMicrophoneToTheFarSpeaker) {
  std::string why;
  auto rig = vela::testing::PulseRig::Start(
      {.sinks = {"vela_pc_speaker_a", "vela_pc_speaker_b"},
       .microphones = {"vela_pc_mic_a", "vela_pc_mic_b"}},
      &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  std::string error;
  auto tone = rig->PlayTone("vela_pc_mic_a", {.hz = 880, .amplitude = 0.5}, &error);
  ASSERT_TRUE(tone) << error;

  MediaFactoryConfig a;
  a.audio_device = AudioDeviceChoice::kPlatform;
  a.recording_device = "vela_pc_mic_a";
  a.playout_device = "vela_pc_speaker_a";
  MediaFactoryConfig b = a;
  b.recording_device = "vela_pc_mic_b";
  b.playout_device = "vela_pc_speaker_b";
  auto caller = MediaFactory::Create(a);
  auto callee = MediaFactory::Create(b);
  ASSERT_TRUE(caller && callee);
  for (MediaFactory* side : {caller.get(), callee.get()}) {
    webrtc::AudioDeviceModule::AudioLayer layer = webrtc::AudioDeviceModule::kDummyAudio;
    ASSERT_EQ(side->audio_device()->ActiveAudioLayer(&layer), 0);
    EXPECT_EQ(layer, webrtc::AudioDeviceModule::kLinuxPulseAudio) << AudioLayerName(layer);
  }
  // A device that is not listed fails the factory.
  MediaFactoryConfig missing = a;
  missing.playout_device = "no_such_speaker";
  EXPECT_FALSE(MediaFactory::Create(missing));

  LoopbackCallConfig config;
  config.width = 320;
  config.height = 180;
  config.caller_factory = caller->pc_factory();
  config.callee_factory = callee->pc_factory();
  LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(kConnectTimeoutMs)) << call.error();
  ASSERT_TRUE(PollUntil(kMediaDeadline, [&] {
    return callee->audio_device()->Playing() && caller->audio_device()->Recording() &&
           call.GetStats(500).audio_bytes_received > 0;
  })) << call.error();

  const auto far = rig->Record("vela_pc_speaker_b.monitor", 1500ms, 1, &error);
  ASSERT_TRUE(far) << error;
  const auto reading = vela::testing::FindDominantTone(std::span(*far).last(24000), 48000);
  EXPECT_NEAR(reading.frequency_hz, 880, 3);
  // Playout glitches on a loaded machine spread some power; noise would
  // leave well under 1% in one frequency.
  EXPECT_GT(reading.tone_share, 0.3);
  EXPECT_GT(reading.rms, 0.05);
  // The caller's own speaker hears nothing: nothing comes back to it.
  const auto near = rig->Record("vela_pc_speaker_a.monitor", 300ms, 1, &error);
  ASSERT_TRUE(near) << error;
  EXPECT_LT(vela::testing::RmsLevel(*near), 0.001);
  EXPECT_FALSE(caller->audio_device()->Playing());
  EXPECT_FALSE(callee->audio_device()->Recording());

  const LoopbackStats stats = call.GetStats();
  EXPECT_EQ(stats.audio_codec_received, "audio/opus");
  call.Stop();
}

TEST(LoopbackCallSetup, UnknownCodecIsRefused) {
  LoopbackCallConfig config;
  config.video_codec = "AV2";
  LoopbackCall call(config);
  EXPECT_FALSE(call.Start());
  EXPECT_NE(call.error().find("AV2"), std::string::npos);
}

// The network thread's wake-ups must not wait for the next tick behind a
// busy neighbour; the other threads keep the default slice.
TEST(MediaFactoryThreads, OnlyTheNetworkThreadAsksForShortSlices) {
  MediaFactoryConfig config;
  config.audio_device = AudioDeviceChoice::kTest;
  auto factory = MediaFactory::Create(config);
  ASSERT_TRUE(factory);
  const int64_t network = factory->network_thread()->BlockingCall([] { return vela::base::CurrentSchedulerSliceNs(); });
  if (network == 0) GTEST_SKIP() << "this kernel reports no slice";
  EXPECT_EQ(network, vela::base::kShortSchedulerSliceNs);
  EXPECT_NE(factory->worker_thread()->BlockingCall([] { return vela::base::CurrentSchedulerSliceNs(); }),
            vela::base::kShortSchedulerSliceNs);
}

}  // namespace
}  // namespace vela::media

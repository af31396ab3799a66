// The stage of the engine's video end-to-end tests: a private Xvfb (its
// DISPLAY for both processes), two fake V4L2 cameras, the scheduling and
// conference fixtures with the loopback media server, engine A ("alice",
// made here through RtcEngine::Create, its listener a VideoListener) and, on
// demand, engine B ("bob") in a peer process. Every test makes and ends its
// own stage.
//
// Threads: the test's thread.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/video/video_engine_e2e_support.h"
#include "testing/common/wait_until.h"
#include "testing/fake_v4l2/fake_v4l2.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"
#include "testing/xvfb/xvfb_rig.h"

namespace vela::video_e2e {

// The encoder's degradation preference that keeps the configured size.
inline constexpr int32_t kMaintainResolution = 2;

using vela::publish_e2e::StageEngine;
using vela::publish_e2e::SubscribeStage;
using vela::rtc::RtcEngineVideoTrackCamera;
using vela::rtc::RtcEngineVideoTrackScreen;

inline constexpr char kCamA[] = "usb-e2e-cam-a";
inline constexpr char kCamB[] = "usb-e2e-cam-b";
inline constexpr char kCamAName[] = "E2e Cam A";
inline constexpr char kCamBName[] = "E2e Cam B";
inline constexpr char kUserA[] = "alice";
inline constexpr char kUserB[] = "bob";

// Counters of a fake camera node.
inline VelaFakeV4l2Counters CameraCounters(int node) {
  VelaFakeV4l2Counters counters{};
  vela_fake_v4l2_counters(node, &counters);
  return counters;
}

// The fake camera's pattern as a renderer shows it, read back from the
// screen: the counter bands (black and white, so the colour conversion
// leaves them alone) must agree, and the eight bars must sit in their
// order for that counter. Their levels are not compared: the bars carry
// strong chroma that RGB clips, which moves the levels of the outer bars.
struct ShownPattern {
  bool valid = false;
  uint32_t counter = 0;
};
inline ShownPattern PatternOf(const vela::testing::XImageRgb& image, bool unmirror = false) {
  ShownPattern out;
  const int w = image.width, h = image.height;
  if (w < 32 || h < 32) return out;
  auto luma = [&](int x, int y) {
    const auto& p = image.At(unmirror ? w - 1 - x : x, y);
    return 16 + 0.257 * p.r + 0.504 * p.g + 0.098 * p.b;
  };
  auto box = [&](int cx, int cy, int bw, int bh) {
    double sum = 0;
    int n = 0;
    for (int y = std::max(0, cy - bh / 2); y < std::min(h, cy + bh / 2 + 1); ++y)
      for (int x = std::max(0, cx - bw / 2); x < std::min(w, cx + bw / 2 + 1); ++x, ++n) sum += luma(x, y);
    return n ? sum / n : 0.0;
  };
  const int band = std::max(2, h / 10);
  uint32_t bits = 0, inverted = 0;
  for (int i = 0; i < 16; ++i) {
    const int cx = static_cast<int>((i + 0.5) * w / 16);
    bits = (bits << 1) | (box(cx, band / 2, w / 64, band / 2) > 125 ? 1u : 0u);
    inverted = (inverted << 1) | (box(cx, band + band / 2, w / 64, band / 2) > 125 ? 1u : 0u);
  }
  if ((bits ^ inverted) != 0xffff) return out;
  // Bar k sits at ((k + 0.5) / 8 - shift) of the width, shift = counter % 8
  // / 8.
  const double shift = static_cast<double>(bits % 8) / 8;
  const int cy = 2 * band + (h - 2 * band) / 2;
  double previous = -1;
  for (int k = 0; k < 8; ++k) {
    double x = (k + 0.5) / 8 - shift;
    x -= std::floor(x);
    const double level = box(static_cast<int>(x * w), cy, w / 32, (h - 2 * band) / 3);
    if (level <= previous + 5) return out;
    previous = level;
  }
  out.valid = true;
  out.counter = bits;
  return out;
}

class VideoE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SubscribeStage::Available(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
    xvfb_ = vela::testing::XvfbRig::Start(xvfb_options_, &why);
    if (!xvfb_) GTEST_SKIP() << "Xvfb cannot run here: " << why;
    vela_fake_v4l2_reset();
    VelaFakeV4l2Device a{};
    a.card = kCamAName;
    a.bus_info = kCamA;
    VelaFakeV4l2Device b{};
    b.card = kCamBName;
    b.bus_info = kCamB;
    ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
    ASSERT_EQ(vela_fake_v4l2_add(1, &b), 0);
    stage_ = std::make_unique<SubscribeStage>();
    ASSERT_TRUE(stage_->ok());
  }
  void TearDown() override {
    peer_.reset();
    if (stage_ && a_) stage_->Destroy(a_);
    a_ = nullptr;
    stage_.reset();
    vela_fake_v4l2_reset();
    if (xvfb_) xvfb_->Stop();
    xvfb_.reset();
  }

  // Engine A with `listener_` as its listener.
  vela::rtc::RtcEngine* A() {
    if (!a_) {
      // The built-in settings: B is a real engine, not a made-up stream.
      a_ = stage_->NewEngine(vela::e2e::kDefaultPathExtras);
      if (!a_) return nullptr;
      a_->engine->SetEngineEventListener(&listener_);
    }
    return a_->engine;
  }
  std::shared_ptr<vela::rtc::RtcEngineImpl> AImpl() { return a_ ? a_->impl.lock() : nullptr; }

  // Starts A's join as alice; waits for its result when asked.
  int JoinA(bool wait = true) {
    const std::string token = vela::testing::SchedulingFixture::AppToken(kApp, kUserA);
    const std::string url = stage_->scheduling_url();
    vela::rtc::RtcEngineAuthInfo info;
    info.channelId = kChannel;
    info.userId = kUserA;
    info.appId = kApp;
    info.token = token.c_str();
    info.gslbServer = url.c_str();
    const int started = A()->JoinChannel(info, kUserA);
    if (started != 0 || !wait) return started;
    const int at = listener_.log.WaitFor("join:", 20000);
    return at < 0 ? -999 : std::stoi(listener_.log.At(at).substr(5));
  }

  // Starts B and joins it as bob, subscribing to remote video by itself
  // when asked; null (with a failure) when it cannot.
  PeerProcess* StartPeerJoined(bool auto_subscribe = false) {
    std::string why;
    peer_ = PeerProcess::Start({std::string(kPeerSchedulingEnv) + "=" + stage_->scheduling_url(),
                                std::string(kPeerCaEnv) + "=" + zuv::signal::test::LoopbackServices::ca_file(),
                                std::string(kPeerWorkDirEnv) + "=" + vela::publish_e2e::StageWorkDir()},
                               &why);
    if (!peer_) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    if (peer_->events().WaitFor("ready", 20000) < 0) {
      ADD_FAILURE() << "peer not ready: " << peer_->events().All();
      return nullptr;
    }
    if (peer_->Call(std::string("suball ") + (auto_subscribe ? "1" : "0")) != "0") {
      ADD_FAILURE() << "peer: SubscribeAllRemoteVideoStreams refused";
      return nullptr;
    }
    const std::string joined = peer_->Call(std::string("join ") + kUserB);
    if (joined != "0" || peer_->events().WaitFor("join:", 20000) < 0 ||
        peer_->events().Texts("join:").front() != "join:0") {
      ADD_FAILURE() << "peer join: " << joined << " " << peer_->events().All();
      return nullptr;
    }
    return peer_.get();
  }

  // A window of the Xvfb for a view.
  uint64_t Window(int x, int y, int width, int height, vela::testing::Rgb colour, const std::string& title) {
    return xvfb_->CreateTestWindow(
        {.x = x, .y = y, .width = width, .height = height, .colour = colour, .title = title});
  }
  static vela::rtc::RtcEngineVideoCanvas Canvas(uint64_t window, int mode = 0, int mirror = 0, int colour = 0) {
    vela::rtc::RtcEngineVideoCanvas canvas;
    canvas.displayView = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
    canvas.renderMode = static_cast<vela::rtc::RtcEngineRenderMode>(mode);
    canvas.mirrorMode = static_cast<vela::rtc::RtcEngineVideoMirrorMode>(mirror);
    canvas.backgroundColor = colour;
    return canvas;
  }
  // B's view command for `window`.
  static std::string ViewCommand(const char* verb, const std::string& uid, int track, uint64_t window, int mode = 0,
                                 int mirror = 0, int colour = 0) {
    return std::string(verb) + " " + uid + " " + std::to_string(track) + " " + std::to_string(window) + " " +
           std::to_string(mode) + " " + std::to_string(mirror) + " " + std::to_string(colour);
  }

  // True once the window shows a readable fake camera pattern (read back
  // mirrored when asked); on a time-out the last picture is kept as a PPM
  // file in the work directory and named in a failure.
  bool WindowShowsPattern(uint64_t window, int width, int height, bool mirrored = false, int timeout_ms = 10000) {
    std::optional<vela::testing::XImageRgb> image;
    const bool shown = vela::testing::WaitUntil(
        [&] {
          image = xvfb_->Grab(window, 0, 0, width, height);
          return image && PatternOf(*image, mirrored).valid;
        },
        timeout_ms);
    if (!shown && image) {
      const std::string path = vela::publish_e2e::StageWorkDir() + "/window-" + std::to_string(window) + ".ppm";
      if (FILE* file = fopen(path.c_str(), "wb")) {
        fprintf(file, "P6\n%d %d\n255\n", image->width, image->height);
        fwrite(image->pixels.data(), 3, image->pixels.size(), file);
        fclose(file);
      }
      ADD_FAILURE() << "window " << window << " as grabbed: " << path;
    }
    return shown;
  }

  // A subclass may change them in its constructor.
  vela::testing::XvfbOptions xvfb_options_;
  std::unique_ptr<vela::testing::XvfbRig> xvfb_;
  std::unique_ptr<SubscribeStage> stage_;
  StageEngine* a_ = nullptr;
  VideoListener listener_;
  std::unique_ptr<PeerProcess> peer_;
};

// Parsed answer of B's "figures".
struct PeerFigures {
  int frames = -1;
  int valid = 0;
  int width = 0;
  int height = 0;
  uint32_t counter = 0;
  double y = 0, u = 0, v = 0;
};
inline PeerFigures ParseFigures(const std::string& text) {
  PeerFigures f;
  if (sscanf(text.c_str(), "%d %d %d %d %u %lf %lf %lf", &f.frames, &f.valid, &f.width, &f.height, &f.counter, &f.y,
             &f.u, &f.v) != 8)
    f.frames = -1;
  return f;
}

class VideoCallTest : public VideoE2eTest {
 protected:
  // B joined with a sink on alice's camera, then A published its camera
  // (the encoder at `width` x `height`) and joined; waits for "published".
  PeerProcess* PublishToPeer(bool mute_first = false, int width = 640, int height = 480) {
    PeerProcess* b = StartPeerJoined();
    if (!b) return nullptr;
    vela::rtc::RtcEngineVideoEncoderConfiguration config;
    config.dimensions = {width, height};
    config.frameRate = 15;
    // The rows compare sizes: a busy host must not make the encoder scale down.
    config.degradation = kMaintainResolution;
    A()->SetVideoEncoderConfiguration(config);
    if (mute_first) {
      EXPECT_EQ(A()->MuteLocalVideo(true, RtcEngineVideoTrackCamera), 0);
    }
    EXPECT_EQ(A()->PublishLocalVideoStream(true), 0);
    EXPECT_EQ(JoinA(), 0) << listener_.log.All();
    if (listener_.log.WaitFor("vpub:2->3", 20000) < 0) {
      ADD_FAILURE() << listener_.log.All();
      return nullptr;
    }
    if (!SubscribeAtPeer(1)) return nullptr;
    EXPECT_EQ(b->Call("sink alice 1"), "0");
    return b;
  }
  // B subscribes to alice's `track` (1 camera, 2 screen) and waits until it
  // is subscribed (the `n`th time).
  bool SubscribeAtPeer(int track, int n = 1) {
    const std::string kind = track == 1 ? "video:" : "screen:";
    if (peer_->events().WaitFor(std::string("online:") + kUserA, 15000) < 0 ||
        peer_->Call("sub alice " + std::to_string(track) + " 1") != "0" ||
        peer_->events().WaitFor(kind + kUserA + ":2->3", 20000, n) < 0) {
      ADD_FAILURE() << "B did not subscribe: " << peer_->events().All();
      return false;
    }
    return true;
  }
  PeerFigures Figures() { return ParseFigures(peer_->Call("figures")); }
  // True once B's sink got `more` frames of `width` x `height` (any size
  // when 0) for which `also` holds.
  bool PeerGets(int more, int width = 0, int height = 0, const std::function<bool(const PeerFigures&)>& also = nullptr,
                int timeout_ms = 15000) {
    const int from = Figures().frames;
    PeerFigures last;
    const bool ok = vela::testing::WaitUntil(
        [&] {
          last = Figures();
          return last.frames >= from + more && (width == 0 || (last.width == width && last.height == height)) &&
                 (!also || also(last));
        },
        timeout_ms);
    if (!ok)
      ADD_FAILURE() << "B: " << last.frames << " frames, " << last.width << "x" << last.height << " valid "
                    << last.valid << " Y " << last.y;
    return ok;
  }
};

}  // namespace vela::video_e2e

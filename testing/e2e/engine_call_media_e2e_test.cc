// The two-engine call on the default path with the media sources an
// application switches mid-call: alice's engine over two fake V4L2 cameras
// switching from one to the other, alice sharing the screen of a private
// Xvfb display (the whole desktop, a region, a window), and bob choosing the
// low and the high layer of alice's simulcast camera. Each case reads what
// bob's sink decodes: which camera's counters, the screen's size and
// colours, the layer's size.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testing/e2e/engine_onepc_stage.h"
#include "testing/fake_v4l2/fake_v4l2.h"
#include "testing/xvfb/xvfb_rig.h"

namespace vela::onepc_e2e {
namespace {

using vela::testing::Rgb;

// Alice's two cameras. Their pattern counters start far apart (yet less
// than half the counter space, so that the switch reads as a step forward):
// a counter tells which device a frame came from.
constexpr char kCamA[] = "usb-call-cam-a";
constexpr char kCamB[] = "usb-call-cam-b";
constexpr uint32_t kCamBBase = 20000;

// The fake camera pattern's counter of a frame, if it carries one.
std::optional<int> FakeCameraCounter(const webrtc::I420BufferInterface& frame) {
  const auto p = vela::testing::DecodeFakeCameraFrame(frame.DataY(), frame.StrideY(), nullptr, 0, nullptr, 0,
                                                      frame.width(), frame.height());
  if (!p.valid) return std::nullopt;
  return static_cast<int>(p.counter);
}

// In a peer started with a camera: the two devices, at the call's size.
void AddFakeCameras() {
  static const VelaFakeV4l2Size sizes[] = {{kWidth, kHeight}};
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device a{.card = "Call Cam A", .bus_info = kCamA, .sizes = sizes, .size_count = 1};
  VelaFakeV4l2Device b{.card = "Call Cam B", .bus_info = kCamB, .sizes = sizes, .size_count = 1,
                       .counter_base = kCamBBase};
  vela_fake_v4l2_add(0, &a);
  vela_fake_v4l2_add(1, &b);
}

class CallMediaTest : public OnePcCallTest {
 protected:
  // The peers end before the display they share: a peer whose X server went
  // away under it is ended by libX11's I/O error handler (exit 1) while its
  // engine still runs.
  void TearDown() override {
    OnePcCallTest::TearDown();
    xvfb_.reset();
  }

  // A private display for the peers that share a screen, alive until they
  // ended.
  std::unique_ptr<vela::testing::XvfbRig> xvfb_;
  // The bound of each awaited step (an event, a sink reading so many frames).
  int step_ms_ = 20000;

  // True once `e`'s sink on `key` ("<uid>" or "<uid>#2") got `more` frames
  // more than now at `width` x `height`; `last`: its last figures.
  bool SinkGetsSize(Engine& e, const std::string& key, int more, int width, int height, SinkFigures* last) {
    const int from = std::max(0, FiguresOf(e, key).frames);
    return Eventually(
        [&] {
          *last = FiguresOf(e, key);
          return last->frames >= from + more && last->width == width && last->height == height;
        },
        step_ms_, 100);
  }
  // True once the pixel (x, y) of `e`'s latest frame on `key` is near `want`.
  bool PixelNear(Engine& e, const std::string& key, int x, int y, Rgb want, std::string* last) {
    return Eventually(
        [&] {
          *last = e.process->Call("pixel " + key + " " + std::to_string(x) + " " + std::to_string(y), 5000);
          int r = -1, g = -1, b = -1;
          return sscanf(last->c_str(), "%d %d %d", &r, &g, &b) == 3 &&
                 vela::testing::RgbNear(Rgb{uint8_t(r), uint8_t(g), uint8_t(b)}, want, 40);
        },
        step_ms_, 100);
  }
  // True when `e`'s sink on `key` gets at most two more frames over 1.5 s.
  bool SinkQuiet(Engine& e, const std::string& key) {
    const int before = FiguresOf(e, key).frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return FiguresOf(e, key).frames <= before + 2;
  }
};

// Alice switches from camera A to camera B mid-call: bob's sink goes on
// reading counters in order, first camera A's, then only camera B's; the
// publication stays as it was.
TEST_F(CallMediaTest, CameraSwitchMidCallBringsTheSecondDevicesPictureToTheSubscriber) {
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false, {std::string(kCameraEnv) + "=" + kCamA}));
  ASSERT_TRUE(StartPeer(bob_, kDefaultPathExtras));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));

  SinkFigures f;
  ASSERT_TRUE(SinkRises(bob_, 20, &f, step_ms_)) << Text(f);
  EXPECT_LT(f.last, static_cast<int>(kCamBBase)) << "camera B's picture before the switch";
  EXPECT_EQ(kLayerWidths.count(f.width), 1u) << f.width;
  const int publishes = alice_.events.Count("vpub:");

  ASSERT_EQ(alice_.process->Call("camera-id " + std::string(kCamB), 5000), "0");
  EXPECT_TRUE(Eventually(
      [&] {
        f = Figures(bob_);
        return f.last >= static_cast<int>(kCamBBase);
      },
      step_ms_, 100))
      << "bob still reads counter " << f.last;
  ASSERT_TRUE(SinkRises(bob_, 20, &f, step_ms_)) << Text(f);
  EXPECT_GE(f.last, static_cast<int>(kCamBBase));
  // A frame of camera A after one of camera B would be a step back.
  EXPECT_EQ(f.out_of_order, 0);
  EXPECT_EQ(kLayerWidths.count(f.width), 1u) << f.width;
  EXPECT_EQ(alice_.events.Count("vpub:"), publishes) << alice_.events.All();
  EXPECT_EQ(bob_.events.Count("offline:alice"), 0) << bob_.events.All();
}

// Alice shares the screen of a 640x360 Xvfb display with a red and a green
// window: the whole desktop (bob's sink gets 640x360 with both colours where
// the windows are), then a region (the green window's area at its size),
// then the red window; each stop ends the share at bob with the states the
// API reports, and his sink gets no more frames. Alice's camera goes on
// reaching bob meanwhile.
TEST_F(CallMediaTest, ScreenShareReachesTheSubscriberAtTheScreensSizeAndColours) {
  vela::testing::XvfbOptions x_options;
  x_options.width = 640;
  x_options.height = 360;
  std::string why;
  xvfb_ = vela::testing::XvfbRig::Start(x_options, &why);
  if (!xvfb_) GTEST_SKIP() << "Xvfb cannot run here: " << why;
  vela::testing::XvfbRig* xvfb = xvfb_.get();
  const Rgb red{220, 30, 30}, green{30, 200, 60};
  ASSERT_NE(xvfb->CreateTestWindow({.x = 40, .y = 30, .width = 160, .height = 120, .colour = red, .title = "call-red"}),
            0u);
  ASSERT_NE(
      xvfb->CreateTestWindow({.x = 400, .y = 200, .width = 160, .height = 120, .colour = green, .title = "call-green"}),
      0u);
  ASSERT_TRUE(StartPeer(alice_, kDefaultPathExtras, false, {"DISPLAY=" + xvfb->display_name()}));
  ASSERT_TRUE(StartPeer(bob_, kDefaultPathExtras));
  ASSERT_TRUE(Join(bob_));
  ASSERT_TRUE(Join(alice_));
  ASSERT_TRUE(SubscribesWithSink(bob_, alice_));

  const std::string screen = std::string(kAlice.name) + "#2";
  struct Share {
    const char* name;
    std::string command;
    int width, height;
    std::vector<std::pair<std::pair<int, int>, Rgb>> colours;  // at (x, y) of the received picture
  };
  const Share shares[] = {
      {"desktop", "share desktop", 640, 360, {{{120, 90}, red}, {{480, 260}, green}}},
      {"region", "share region 400 200 160 120", 160, 120, {{{80, 60}, green}}},
      {"window", "share window call-red", 160, 120, {{{80, 60}, red}}},
  };
  int n = 0;
  for (const Share& s : shares) {
    SCOPED_TRACE(s.name);
    ++n;
    ASSERT_EQ(alice_.process->Call(s.command, 5000), "0");
    ASSERT_GE(alice_.events.WaitFor("spub:2->3", step_ms_, n), 0) << alice_.events.All();
    // Each share is a stream of its own: bob subscribes to it by himself,
    // his sink goes on it.
    ASSERT_GE(bob_.events.WaitFor("screen:alice:2->3", step_ms_, n), 0) << bob_.events.All();
    bob_.process->Call("unsink " + screen, 5000);
    ASSERT_EQ(bob_.process->Call("sink " + screen, 5000), "0");
    SinkFigures f;
    EXPECT_TRUE(SinkGetsSize(bob_, screen, 5, s.width, s.height, &f)) << f.frames << " frames, " << f.width << "x"
                                                                      << f.height;
    for (const auto& [at, colour] : s.colours) {
      std::string last;
      EXPECT_TRUE(PixelNear(bob_, screen, at.first, at.second, colour, &last))
          << "at " << at.first << "," << at.second << ": " << last;
    }
    EXPECT_TRUE(ReadsCountersOf(bob_, kAlice, 10, &f, step_ms_)) << "alice's camera during the share";

    ASSERT_EQ(alice_.process->Call("unshare", 5000), "0");
    EXPECT_GE(alice_.events.WaitFor("spub:3->1", step_ms_, n), 0) << alice_.events.All();
    EXPECT_GE(bob_.events.WaitFor("screen:alice:3->1", step_ms_, n), 0) << bob_.events.All();
    EXPECT_TRUE(SinkQuiet(bob_, screen)) << "frames go on after the share stopped";
  }
  EXPECT_EQ(bob_.events.Count("offline:alice"), 0) << bob_.events.All();
}

// The resolution a "subscription-control" request line asks for, and its
// operation.
struct Requested {
  std::string operation;
  int width = 0, height = 0;
};
Requested RequestedOf(const std::string& line) {
  Requested r;
  rapidjson::Document d;
  d.Parse(line.c_str());
  if (d.HasParseError() || !d.HasMember("data") || !d["data"].IsObject()) return r;
  const auto& data = d["data"];
  r.operation = sio::test::Str(data, "operation");
  if (!data.HasMember("data") || !data["data"].IsObject() || !data["data"].HasMember("video")) return r;
  const auto& video = data["data"]["video"];
  if (!video.IsObject() || !video.HasMember("parameters") || !video["parameters"].HasMember("resolution")) return r;
  const auto& resolution = video["parameters"]["resolution"];
  if (!resolution.IsObject() || !resolution.HasMember("width") || !resolution.HasMember("height")) return r;
  r.width = resolution["width"].GetInt();
  r.height = resolution["height"].GetInt();
  return r;
}

// Subscribed with no stream type, bob gets the high layer of alice's
// simulcast camera. Then he asks for the low layer, the high one, and the
// low one again: each time the type changes with its callback, the client
// asks the server for that layer's resolution ("subscription-control"
// "update"), and his sink gets alice's counters at that size.
TEST_F(CallMediaTest, SimulcastSubscriberGetsTheLayerOfTheStreamTypeItAsksFor) {
  ASSERT_TRUE(StartCall(kDefaultPathExtras));
  const int low = *kLayerWidths.begin(), high = *kLayerWidths.rbegin();
  {
    SinkFigures f;
    EXPECT_TRUE(Eventually(
        [&] {
          f = Figures(bob_);
          return f.width == high;
        },
        step_ms_, 100))
        << "bob's sink at " << f.width << "x" << f.height << " before any type";
  }
  struct Ask {
    int type;  // RtcEngineVideoStreamType
    int width;
  };
  int type = bob_.events.Count("type:alice:") > 0 ? vela::rtc::RtcEngineVideoStreamTypeFHD : 0;
  for (const Ask& ask : {Ask{vela::rtc::RtcEngineVideoStreamTypeLD, low}, Ask{vela::rtc::RtcEngineVideoStreamTypeSD, high},
                         Ask{vela::rtc::RtcEngineVideoStreamTypeLD, low}}) {
    SCOPED_TRACE("type " + std::to_string(ask.type));
    const int height = ask.width * kHeight / kWidth;
    const int changes = bob_.events.Count("type:alice:");
    ASSERT_EQ(bob_.process->Call("stream-type alice " + std::to_string(ask.type), 5000), "0");
    const std::string changed = "type:alice:" + std::to_string(type) + "->" + std::to_string(ask.type);
    EXPECT_GE(bob_.events.WaitFor(changed, step_ms_, bob_.events.Count(changed) + 1), 0) << bob_.events.All();
    EXPECT_EQ(bob_.events.Count("type:alice:"), changes + 1) << bob_.events.All();
    type = ask.type;
    std::string line;
    ASSERT_TRUE(fixture().WaitRequest("subscription-control", step_ms_, &line));
    const Requested requested = RequestedOf(line);
    EXPECT_EQ(requested.operation, "update") << line;
    EXPECT_EQ(requested.width, ask.width) << line;
    EXPECT_EQ(requested.height, height) << line;
    SinkFigures f;
    EXPECT_TRUE(Eventually(
        [&] {
          f = Figures(bob_);
          return f.width == ask.width;
        },
        step_ms_, 100))
        << "bob's sink at " << f.width << "x" << f.height;
    EXPECT_TRUE(ReadsCountersOf(bob_, kAlice, 15, &f, step_ms_)) << Text(f);
    EXPECT_EQ(f.width, ask.width);
    EXPECT_EQ(f.height, height);
  }
  EXPECT_EQ(bob_.events.Count("error:"), 0) << bob_.events.All();
}

}  // namespace
}  // namespace vela::onepc_e2e

int main(int argc, char** argv) {
  vela::onepc_e2e::OtherCounterDecoder() = vela::onepc_e2e::FakeCameraCounter;
  if (getenv(vela::onepc_e2e::kPeerUserEnv) && !vela::onepc_e2e::Env(vela::onepc_e2e::kCameraEnv).empty())
    vela::onepc_e2e::AddFakeCameras();
  return vela::onepc_e2e::PeerOrTestsMain(argc, argv);
}

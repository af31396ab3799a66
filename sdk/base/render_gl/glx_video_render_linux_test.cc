// The X11 window renderer on a private Xvfb: pixels read back from the
// window (placement by mode, rotation, mirror, resizing, strides and odd
// sizes, a muted view through expose and resize), its events, its failures,
// its threads, the GL driver and the connections it keeps (a closed view's
// for the next, bounded, per visual, and those whose server went away), and
// the default creator.
#include "sdk/base/render_gl/glx_video_render_linux.h"

#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/nv12_buffer.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/test_util.h"
#include "sdk/base/render_gl/render_gl_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream.h"
#include "testing/common/process_counts.h"
#include "testing/common/wait_until.h"

// Xlib's macros (None, Bool, Status) come last.
#include <X11/Xlib.h>

namespace zuv::base {
namespace {

using gl_test::kBlue;
using gl_test::kGreen;
using gl_test::kRed;
using gl_test::kWhite;
using gl_test::QuadrantFrame;
using gl_test::Yuv;
using vela::media::testing::LogCapture;
using vela::testing::Rgb;

constexpr Yuv kBlack{16, 128, 128};  // the clear colour, as a triple

struct Probe {
  int x, y;
  Yuv colour;
};

class GlxVideoRenderLinuxTest : public gl_test::XvfbSuite {
 protected:
  // Each case starts with no connection kept from an earlier one.
  void SetUp() override {
    XvfbSuite::SetUp();
    GlxVideoRenderLinux::CloseKeptGlViews();
  }
  void TearDown() override {
    for (XID w : windows_)
      rig_->DestroyWindow(w);
  }

  XID Window(int width = 1280, int height = 720, int depth = 0) {
    const XID w = rig_->CreateTestWindow(
        {.x = 0, .y = 0, .width = width, .height = height, .colour = {90, 90, 90}, .title = "view", .depth = depth});
    windows_.push_back(w);
    return w;
  }

  // Every probe of the window within ±3 per channel; kBlack means the clear
  // colour (0, 0, 0).
  void ExpectPixels(XID window, const std::vector<Probe>& probes) {
    XWindowAttributes_size size = WindowSize(window);
    const auto image = rig_->Grab(window, 0, 0, size.width, size.height);
    ASSERT_TRUE(image);
    for (const Probe& p : probes) {
      const Rgb expected = p.colour.y == kBlack.y ? Rgb{0, 0, 0} : gl_test::ExpectedRgb(p.colour);
      const Rgb got = image->At(p.x, p.y);
      EXPECT_TRUE(vela::testing::RgbNear(got, expected))
          << "at (" << p.x << "," << p.y << "): " << int(got.r) << "," << int(got.g) << "," << int(got.b)
          << " expected " << int(expected.r) << "," << int(expected.g) << "," << int(expected.b);
    }
  }

  struct XWindowAttributes_size {
    int width, height;
  };
  XWindowAttributes_size WindowSize(XID window) {
    // The rig's windows keep the size they were made or moved with.
    for (const auto& [w, size] : sizes_)
      if (w == window)
        return size;
    return {1280, 720};
  }

  std::vector<XID> windows_;
  std::vector<std::pair<XID, XWindowAttributes_size>> sizes_;
};

TEST_F(GlxVideoRenderLinuxTest, PixelsShowThePictureWhereTheModeRotationAndMirrorPutIt) {
  struct Case {
    const char* name;
    int width, height;
    webrtc::VideoRotation rotation;
    int32_t mode;
    bool mirror;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"640x480 fit: bars left and right, viewport (160,0,960,720)",
       640, 480, webrtc::kVideoRotation_0, 0, false,
       {{80, 360, kBlack}, {1200, 360, kBlack}, {165, 5, kRed}, {400, 180, kRed}, {880, 180, kGreen},
        {400, 540, kBlue}, {880, 540, kWhite}, {1114, 714, kWhite}}},
      {"640x480 fill: viewport (0,-120,1280,960)",
       640, 480, webrtc::kVideoRotation_0, 1, false,
       {{5, 5, kRed}, {320, 340, kRed}, {960, 100, kGreen}, {320, 380, kBlue}, {1275, 715, kWhite}}},
      {"640x480 auto fills like mode 1",
       640, 480, webrtc::kVideoRotation_0, 5, false,
       {{5, 5, kRed}, {320, 340, kRed}, {960, 100, kGreen}, {320, 380, kBlue}, {1275, 715, kWhite}}},
      {"640x480 stretch: the whole window",
       640, 480, webrtc::kVideoRotation_0, 2, false,
       {{5, 5, kRed}, {635, 355, kRed}, {645, 5, kGreen}, {5, 365, kBlue}, {1275, 715, kWhite}}},
      {"480x640 auto fits: viewport (370,0,540,720)",
       480, 640, webrtc::kVideoRotation_0, 5, false,
       {{300, 360, kBlack}, {980, 360, kBlack}, {505, 180, kRed}, {775, 180, kGreen}, {505, 540, kBlue},
        {775, 540, kWhite}}},
      {"rotation 90 turns clockwise and places a 480x640 picture",
       640, 480, webrtc::kVideoRotation_90, 0, false,
       {{300, 360, kBlack}, {505, 180, kBlue}, {775, 180, kRed}, {505, 540, kWhite}, {775, 540, kGreen}}},
      {"rotation 180", 640, 480, webrtc::kVideoRotation_180, 2, false,
       {{320, 180, kWhite}, {960, 180, kBlue}, {320, 540, kGreen}, {960, 540, kRed}}},
      {"rotation 270", 640, 480, webrtc::kVideoRotation_270, 0, false,
       {{505, 180, kGreen}, {775, 180, kWhite}, {505, 540, kRed}, {775, 540, kBlue}}},
      {"mirror flips left and right", 640, 480, webrtc::kVideoRotation_0, 2, true,
       {{320, 180, kGreen}, {960, 180, kRed}, {320, 540, kWhite}, {960, 540, kBlue}}},
      {"mirror acts before a quarter turn", 640, 480, webrtc::kVideoRotation_90, 0, true,
       {{505, 180, kWhite}, {775, 180, kGreen}, {505, 540, kBlue}, {775, 540, kRed}}},
  };
  const XID window = Window();
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renderer.SetRenderMode(c.mode);
    renderer.SetMirror(c.mirror);
    const int drawn = renderer.frames_drawn();
    renderer.OnFrame(QuadrantFrame(c.width, c.height, c.rotation));
    ASSERT_EQ(renderer.frames_drawn(), drawn + 1);
    ExpectPixels(window, c.probes);
  }
}

// Plane strides of odd lengths (rows are tightly packed, not 4-aligned),
// padded rows, stride changes at one size and odd heights (the last chroma
// row belongs to the last luma row).
TEST_F(GlxVideoRenderLinuxTest, StridesAndOddSizesKeepThePictureIntact) {
  struct Case {
    const char* name;
    int width, height, stride_y, stride_uv;
  };
  const Case cases[] = {
      {"Y stride 1366, chroma rows of 683", 1366, 361, 1366, 683},
      {"Y stride 683, odd width and height", 683, 361, 683, 342},
      {"padded rows: width 636 in 640", 636, 359, 640, 320},
      {"same size, new strides", 636, 359, 704, 352},
      {"odd everything", 321, 241, 333, 171},
  };
  const XID window = Window();
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.SetRenderMode(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Left half red, right half green, last row blue.
    const int w = c.width;
    const int h = c.height;
    auto buffer = gl_test::BlockBuffer(
        w, h,
        [=](int x, int y) {
          if (y >= h - 1)
            return kBlue;
          return x < w / 2 ? kRed : kGreen;
        },
        c.stride_y, c.stride_uv);
    renderer.OnFrame(gl_test::FrameOf(buffer));
    EXPECT_EQ(log.Count("GL ERROR"), 0u);
    ExpectPixels(window, {{4, 4, kRed},
                          {600, 300, kRed},
                          {680, 300, kGreen},
                          {1275, 4, kGreen},
                          {1279, 600, kGreen},  // no padding shows at the right edge
                          {300, 719, kBlue},
                          {1000, 719, kBlue}});
  }
}

TEST_F(GlxVideoRenderLinuxTest, ResizedWindowGetsTheNewViewportOnTheNextFrame) {
  LogCapture log;
  const XID window = Window();
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.SetRenderMode(0);
  renderer.OnFrame(QuadrantFrame(640, 480));
  rig_->MoveResizeWindow(window, 0, 0, 640, 360);
  sizes_.push_back({window, {640, 360}});
  renderer.OnFrame(QuadrantFrame(640, 480));
  EXPECT_TRUE(log.Contains("Window size changed, width:640, height:360"));
  // Fit 640x480 into 640x360: viewport (80, 0, 480, 360).
  ExpectPixels(window, {{40, 180, kBlack}, {600, 180, kBlack}, {200, 90, kRed}, {440, 90, kGreen},
                        {200, 270, kBlue}, {440, 270, kWhite}});
}

// A muted stream's view without any frame: the picture's place black, the
// bars in the background colour; frames arriving while muted are not
// drawn; a layout change is drawn at once; unmuting lets frames draw
// again; ClearPicture blanks once. Before any frame the whole window turns
// black (not the window's own colour).
TEST_F(GlxVideoRenderLinuxTest, MutedViewIsBlackWithBarsInTheBackgroundColour) {
  const Rgb bars{40, 160, 60};
  const Rgb black{0, 0, 0};
  struct Pixel {
    int x, y;
    Rgb colour;
  };
  auto expect = [&](XID window, const std::vector<Pixel>& pixels) {
    const auto image = rig_->Grab(window, 0, 0, 1280, 720);
    ASSERT_TRUE(image);
    for (const Pixel& p : pixels) {
      const Rgb got = image->At(p.x, p.y);
      EXPECT_TRUE(vela::testing::RgbNear(got, p.colour))
          << "at (" << p.x << "," << p.y << "): " << int(got.r) << "," << int(got.g) << "," << int(got.b);
    }
  };
  const Rgb red = gl_test::ExpectedRgb(kRed);
  const Rgb white = gl_test::ExpectedRgb(kWhite);

  const XID window = Window();
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.SetRenderMode(0);
  renderer.SetBackgroundColor(bars.r, bars.g, bars.b);
  renderer.OnFrame(QuadrantFrame(640, 480));
  ASSERT_EQ(renderer.frames_drawn(), 1);
  // Fit: viewport (160, 0, 960, 720).
  {
    SCOPED_TRACE("shown");
    expect(window, {{80, 360, bars}, {1200, 360, bars}, {400, 180, red}, {880, 540, white}});
  }
  struct Step {
    const char* what;
    std::function<void()> act;
    int frames_drawn;
    std::vector<Pixel> pixels;
  };
  const Step steps[] = {
      {"muted: the picture black, the bars kept", [&] { renderer.SetVideoMuted(true); }, 1,
       {{80, 360, bars}, {1200, 360, bars}, {165, 5, black}, {400, 180, black}, {880, 540, black}, {1114, 714, black}}},
      {"a frame still arriving is not drawn", [&] { renderer.OnFrame(QuadrantFrame(640, 480)); }, 1,
       {{80, 360, bars}, {400, 180, black}, {880, 540, black}}},
      {"a new mode is drawn at once: stretched, no bars", [&] { renderer.SetRenderMode(2); }, 1,
       {{5, 5, black}, {80, 360, black}, {1275, 715, black}}},
      {"a new colour is drawn at once", [&] {
         renderer.SetRenderMode(0);
         renderer.SetBackgroundColor(200, 30, 40);
       },
       1, {{80, 360, Rgb{200, 30, 40}}, {400, 180, black}}},
      {"unmuted: the next frame is drawn", [&] {
         renderer.SetVideoMuted(false);
         renderer.OnFrame(QuadrantFrame(640, 480));
       },
       2, {{80, 360, Rgb{200, 30, 40}}, {400, 180, red}, {880, 540, white}}},
      {"cleared once", [&] { renderer.ClearPicture(); }, 2, {{80, 360, Rgb{200, 30, 40}}, {400, 180, black}}},
      {"a frame after the clear is drawn", [&] { renderer.OnFrame(QuadrantFrame(640, 480)); }, 3,
       {{400, 180, red}, {880, 540, white}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(renderer.frames_drawn(), step.frames_drawn);
    expect(window, step.pixels);
  }

  const XID fresh = Window();
  GlxVideoRenderLinux unfed;
  ASSERT_TRUE(unfed.Init(fresh));
  unfed.SetVideoMuted(true);
  SCOPED_TRACE("muted before any frame");
  expect(fresh, {{5, 5, black}, {640, 360, black}, {1275, 715, black}});
}

// A muted view gets no frames (a muted sender may send none at all), yet
// the server repaints its window with the window's own background on every
// expose and resize: the renderer draws it black again by itself, at the
// window's new size, the bars in the background colour.
TEST_F(GlxVideoRenderLinuxTest, MutedViewStaysBlackThroughExposeAndResizeWithoutFrames) {
  const Rgb bars{40, 160, 60};
  const Rgb black{0, 0, 0};
  struct Pixel {
    int x, y;
    Rgb colour;
  };
  XID window = 0;
  int width = 640;
  int height = 360;
  std::string mismatch;
  auto shows = [&](const std::vector<Pixel>& pixels) {
    const auto image = rig_->Grab(window, 0, 0, width, height);
    if (!image) {
      mismatch = "no image";
      return false;
    }
    for (const Pixel& p : pixels) {
      const Rgb got = image->At(p.x, p.y);
      if (!vela::testing::RgbNear(got, p.colour)) {
        mismatch = "at (" + std::to_string(p.x) + "," + std::to_string(p.y) + "): " + std::to_string(got.r) + "," +
                   std::to_string(got.g) + "," + std::to_string(got.b);
        return false;
      }
    }
    return true;
  };
  // On the rig's own connection, as another client would.
  auto on_rig = [&](const std::function<void(Display*)>& call) {
    std::lock_guard<std::mutex> hold(rig_->lock());
    call(rig_->display());
    XSync(rig_->display(), False);
  };
  // Fit 640x480 into 640x360: picture (80, 0, 480, 360).
  const std::vector<Pixel> small = {{40, 180, bars}, {600, 180, bars}, {85, 5, black}, {320, 180, black},
                                    {555, 355, black}};
  // Into 960x540: picture (120, 0, 720, 540).
  const std::vector<Pixel> large = {{60, 270, bars}, {900, 270, bars}, {125, 5, black}, {480, 270, black},
                                    {835, 535, black}};
  // Into 320x320: picture (0, 40, 320, 240), bars above and below.
  const std::vector<Pixel> square = {{160, 20, bars}, {160, 300, bars}, {5, 45, black}, {160, 160, black},
                                     {315, 275, black}};

  window = Window(640, 360);
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.SetRenderMode(0);
  renderer.SetBackgroundColor(bars.r, bars.g, bars.b);
  renderer.OnFrame(QuadrantFrame(640, 480));
  ASSERT_EQ(renderer.frames_drawn(), 1);
  renderer.SetVideoMuted(true);
  ASSERT_TRUE(shows(small)) << mismatch;

  struct Step {
    const char* what;
    std::function<void()> act;
    int width, height;
    const std::vector<Pixel>& pixels;
  };
  const Step steps[] = {
      {"area cleared with exposures", [&] { on_rig([&](Display* d) { XClearArea(d, window, 0, 0, 0, 0, True); }); },
       640, 360, small},
      {"resized larger", [&] { rig_->MoveResizeWindow(window, 0, 0, 960, 540); }, 960, 540, large},
      {"unmapped and mapped again",
       [&] {
         on_rig([&](Display* d) { XUnmapWindow(d, window); });
         on_rig([&](Display* d) { XMapWindow(d, window); });
       },
       960, 540, large},
      {"covered by another window, then uncovered",
       [&] {
         const XID cover = rig_->CreateTestWindow(
             {.x = 100, .y = 100, .width = 400, .height = 300, .colour = {200, 30, 40}, .title = "cover"});
         ASSERT_NE(cover, 0u);
         rig_->DestroyWindow(cover);
       },
       960, 540, large},
      {"resized smaller, to a square", [&] { rig_->MoveResizeWindow(window, 0, 0, 320, 320); }, 320, 320, square},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    width = step.width;
    height = step.height;
    EXPECT_TRUE(vela::testing::WaitUntil([&] { return shows(step.pixels); }, 5000)) << mismatch;
    EXPECT_EQ(renderer.frames_drawn(), 1);
  }

  SCOPED_TRACE("unmuted: the next frame shows the picture at the new size");
  renderer.SetVideoMuted(false);
  renderer.OnFrame(QuadrantFrame(640, 480));
  EXPECT_EQ(renderer.frames_drawn(), 2);
  const Rgb red = gl_test::ExpectedRgb(kRed);
  const Rgb white = gl_test::ExpectedRgb(kWhite);
  EXPECT_TRUE(shows({{160, 20, bars}, {80, 100, red}, {240, 220, white}})) << mismatch;
}

// Muting starts the view's watcher, unmuting, Init and Destroy end it: cycles
// of them (Destroy and a second Init while muted among them) leave no thread
// or descriptor behind and never hang.
TEST_F(GlxVideoRenderLinuxTest, MuteCyclesLeaveNoThreadOrDescriptorBehind) {
  const XID first = Window(320, 240);
  const XID second = Window(320, 240);
  {
    // Warm-up: the first X and GL use loads libraries and opens files once.
    GlxVideoRenderLinux renderer;
    ASSERT_TRUE(renderer.Init(first));
    renderer.SetVideoMuted(true);
    renderer.SetVideoMuted(false);
  }
  const size_t threads = vela::testing::CountThreads();
  const size_t descriptors = vela::testing::CountDescriptors();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    GlxVideoRenderLinux renderer;
    ASSERT_TRUE(renderer.Init(first));
    // The GL context has threads of its own (the rasteriser's).
    const size_t bound = vela::testing::CountThreads();
    renderer.SetVideoMuted(true);
    EXPECT_EQ(vela::testing::CountThreads(), bound + 1) << "a muted view has its watcher";
    renderer.SetVideoMuted(true);
    EXPECT_EQ(vela::testing::CountThreads(), bound + 1) << "muting twice starts one";
    renderer.SetVideoMuted(false);
    EXPECT_EQ(vela::testing::CountThreads(), bound);
    renderer.SetVideoMuted(true);
    ASSERT_TRUE(renderer.Init(second));  // re-bound while muted: watched again
    EXPECT_EQ(vela::testing::CountThreads(), bound + 1);
    if (i % 2 == 0)
      renderer.Destroy();  // else the destructor, still muted
  }
  EXPECT_EQ(vela::testing::CountThreads(), threads);
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors);
}

// Bytes of the process's writable and executable mappings (JIT heaps;
// neighbours merge, so sizes, not lines, are counted).
uint64_t WritableExecutableBytes() {
  std::ifstream maps("/proc/self/maps");
  uint64_t bytes = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(" rwxp ") == std::string::npos)
      continue;
    const size_t dash = line.find('-');
    bytes += std::stoull(line.substr(dash + 1), nullptr, 16) - std::stoull(line.substr(0, dash), nullptr, 16);
  }
  return bytes;
}

bool GlDriverLoaded() {
  bool loaded = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("_dri.so") || name.find("/libgallium") != std::string::npos)
          *static_cast<bool*>(out) = true;
        return 0;
      },
      &loaded);
  return loaded;
}

// Each renderer has its own connection, and closing the last one that used
// GLX made Mesa unload its driver; each new load lost what the previous one
// kept for the process (a 10 MiB executable heap, and the leak report of an
// address build). Views made and closed one after another keep one driver.
// (Meaningful in a process of its own, as ctest runs each test: the GL
// context tests keep the driver loaded too.)
TEST_F(GlxVideoRenderLinuxTest, ClosingTheLastViewKeepsTheGlDriverLoaded) {
  const XID window = Window(320, 240);
  auto cycle = [&] {
    {
      GlxVideoRenderLinux renderer;
      ASSERT_TRUE(renderer.Init(window));
      renderer.SetRenderMode(2);
      renderer.OnFrame(QuadrantFrame(160, 120));
      ASSERT_EQ(renderer.frames_drawn(), 1);
    }
    // The closed view's connection really closes, not kept for the next.
    GlxVideoRenderLinux::CloseKeptGlViews();
  };
  cycle();
  EXPECT_TRUE(GlDriverLoaded()) << "after the last view closed";
  const uint64_t bytes = WritableExecutableBytes();
  for (int i = 0; i < 4; ++i)
    cycle();
  EXPECT_EQ(WritableExecutableBytes(), bytes);
}

// A closed view's connection, context and program serve the next view of
// the same visual: no new connection or rasteriser threads, and the new
// view shows its own settings (those made before Init included), its own
// size, nothing of the old view's mirror, mode or background.
TEST_F(GlxVideoRenderLinuxTest, AClosedViewsConnectionServesTheNextViewWithItsOwnSettings) {
  const XID first = Window(320, 240);
  const XID second = Window(1280, 720);
  {
    GlxVideoRenderLinux renderer;
    ASSERT_TRUE(renderer.Init(first));
    EXPECT_EQ(GlxVideoRenderLinux::KeptGlViews(), 0u) << "its connection is in use";
    renderer.SetMirror(true);
    renderer.SetRenderMode(2);
    renderer.SetBackgroundColor(200, 0, 0);
    renderer.OnFrame(QuadrantFrame(480, 640, webrtc::kVideoRotation_90));
    ASSERT_EQ(renderer.frames_drawn(), 1);
  }
  ASSERT_EQ(GlxVideoRenderLinux::KeptGlViews(), 1u);
  const size_t threads = vela::testing::CountThreads();
  const size_t descriptors = vela::testing::CountDescriptors();
  GlxVideoRenderLinux renderer;
  renderer.SetRenderMode(0);  // fit, before Init
  ASSERT_TRUE(renderer.Init(second));
  EXPECT_TRUE(renderer.reused_connection());
  EXPECT_EQ(GlxVideoRenderLinux::KeptGlViews(), 0u);
  EXPECT_EQ(vela::testing::CountThreads(), threads);
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors);
  renderer.OnFrame(QuadrantFrame(640, 480));
  ASSERT_EQ(renderer.frames_drawn(), 1);
  // Fit in 1280x720, unmirrored, black bars.
  ExpectPixels(second, {{80, 360, kBlack}, {1200, 360, kBlack}, {165, 5, kRed}, {400, 180, kRed},
                        {880, 180, kGreen}, {400, 540, kBlue}, {880, 540, kWhite}});
  // Re-bound to the first window: the same connection again.
  ASSERT_TRUE(renderer.Init(first));
  EXPECT_TRUE(renderer.reused_connection());
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors);
  renderer.SetRenderMode(2);
  renderer.OnFrame(QuadrantFrame(640, 480));
  sizes_.push_back({first, {320, 240}});
  ExpectPixels(first, {{5, 5, kRed}, {315, 5, kGreen}, {5, 235, kBlue}, {315, 235, kWhite}});
}

// Views closed together keep at most kMaxKeptGlViews connections; a window
// of another visual gets a connection of its own while the kept ones stay,
// and its closing keeps it in place of the oldest. A window that does not
// exist fails as without kept connections, and keeps them.
TEST_F(GlxVideoRenderLinuxTest, KeptConnectionsAreBoundedAndServeOnlyTheirVisual) {
  const XID window = Window(320, 240);
  const size_t descriptors = vela::testing::CountDescriptors();
  {
    std::vector<std::unique_ptr<GlxVideoRenderLinux>> open;
    for (size_t i = 0; i < GlxVideoRenderLinux::kMaxKeptGlViews + 2; ++i) {
      open.push_back(std::make_unique<GlxVideoRenderLinux>());
      ASSERT_TRUE(open.back()->Init(window));
    }
    EXPECT_EQ(vela::testing::CountDescriptors(), descriptors + GlxVideoRenderLinux::kMaxKeptGlViews + 2);
  }
  EXPECT_EQ(GlxVideoRenderLinux::KeptGlViews(), GlxVideoRenderLinux::kMaxKeptGlViews);
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors + GlxVideoRenderLinux::kMaxKeptGlViews);
  {
    LogCapture log;
    GlxVideoRenderLinux renderer;
    EXPECT_FALSE(renderer.Init(0x7ffffff));
    EXPECT_TRUE(log.Contains("Get window attributes failed!"));
    EXPECT_EQ(GlxVideoRenderLinux::KeptGlViews(), GlxVideoRenderLinux::kMaxKeptGlViews);
  }
  const XID argb = Window(320, 240, 32);
  {
    GlxVideoRenderLinux renderer;
    ASSERT_TRUE(renderer.Init(argb));
    EXPECT_FALSE(renderer.reused_connection());
    EXPECT_EQ(GlxVideoRenderLinux::KeptGlViews(), GlxVideoRenderLinux::kMaxKeptGlViews);
    renderer.SetRenderMode(2);
    renderer.OnFrame(QuadrantFrame(64, 48));
    EXPECT_EQ(renderer.frames_drawn(), 1);
  }
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors + GlxVideoRenderLinux::kMaxKeptGlViews);
  // The 32-bit one is kept: a 32-bit window takes it.
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(argb));
  EXPECT_TRUE(renderer.reused_connection());
  renderer.SetRenderMode(2);
  renderer.OnFrame(QuadrantFrame(64, 48));
  sizes_.push_back({argb, {320, 240}});
  ExpectPixels(argb, {{5, 5, kRed}, {315, 5, kGreen}, {5, 235, kBlue}, {315, 235, kWhite}});
}

// A server that goes away under a view and under a kept connection: both
// are closed without a request reaching it (Xlib would end the process on
// the broken connection, a write to it raise SIGPIPE), and a view on the
// suite's server works afterwards.
TEST_F(GlxVideoRenderLinuxTest, ConnectionsWhoseServerWentAwayAreClosedQuietly) {
  std::string why;
  auto other = vela::testing::XvfbRig::Start({}, &why);  // DISPLAY points at it while it lives
  ASSERT_TRUE(other) << why;
  const std::string name = other->display_name();
  const XID there = other->CreateTestWindow({.width = 320, .height = 240, .title = "other"});
  auto live = std::make_unique<GlxVideoRenderLinux>();
  ASSERT_TRUE(live->Init(there));
  {
    GlxVideoRenderLinux closed;
    ASSERT_TRUE(closed.Init(there));
    closed.OnFrame(QuadrantFrame(64, 48));
    ASSERT_EQ(closed.frames_drawn(), 1);
  }
  ASSERT_EQ(GlxVideoRenderLinux::KeptGlViews(), 1u);
  // Held: a server another test starts meanwhile takes another number.
  other->Stop(/*hold_display=*/true);
  ASSERT_TRUE(other->holds_display());
  const size_t descriptors = vela::testing::CountDescriptors();
  live.reset();
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors - 1);
  {
    LogCapture log;
    const std::string saved = getenv("DISPLAY");
    setenv("DISPLAY", name.c_str(), 1);
    GlxVideoRenderLinux renderer;
    EXPECT_FALSE(renderer.Init(there));
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_TRUE(log.Contains("Kept GL connection lost its server"));
    EXPECT_TRUE(log.Contains("Open display failed!"));
  }
  EXPECT_EQ(GlxVideoRenderLinux::KeptGlViews(), 0u);
  EXPECT_EQ(vela::testing::CountDescriptors(), descriptors - 2);
  const XID window = Window(320, 240);
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.OnFrame(QuadrantFrame(64, 48));
  EXPECT_EQ(renderer.frames_drawn(), 1);
}

TEST_F(GlxVideoRenderLinuxTest, ThirtyTwoBitWindowIsDrawnWithItsOwnVisual) {
  LogCapture log;
  const XID window = Window(1280, 720, 32);
  ASSERT_NE(window, 0u);
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.SetRenderMode(2);
  renderer.OnFrame(QuadrantFrame(640, 480));
  renderer.OnFrame(QuadrantFrame(640, 480));
  EXPECT_EQ(renderer.frames_drawn(), 2);
  EXPECT_FALSE(log.Contains("Swap buffers failed"));
  ExpectPixels(window, {{320, 180, kRed}, {960, 540, kWhite}});
}

TEST_F(GlxVideoRenderLinuxTest, NonI420FramesAreNotDrawnYetSwapped) {
  LogCapture log;
  const XID window = Window();
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.SetRenderMode(2);
  renderer.OnFrame(QuadrantFrame(64, 48));
  renderer.OnFrame(gl_test::FrameOf(webrtc::NV12Buffer::Create(64, 48)));
  EXPECT_TRUE(log.Contains("Only support I420 now!"));
  EXPECT_EQ(renderer.frames_drawn(), 1);
}

TEST_F(GlxVideoRenderLinuxTest, InitFailuresAreLoggedAndLeaveTheRendererClosed) {
  {
    LogCapture log;
    GlxVideoRenderLinux renderer;
    EXPECT_FALSE(renderer.Init(0x7ffffff));  // no such window
    EXPECT_TRUE(log.Contains("Get window attributes failed!"));
    renderer.OnFrame(QuadrantFrame(64, 48));  // closed: dropped
    EXPECT_EQ(renderer.frames_drawn(), 0);
  }
  {
    LogCapture log;
    const std::string saved = getenv("DISPLAY");
    setenv("DISPLAY", ":4999", 1);
    GlxVideoRenderLinux renderer;
    EXPECT_FALSE(renderer.Init(Window()));
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_TRUE(log.Contains("Open display failed!"));
  }
  // Destroy twice, then the destructor: nothing more happens.
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(Window()));
  renderer.Destroy();
  renderer.Destroy();
  renderer.OnFrame(QuadrantFrame(64, 48));
  EXPECT_EQ(renderer.frames_drawn(), 0);
}

TEST_F(GlxVideoRenderLinuxTest, AWindowDestroyedUnderTheRendererEndsNothing) {
  LogCapture log;
  const XID window = Window();
  GlxVideoRenderLinux renderer;
  ASSERT_TRUE(renderer.Init(window));
  renderer.OnFrame(QuadrantFrame(64, 48));
  rig_->DestroyWindow(window);
  std::erase(windows_, window);
  renderer.OnFrame(QuadrantFrame(64, 48));
  renderer.OnFrame(QuadrantFrame(64, 48));
  EXPECT_EQ(renderer.frames_drawn(), 1);
  EXPECT_EQ(log.Count("Window is gone"), 1u);
  renderer.Destroy();
}

class Events : public StreamObserver {
 public:
  void OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) override {
    Add("first " + std::to_string(view) + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnRenderedVideoSizeChanged(int32_t width, int32_t height, int32_t old_width, int32_t old_height) override {
    Add("size " + std::to_string(old_width) + "x" + std::to_string(old_height) + "->" + std::to_string(width) + "x" +
        std::to_string(height));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(GlxVideoRenderLinuxTest, SwappedFramesRaiseFirstFrameAndSizeEvents) {
  SdkThread::Init();
  const XID window = Window();
  auto renderer = std::make_shared<GlxVideoRenderLinux>();
  ASSERT_TRUE(renderer->Init(window));
  auto observer = std::make_shared<Events>();
  renderer->AddObserver(observer);
  renderer->AddObserver(observer);
  renderer->OnFrame(gl_test::FrameOf(webrtc::NV12Buffer::Create(64, 48)));  // not drawn: no event
  renderer->OnFrame(QuadrantFrame(640, 360));
  renderer->OnFrame(QuadrantFrame(640, 360));
  renderer->OnFrame(QuadrantFrame(320, 180));
  const std::string view = std::to_string(window);
  const std::vector<std::string> expected = {"size 0x0->640x360", "first " + view + " 640x360",
                                             "size 640x360->320x180"};
  ASSERT_TRUE(vela::test::WaitUntil([&] { return observer->lines().size() >= expected.size(); }));
  SdkThread::Uninit();
  EXPECT_EQ(observer->lines(), expected);
}

// Settings change while another thread draws; Destroy after the producer
// stopped, as the stream does it (sink removed first).
TEST_F(GlxVideoRenderLinuxTest, SettersDoNotRaceTheDrawingThread) {
  const XID window = Window(320, 240);
  sizes_.push_back({window, {320, 240}});
  auto renderer = std::make_shared<GlxVideoRenderLinux>();
  ASSERT_TRUE(renderer->Init(window));
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop)
      renderer->OnFrame(QuadrantFrame(160, 120));
  });
  for (int i = 0; i < 200; ++i) {
    renderer->SetMirror(i % 2 == 1);
    renderer->SetRenderMode(i % 3);
    renderer->SetSourceMirror(i % 5 == 0);
  }
  while (renderer->frames_drawn() < 5)
    std::this_thread::yield();
  stop = true;
  producer.join();
  renderer->SetMirror(false);
  renderer->SetRenderMode(2);
  renderer->OnFrame(QuadrantFrame(160, 120));
  ExpectPixels(window, {{80, 60, kRed}, {240, 180, kWhite}});
  renderer->Destroy();
}

TEST_F(GlxVideoRenderLinuxTest, LinkedInItIsTheDefaultWindowRenderer) {
  EXPECT_NE(std::dynamic_pointer_cast<GlxVideoRenderLinux>(VideoRenderLinux::Create()), nullptr);
  class StandIn : public VideoRenderLinux {
   public:
    bool Init(uintptr_t) override { return true; }
    void SetMirror(bool) override {}
    void SetSourceMirror(bool) override {}
    void SetRenderMode(int32_t) override {}
    void AddObserver(std::weak_ptr<StreamObserver>) override {}
    uintptr_t window() const override { return 0; }
    void OnFrame(const webrtc::VideoFrame&) override {}
  };
  VideoRenderLinux::SetCreator([] { return std::make_shared<StandIn>(); });
  EXPECT_NE(std::dynamic_pointer_cast<StandIn>(VideoRenderLinux::Create()), nullptr);
  VideoRenderLinux::SetCreator(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<GlxVideoRenderLinux>(VideoRenderLinux::Create()), nullptr);
}

}  // namespace
}  // namespace zuv::base

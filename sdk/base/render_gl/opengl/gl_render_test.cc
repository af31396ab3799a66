// The OpenGL I420 renderer's placement, texture handling and GL checks,
// inside a GLX context on a private Xvfb (pixels are read back by the
// window renderer's tests).
#include "sdk/base/render_gl/opengl/gl_render.h"

#include <gtest/gtest.h>

#include "api/video/nv12_buffer.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/render_gl/opengl/gl_error.h"
#include "sdk/base/render_gl/opengl/gl_program.h"
#include "sdk/base/render_gl/glx_video_render_linux.h"
#include "sdk/base/render_gl/opengl/gl_texture.h"
#include "sdk/base/render_gl/render_gl_test_util.h"

// Xlib's macros (None, Bool, Status) come last.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zuv::base::gl {
namespace {

using gl_test::QuadrantFrame;
using Rect = GlRender::Rect;
using vela::media::testing::LogCapture;

// The display is 1280x720 in every case. Portrait 480x640 under auto takes the smaller factor, 720
// / 640 = 1.125, and becomes 540x720 at x = 370; the 500x500 square takes the larger, 2.56, and
// overhangs by 280 above and below.
TEST(GlRenderViewportTest, PlacesThePictureByMode) {
  struct Case {
    const char* name;
    float w, h;
    int32_t mode;
    Rect expected;
  };
  const Case cases[] = {
      {"fit 4:3 in 16:9", 640, 480, GlRender::kModeFit, {160, 0, 960, 720}},
      {"fill 4:3 in 16:9 crops top and bottom", 640, 480, GlRender::kModeFill, {0, -120, 1280, 960}},
      {"auto, same orientation, fills", 640, 480, GlRender::kModeAuto, {0, -120, 1280, 960}},
      {"auto, portrait in landscape, fits", 480, 640, GlRender::kModeAuto, {370, 0, 540, 720}},
      {"auto, square fills", 500, 500, GlRender::kModeAuto, {0, -280, 1280, 1280}},
      {"stretch", 640, 480, GlRender::kModeStretch, {0, 0, 1280, 720}},
      {"unknown modes stretch", 640, 480, 7, {0, 0, 1280, 720}},
      {"fit 16:9 exactly", 1920, 1080, GlRender::kModeFit, {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect got = GlRender::ComputeViewport(c.w, c.h, 1280, 720, c.mode);
    EXPECT_FLOAT_EQ(got.x, c.expected.x);
    EXPECT_FLOAT_EQ(got.y, c.expected.y);
    EXPECT_FLOAT_EQ(got.width, c.expected.width);
    EXPECT_FLOAT_EQ(got.height, c.expected.height);
  }
}

// A GLX context current on a window of the suite's Xvfb for each test.
class GlContextTest : public gl_test::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before rig_ is used.
    if (HasFatalFailure())
      return;
    window_ = rig_->CreateTestWindow({.x = 0, .y = 0, .width = 320, .height = 240, .title = "gl"});
    ASSERT_NE(window_, 0u);
    // Window ids are server-wide, so this new connection can use the window the rig created.
    display_ = XOpenDisplay(rig_->display_name().c_str());
    ASSERT_NE(display_, nullptr);
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(display_, window_, &attributes));
    XVisualInfo wanted{};
    // The context is made for the window's own visual, since glXMakeCurrent refuses a drawable
    // that does not match the context.
    wanted.visualid = XVisualIDFromVisual(attributes.visual);
    int count = 0;
    XVisualInfo* visual = XGetVisualInfo(display_, VisualIDMask, &wanted, &count);
    ASSERT_NE(visual, nullptr);
    context_ = glXCreateContext(display_, visual, nullptr, True);
    XFree(visual);
    ASSERT_NE(context_, nullptr);
    ASSERT_TRUE(glXMakeCurrent(display_, window_, context_));
    // As the window renderer does: each test's connection closing would
    // unload the driver, which loses what it kept for the process.
    KeepGlDriversLoaded();
  }
  // Runs even when SetUp stopped partway, hence the test of each handle. The context is released
  // before it is destroyed, because GLX puts off destroying one that is still current. GL objects
  // local to a test body are gone by now, so their destructors ran with the context current.
  void TearDown() override {
    if (display_) {
      if (context_) {
        glXMakeCurrent(display_, 0, nullptr);
        glXDestroyContext(display_, context_);
      }
      XCloseDisplay(display_);
    }
    if (window_ && rig_)
      rig_->DestroyWindow(window_);
  }

  XID window_ = 0;
  Display* display_ = nullptr;
  GLXContext context_ = nullptr;
};

// The steps run in order on one renderer, and each is compared with the frame uploaded just before
// it, so inserting or moving a step can change what the next one must expect.
TEST_F(GlContextTest, TexturesAreRebuiltOnlyWhenSizeRotationOrStrideChange) {
  LogCapture log;
  GlRender render;
  ASSERT_TRUE(render.Init());
  render.SetDisplaySize(320, 240);
  struct Step {
    const char* name;
    webrtc::VideoFrame frame;
    bool rebuilt;
  };
  // Grey frames of one size, so only the strides can differ. Planes 320 and 160 wide need at least
  // that many bytes a row; 384 and 192 add padding.
  auto strided = [](int stride_y, int stride_uv) {
    return gl_test::FrameOf(
        gl_test::BlockBuffer(320, 180, [](int, int) { return gl_test::kGrey; }, stride_y, stride_uv));
  };
  const Step steps[] = {
      {"first frame", QuadrantFrame(320, 180), true},
      {"same size and rotation", QuadrantFrame(320, 180), false},
      {"rotation 0 -> 90", QuadrantFrame(320, 180, webrtc::kVideoRotation_90), true},
      {"size change", QuadrantFrame(322, 181, webrtc::kVideoRotation_90), true},
      {"back to 320x180", QuadrantFrame(320, 180), true},
      {"wider Y stride alone", strided(384, 160), true},
      {"wider chroma stride alone", strided(384, 192), true},
      {"same strides again", strided(384, 192), false},
  };
  int built = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    log.Clear();
    ASSERT_TRUE(render.UploadFrame(step.frame));
    EXPECT_TRUE(render.Draw());
    built += step.rebuilt ? 1 : 0;
    // The counter goes up once for a rebuild of the whole set, not once per texture.
    EXPECT_EQ(render.textures_built(), built);
    EXPECT_EQ(log.Count("Rebuild texture, w:"), step.rebuilt ? 1u : 0u);
    // A region update of a changed stride would fail here.
    EXPECT_EQ(log.Count("GL ERROR"), 0u) << log.Lines().back();
  }
  log.Clear();
  // The expected text follows UploadFrame's log line word for word; the set rotation is a constant
  // 0 there.
  render.UploadFrame(QuadrantFrame(320, 180, webrtc::kVideoRotation_270));
  EXPECT_EQ(log.Count("Rebuild texture, w:320, h:180, frame r:270, set r:0, final r:270"), 1u);
}

TEST_F(GlContextTest, RefusesFramesItCannotDraw) {
  LogCapture log;
  GlRender render;
  ASSERT_TRUE(render.Init());
  // Init succeeded, so the refusal comes from the missing frame: width and height are still 0.
  EXPECT_FALSE(render.Draw());
  EXPECT_TRUE(log.Contains("Invalid frame size!"));
  auto nv12 = webrtc::NV12Buffer::Create(64, 48);
  // The type check returns before the size is stored, so the Draw below still finds no frame.
  EXPECT_FALSE(render.UploadFrame(gl_test::FrameOf(nv12)));
  EXPECT_TRUE(log.Contains("Only support I420 now!"));
  EXPECT_FALSE(render.Draw()) << "nothing was loaded";
}

TEST_F(GlContextTest, ProgramReportsCompileAndLinkFailuresAndFreesTheOldProgram) {
  LogCapture log;
  const char* vertex = "attribute vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }";
  const char* fragment = "void main() { gl_FragColor = vec4(1.0); }";
  GlProgram program;
  ASSERT_TRUE(program.InitWithShaderSource(vertex, fragment));
  const GLuint first = program.name();
  EXPECT_TRUE(glIsProgram(first));
  ASSERT_TRUE(program.InitWithShaderSource(vertex, fragment));
  EXPECT_NE(program.name(), 0u);
  // The first program was never put in use; GL would only mark a current program for deletion, and
  // glIsProgram would stay true.
  EXPECT_FALSE(glIsProgram(first)) << "the first program is deleted by the second build";

  EXPECT_FALSE(program.InitWithShaderSource(vertex, "void main() { gl_FragColor = nonsense; }"));
  EXPECT_TRUE(log.Contains("Compile fragment shader failed"));
  // A failed build leaves no program behind, not even the one that worked before it.
  EXPECT_EQ(program.name(), 0u);
  // Reads a varying the vertex shader never writes: compiles, does not link.
  EXPECT_FALSE(program.InitWithShaderSource(
      vertex, "varying vec2 missing; void main() { gl_FragColor = vec4(missing, 0.0, 1.0); }"));
  EXPECT_TRUE(log.Contains("Link program failed"));
  EXPECT_EQ(program.name(), 0u);
  // Failed compiles and links are reported by status and log, and must not leave a GL error for a
  // later check to pick up.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlContextTest, TextureReinitFreesTheOldOneAndGlErrorsAreLoggedByName) {
  LogCapture log;
  GlTexture texture;
  const uint8_t bytes[4 * 4] = {};
  texture.InitWithBytes(4, 4, GL_LUMINANCE, GL_LUMINANCE, bytes);
  const GLuint first = texture.name();
  ASSERT_TRUE(glIsTexture(first));
  texture.InitWithBytes(4, 4, GL_LUMINANCE, GL_LUMINANCE, bytes);
  EXPECT_FALSE(glIsTexture(first));
  EXPECT_EQ(log.Count("GL ERROR"), 0u);
  // A region past the texture's edge: logged, and the texture stays usable.
  texture.ReplaceRegionWithBytes(2, 2, 4, 4, bytes);
  // The column range 2 + 4 = 6 exceeds the width of 4. The method's signature is part of the
  // expected text, so changing its parameters means changing this string; the text stops before
  // the line number, so moving code does not break it.
  EXPECT_EQ(log.Count("GL ERROR 1281 GL_INVALID_VALUE in void "
                      "zuv::base::gl::GlTexture::ReplaceRegionWithBytes(uint32_t, uint32_t, uint32_t, uint32_t, "
                      "const void*) at line "),
            1u)
      << (log.Lines().empty() ? "" : log.Lines().back());
  EXPECT_STREQ(GlErrorName(GL_INVALID_OPERATION), "GL_INVALID_OPERATION");
  EXPECT_STREQ(GlErrorName(GL_OUT_OF_MEMORY), "GL_OUT_OF_MEMORY");
  // A code without a name gives an empty string, not null; EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(GlErrorName(GL_STACK_OVERFLOW), "");
}

}  // namespace
}  // namespace zuv::base::gl

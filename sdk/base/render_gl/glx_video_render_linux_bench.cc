// GlxVideoRenderLinux's cost per frame (window check, make current, upload
// of the three planes, draw, swap, sync, release) against a bare GLX
// program that keeps its own context current and draws the same textures
// with the same shaders into a window of the same size, swapping and
// syncing likewise. Both run interleaved in one process on a private Xvfb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/render_gl/glx_video_render_linux.h"
#include "sdk/base/render_gl/opengl/gl_api.h"
#include "testing/xvfb/xvfb_rig.h"

// Xlib's macros (None, Bool, Status) come last.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zuv::base {
namespace {

// Borrowed from main, which owns the rig, sets this before the benchmarks run and clears it before
// the rig is destroyed.
vela::testing::XvfbRig* g_rig = nullptr;

// Steady clock, so a change of the wall clock cannot distort the difference of two readings.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sorts the caller's samples in place, so their order in time is lost. An even count gives the
// upper of the two middle values: {1, 2, 3, 4} yields index 2, which is 3. No samples give 0,
// which the ratio's divisor check relies on.
double Median(std::vector<int64_t>* v) {
  if (v->empty())
    return 0;
  std::sort(v->begin(), v->end());
  return static_cast<double>((*v)[v->size() / 2]);
}

// Builds the one picture both sides draw throughout. Values are cut to a byte, so the ramps
// repeat: in a 640-wide frame the U row has 320 samples and starts again from 0 at x = 256.
webrtc::VideoFrame Frame(int width, int height) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(x ^ y);
  // Chroma sizes round up, so an odd last row or column still has its samples: a height of 361
  // needs 181 chroma rows.
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < (width + 1) / 2; ++x) {
      buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(x);
      buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(y);
    }
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1).build();
}

// The constructor of BareGlx looks up these attribute and uniform names as strings, so a rename
// must be made in both places.
constexpr char kVertex[] =
    "attribute vec2 a_position;\nattribute vec2 a_texcoord;\nuniform mat4 u_mvp;\nuniform mat4 textureMatrix;\n"
    "varying vec2 v_texcoord;\nvoid main() {\n  gl_Position = u_mvp * vec4(a_position.x, a_position.y, 0.0, 1.0);\n"
    "  v_texcoord = (textureMatrix * vec4(a_texcoord.x, a_texcoord.y, 0.0, 1.0)).xy;\n}\n";
// uRange holds the luma offset and the two scales. With (16, 255, 255), luma 16 becomes 0 and luma
// 235 becomes 219/255, about 0.859, which the matrix factor 1.164 brings to about 1.0.
constexpr char kFragment[] =
    "uniform sampler2D Tex0;\nuniform sampler2D Tex1;\nuniform sampler2D Tex2;\n"
    "uniform mat4 uColorSpaceConversion;\nuniform vec3 uRange;\nvarying vec2 v_texcoord;\nvoid main() {\n"
    "  vec4 yuva = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "  yuva.x = (texture2D(Tex0, v_texcoord).r - uRange.x / 255.0) * 255.0 / uRange.y;\n"
    "  yuva.y = (texture2D(Tex1, v_texcoord).r - 0.5) * 255.0 / uRange.z;\n"
    "  yuva.z = (texture2D(Tex2, v_texcoord).r - 0.5) * 255.0 / uRange.z;\n"
    "  gl_FragColor = uColorSpaceConversion * yuva;\n}\n";

// The reference: plain GLX and GL calls, context current throughout.
class BareGlx {
 public:
  // Does all the one-time work, so that Draw only uploads, draws and swaps. It leaves the context
  // released; callers must Bind before Draw.
  BareGlx(const std::string& display_name, XID window, int width, int height)
      : width_(width), height_(height), window_(window) {
    display_ = XOpenDisplay(display_name.c_str());
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    XVisualInfo wanted{};
    // The context has to be made for the window's own visual, so that visual's id is the only
    // search key.
    wanted.visualid = XVisualIDFromVisual(attributes.visual);
    int count = 0;
    XVisualInfo* visual = XGetVisualInfo(display_, VisualIDMask, &wanted, &count);
    context_ = glXCreateContext(display_, visual, nullptr, True);
    XFree(visual);
    glXMakeCurrent(display_, window_, context_);
    program_ = glCreateProgram();
    for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
      GLuint shader = glCreateShader(type);
      const char* text = source;
      glShaderSource(shader, 1, &text, nullptr);
      glCompileShader(shader);
      glAttachShader(program_, shader);
      // A shader attached to a program is only marked here; GL frees it once the program goes.
      glDeleteShader(shader);
    }
    glLinkProgram(program_);
    const int widths[3] = {width, (width + 1) / 2, (width + 1) / 2};
    const int heights[3] = {height, (height + 1) / 2, (height + 1) / 2};
    glGenTextures(3, textures_);
    for (int i = 0; i < 3; ++i) {
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      // The default minifying filter expects mipmaps; without them the texture would be incomplete
      // and could not be sampled properly.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      // A null pointer reserves storage without filling it, which lets Draw replace the contents
      // with glTexSubImage2D instead of allocating for each frame.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, widths[i], heights[i], 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                   nullptr);
    }
    glUseProgram(program_);
    // Corners pair with the texture coordinates below: the top-left (-1, 1) takes (0, 0), the
    // first row in memory, so the picture stands upright. GL reads these arrays at draw time,
    // hence static storage.
    static const GLfloat kVertices[8] = {-1, 1, 1, 1, -1, -1, 1, -1};
    static const GLfloat kTexcoords[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    const GLint position = glGetAttribLocation(program_, "a_position");
    const GLint texcoord = glGetAttribLocation(program_, "a_texcoord");
    glVertexAttribPointer(position, 2, GL_FLOAT, GL_FALSE, 0, kVertices);
    glEnableVertexAttribArray(position);
    glVertexAttribPointer(texcoord, 2, GL_FLOAT, GL_FALSE, 0, kTexcoords);
    glEnableVertexAttribArray(texcoord);
    const GLfloat identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Stored by columns: Y, U, V, then the constant. Red is therefore 1.164 Y + 1.596 V, and the
    // last column sets alpha to 1.
    const GLfloat bt601[16] = {1.164f, 1.164f, 1.164f, 0, 0, -0.392f, 2.017f, 0, 1.596f, -0.813f, 0, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(program_, "u_mvp"), 1, GL_FALSE, identity);
    glUniformMatrix4fv(glGetUniformLocation(program_, "textureMatrix"), 1, GL_FALSE, identity);
    glUniformMatrix4fv(glGetUniformLocation(program_, "uColorSpaceConversion"), 1, GL_FALSE, bt601);
    glUniform3f(glGetUniformLocation(program_, "uRange"), 16, 255, 255);
    static const char* const kSamplers[3] = {"Tex0", "Tex1", "Tex2"};
    // Texture i stays bound to unit i from here on; Draw selects the unit and relies on that
    // binding.
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      glUniform1i(glGetUniformLocation(program_, kSamplers[i]), i);
    }
    glViewport(0, 0, width, height);
    // Rows may have any length. Under the default alignment of 4, a stride of 683 would be read as
    // 684 and the picture would slant.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A program that failed to link shows up here too, because glUseProgram then records an error.
    ok_ = glGetError() == GL_NO_ERROR;
    glXMakeCurrent(display_, 0, nullptr);
  }
  // The GL objects can only be deleted with their context current; the context must then be
  // released before it is destroyed, and the connection closed last.
  ~BareGlx() {
    glXMakeCurrent(display_, window_, context_);
    glDeleteTextures(3, textures_);
    glDeleteProgram(program_);
    glXMakeCurrent(display_, 0, nullptr);
    glXDestroyContext(display_, context_);
    XCloseDisplay(display_);
  }
  void Bind() { glXMakeCurrent(display_, window_, context_); }
  void Release() { glXMakeCurrent(display_, 0, nullptr); }
  // One frame: upload, draw, swap, sync.
  void Draw(const webrtc::I420BufferInterface& frame) {
    const uint8_t* planes[3] = {frame.DataY(), frame.DataU(), frame.DataV()};
    const int strides[3] = {frame.StrideY(), frame.StrideU(), frame.StrideV()};
    const int widths[3] = {width_, (width_ + 1) / 2, (width_ + 1) / 2};
    const int heights[3] = {height_, (height_ + 1) / 2, (height_ + 1) / 2};
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      // Row length counts pixels, which equal bytes in these one-byte textures, so a plane's
      // stride can be passed as it is.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, strides[i]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[i], heights[i], GL_LUMINANCE, GL_UNSIGNED_BYTE, planes[i]);
    }
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glXSwapBuffers(display_, window_);
    // Waits until the server has processed the requests sent so far, so the measured time does not
    // end with the swap still queued.
    XSync(display_, False);
  }
  bool ok() const { return ok_; }

 private:
  const int width_;
  const int height_;
  const XID window_;
  Display* display_ = nullptr;
  GLXContext context_ = nullptr;
  GLuint program_ = 0;
  GLuint textures_[3] = {};
  bool ok_ = false;
};

void BM_UploadDrawSwapVsBareGlx(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  // Heights 360, 720 and 1080 give widths 640, 1280 and 1920; the largest just fills the screen
  // main asks for.
  const int width = height * 16 / 9;
  const XID renderer_window = g_rig->CreateTestWindow({.width = width, .height = height, .title = "renderer"});
  const XID bare_window = g_rig->CreateTestWindow({.width = width, .height = height, .title = "bare"});
  const webrtc::VideoFrame frame = Frame(width, height);
  {
    // This inner scope closes the renderer and the bare program before their windows are destroyed
    // below.
    GlxVideoRenderLinux renderer;
    if (!renderer.Init(renderer_window)) {
      state.SkipWithError("the renderer did not start");
      return;
    }
    // Mode 2 stretches the picture over the whole window, the same area the bare program's quad
    // covers.
    renderer.SetRenderMode(2);
    BareGlx bare(g_rig->display_name(), bare_window, width, height);
    if (!bare.ok()) {
      state.SkipWithError("the bare GLX program did not start");
      return;
    }
    // Fetched once outside the loop, so no conversion is timed; the reference keeps the planes
    // alive for every Draw.
    const rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    // Both warm: textures made, shaders compiled for the first draw.
    renderer.OnFrame(frame);
    bare.Bind();
    bare.Draw(*i420);
    bare.Release();
    std::vector<int64_t> renderer_ns, bare_ns;
    // Alternating which goes first cancels what one leaves the other
    // (rasteriser threads still busy, caches).
    bool renderer_first = true;
    for (auto _ : state) {
      // Timed as a whole, making the context current and releasing it included, since that is part
      // of the renderer's price per frame.
      auto run_renderer = [&] {
        const int64_t t0 = NowNs();
        renderer.OnFrame(frame);
        renderer_ns.push_back(NowNs() - t0);
      };
      // Bind and Release stay outside the timed span, so this side counts as a program whose
      // context is current throughout.
      auto run_bare = [&] {
        bare.Bind();
        const int64_t t0 = NowNs();
        bare.Draw(*i420);
        bare_ns.push_back(NowNs() - t0);
        bare.Release();
      };
      if (renderer_first) {
        run_renderer();
        run_bare();
      } else {
        run_bare();
        run_renderer();
      }
      renderer_first = !renderer_first;
    }
    // Medians keep a few slow frames from dominating. With 3,000,000 ns against 2,000,000 ns the
    // counters read 3 ms, 2 ms and a ratio of 1.5.
    const double r = Median(&renderer_ns);
    const double b = Median(&bare_ns);
    state.counters["renderer_p50_ms"] = r / 1e6;
    state.counters["bare_glx_p50_ms"] = b / 1e6;
    state.counters["ratio"] = b > 0 ? r / b : 0.0;
    // The warm-up frame accounts for one, so at least one timed frame must have been drawn.
    // Dropped frames return early and would otherwise pass for fast ones.
    if (renderer.frames_drawn() < 2)
      state.SkipWithError("the renderer drew nothing");
  }
  g_rig->DestroyWindow(renderer_window);
  g_rig->DestroyWindow(bare_window);
}
// Wall time decides the iteration count, because work in the server and in other threads is
// missing from this thread's CPU time. The reported time spans both sides; the comparison is in
// the counters.
BENCHMARK(BM_UploadDrawSwapVsBareGlx)->Arg(360)->Arg(720)->Arg(1080)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuv::base

int main(int argc, char** argv) {
  // Per-frame log lines would measure the logger.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kWarning);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is a mistake and ends the run
  // before a server is started.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  std::string why;
  // Must come before any benchmark: the windows are made on this rig, and the renderer connects to
  // the default display.
  auto rig = vela::testing::XvfbRig::Start({.width = 1920, .height = 1080}, &why);
  if (!rig) {
    fprintf(stderr, "Xvfb cannot run here: %s\n", why.c_str());
    return 1;
  }
  zuv::base::g_rig = rig.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zuv::base::g_rig = nullptr;
  return 0;
}

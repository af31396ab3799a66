/*
 * Turns an I420 frame into three luminance textures and draws them as one quad, with the colour
 * conversion done in the fragment shader. UploadFrame fills textures_ and records the frame's
 * size, rotation and strides. Draw derives the viewport and texture coordinates from that record
 * and the current settings, so a changed mode, mirror or display size takes effect at the next
 * Draw without a new upload. Init has to succeed and a frame has to be uploaded before Draw can
 * show a picture.
 */
#include "sdk/base/render_gl/opengl/gl_render.h"


#include <algorithm>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/render_gl/opengl/gl_error.h"

namespace zuv::base::gl {
namespace {

// Triangle strip: top left, top right, bottom left, bottom right.
constexpr GLfloat kVertices[8] = {-1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f, -1.0f};

// Vertex positions are already in clip space, so the quad covers whatever glViewport selects and
// u_mvp carries only the mirror. Draw passes the identity as textureMatrix, because rotation and
// crop are already in the texture coordinates. The names here must match the strings Draw looks
// up.
constexpr char kVertexShader[] =
    "attribute vec2 a_position;\n"
    "attribute vec2 a_texcoord;\n"
    "uniform mat4 u_mvp;\n"
    "uniform mat4 textureMatrix;\n"
    "varying vec2 v_texcoord;\n"
    "void main() {\n"
    "  gl_Position = u_mvp * vec4(a_position.x, a_position.y, 0.0, 1.0);\n"
    "  v_texcoord = (textureMatrix * vec4(a_texcoord.x, a_texcoord.y, 0.0, 1.0)).xy;\n"
    "}\n";

// A sampled byte b arrives as b / 255, so the luma line works out as (b - uRange.x) / uRange.y.
// Chroma is centred by subtracting 0.5. The fourth component stays 1 and the matrix passes it
// through as alpha.
constexpr char kFragmentShader[] =
    "uniform sampler2D Tex0;\n"
    "uniform sampler2D Tex1;\n"
    "uniform sampler2D Tex2;\n"
    "uniform mat4 uColorSpaceConversion;\n"
    "uniform vec3 uRange;\n"
    "varying vec2 v_texcoord;\n"
    "void main() {\n"
    "  vec4 yuva = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "  yuva.x = (texture2D(Tex0, v_texcoord).r - uRange.x / 255.0) * 255.0 / uRange.y;\n"
    "  yuva.y = (texture2D(Tex1, v_texcoord).r - 0.5) * 255.0 / uRange.z;\n"
    "  yuva.z = (texture2D(Tex2, v_texcoord).r - 0.5) * 255.0 / uRange.z;\n"
    "  gl_FragColor = uColorSpaceConversion * yuva;\n"
    "}\n";

// BT.601 video range, column by column.
Matrix4 Bt601() {
  Matrix4 m;
  // Each group of four is what one input adds to R, G, B and A: first Y, then U, V and the
  // constant 1. With kRange, Y = 235 gives (235 - 16) / 255 * 1.164, about 1.0, and Y = 16 gives
  // 0.
  const float columns[16] = {1.164f, 1.164f, 1.164f, 0.0f, 0.0f,   -0.392f, 2.017f, 0.0f,
                             1.596f, -0.813f, 0.0f,  0.0f, 0.0f,   0.0f,    0.0f,   1.0f};
  std::copy(std::begin(columns), std::end(columns), m.m);
  return m;
}

// Luma offset, luma divisor, chroma divisor. The divisors stay at 255 because the stretch to full
// range is already in the Bt601 factors (1.164 is about 255 / 219); smaller ones would apply it
// twice.
constexpr Vector3 kRange{16.0f, 255.0f, 255.0f};

bool Sideways(int32_t rotation) {
  return rotation == 90 || rotation == 270;
}

}  // namespace

GlRender::GlRender() {
  VELA_LOG(INFO) << "ctor";
}

GlRender::~GlRender() {
  VELA_LOG(INFO) << "dtor";
  textures_.clear();
  program_.reset();
}

bool GlRender::Init() {
  VELA_LOG(INFO) << "Init";
  program_ = std::make_unique<GlProgram>();
  return program_->InitWithShaderSource(kVertexShader, kFragmentShader);
}

void GlRender::SetMirror(bool mirror) {
  VELA_LOG(INFO) << "SetMirror, mirror:" << mirror;
  mirror_ = mirror;
}

void GlRender::SetSourceMirror(bool mirror) {
  VELA_LOG(INFO) << "SetSourceMirror, mirror:" << mirror;
  source_mirror_ = mirror;
}

void GlRender::SetRenderMode(int32_t mode) {
  VELA_LOG(INFO) << "SetRenderMode, renderMode:" << mode;
  render_mode_ = mode;
}

void GlRender::SetBackgroundColor(uint8_t red, uint8_t green, uint8_t blue) {
  background_[0] = red / 255.0f;
  background_[1] = green / 255.0f;
  background_[2] = blue / 255.0f;
}

void GlRender::SetDisplaySize(int32_t width, int32_t height) {
  VELA_LOG(INFO) << "SetDisplaySize, width:" << width << ", height:" << height;
  display_width_ = static_cast<float>(width);
  display_height_ = static_cast<float>(height);
}

bool GlRender::UploadFrame(const webrtc::VideoFrame& frame) {
  // This reference keeps the planes alive until the uploads below have copied them. A refused
  // frame returns before any state changes, so an earlier frame can still be drawn.
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer || buffer->type() != webrtc::VideoFrameBuffer::Type::kI420) {
    VELA_LOG(ERROR) << "Only support I420 now!";
    return false;
  }
  const webrtc::I420BufferInterface* i420 = buffer->GetI420();
  const int32_t width = i420->width();
  const int32_t height = i420->height();
  const int32_t rotation = static_cast<int32_t>(frame.rotation());
  const int32_t strides[3] = {i420->StrideY(), i420->StrideU(), i420->StrideV()};
  const uint8_t* planes[3] = {i420->DataY(), i420->DataU(), i420->DataV()};
  // Each texture holds exactly its plane's pixels, each row read with the
  // plane's own stride: no padding is ever sampled, chroma lines up with
  // luma whatever the strides, and reads stay inside the planes. Chroma has
  // (W + 1) / 2 columns and (H + 1) / 2 rows (H / 2 left the last row of odd
  // heights unset).
  const uint32_t columns[3] = {static_cast<uint32_t>(width), static_cast<uint32_t>((width + 1) / 2),
                               static_cast<uint32_t>((width + 1) / 2)};
  const uint32_t rows[3] = {static_cast<uint32_t>(height), static_cast<uint32_t>((height + 1) / 2),
                            static_cast<uint32_t>((height + 1) / 2)};
  const bool rebuild = textures_.size() != 3 || width != width_ || height != height_ || rotation != rotation_ ||
                       !std::equal(std::begin(strides), std::end(strides), std::begin(strides_));
  // Rows of any length (odd widths) start at any byte.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  ZUV_GL_CHECK();
  if (rebuild) {
    VELA_LOG(INFO) << "Rebuild texture, w:" << width << ", h:" << height << ", frame r:" << rotation
                   << ", set r:" << 0 << ", final r:" << rotation;
    textures_.clear();
    ++textures_built_;
  }
  for (int i = 0; i < 3; ++i) {
    // Row length counts pixels, which equals the stride in bytes because GL_LUMINANCE with
    // unsigned bytes takes one byte per pixel.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, strides[i]);
    ZUV_GL_CHECK();
    if (rebuild) {
      auto texture = std::make_unique<GlTexture>();
      texture->InitWithBytes(columns[i], rows[i], GL_LUMINANCE, GL_LUMINANCE, planes[i]);
      // Pushed in Y, U, V order: Draw uses the index as texture unit and sampler number.
      textures_.push_back(std::move(texture));
    } else {
      textures_[i]->ReplaceRegionWithBytes(0, 0, columns[i], rows[i], planes[i]);
    }
  }
  // Unpack state belongs to the context, so a leftover stride would skew a later upload of packed
  // rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  ZUV_GL_CHECK();
  width_ = width;
  height_ = height;
  rotation_ = rotation;
  std::copy(std::begin(strides), std::end(strides), strides_);
  // The textures hold no padding: the whole of them is the picture.
  crop_ = Rect{0, 0, 1, 1};
  return true;
}

// Scales the picture evenly and centres it; a filled picture may get a negative offset and GL
// clips the overhang. For 640x480 in 1280x720 the factors are 2 and 1.5: fit takes 1.5 and gives
// 960x720 at x = 160, fill takes 2 and gives 1280x960 at y = -120. Outside stretch the picture's
// sides are divisors and must not be zero; Draw and DrawBlank check them first.
GlRender::Rect GlRender::ComputeViewport(float width,
                                         float height,
                                         float display_width,
                                         float display_height,
                                         int32_t mode) {
  if (mode != kModeFit && mode != kModeFill && mode != kModeAuto)
    return {0, 0, display_width, display_height};
  const float sx = display_width / width;
  const float sy = display_height / height;
  bool fill = mode == kModeFill;
  if (mode == kModeAuto) {
    // A square counts as both orientations, so a square picture or a square display fills.
    fill = (width >= height && display_width >= display_height) ||
           (height >= width && display_height >= display_width);
  }
  const float scale = fill ? std::max(sx, sy) : std::min(sx, sy);
  const float w = width * scale;
  const float h = height * scale;
  return {(display_width - w) * 0.5f, (display_height - h) * 0.5f, w, h};
}

// Writes one (s, t) pair per corner in the order of kVertices; the frame's first row is at t = 0.
// At 90 with the full crop, the top left corner samples (0, 1), the picture's bottom left, and the
// top right samples (0, 0), its top left: a clockwise quarter turn.
void GlRender::UpdateTextureCoordinates() {
  const float x0 = crop_.x;
  const float y0 = crop_.y;
  const float x1 = crop_.x + crop_.width;
  const float y1 = crop_.y + crop_.height;
  float* t = texcoords_;
  switch (rotation_) {
    case 0:
      t[0] = x0, t[1] = y0, t[2] = x1, t[3] = y0, t[4] = x0, t[5] = y1, t[6] = x1, t[7] = y1;
      break;
    case 90:
      t[0] = y0, t[1] = 1 - x0, t[2] = y0, t[3] = 1 - x1, t[4] = y1, t[5] = 1 - x0, t[6] = y1, t[7] = 1 - x1;
      break;
    case 180:
      t[0] = x1, t[1] = y1, t[2] = x0, t[3] = y1, t[4] = x1, t[5] = y0, t[6] = x0, t[7] = y0;
      break;
    case 270:
      t[0] = y1, t[1] = 1 - x1, t[2] = y1, t[3] = 1 - x0, t[4] = y0, t[5] = 1 - x1, t[6] = y0, t[7] = 1 - x0;
      break;
    default:
      break;
  }
}

// A 640x480 frame turned by 90 is placed as 480x640.
GlRender::Rect GlRender::PictureViewport() const {
  float picture_width = static_cast<float>(width_);
  float picture_height = static_cast<float>(height_);
  if (Sideways(rotation_))
    std::swap(picture_width, picture_height);
  return ComputeViewport(picture_width, picture_height, display_width_, display_height_, render_mode_);
}

void GlRender::DrawBlank() {
  const Rect picture = width_ > 0 && height_ > 0 ? PictureViewport() : Rect{0, 0, display_width_, display_height_};
  glViewport(0, 0, static_cast<GLsizei>(display_width_), static_cast<GLsizei>(display_height_));
  ZUV_GL_CHECK();
  glClearColor(background_[0], background_[1], background_[2], 1.0f);
  ZUV_GL_CHECK();
  glClear(GL_COLOR_BUFFER_BIT);
  ZUV_GL_CHECK();
  // The scissor box clips the clear; GL's origin is the bottom left, the
  // viewport's picture is centred, so its box is the same either way.
  glEnable(GL_SCISSOR_TEST);
  ZUV_GL_CHECK();
  glScissor(static_cast<GLint>(picture.x), static_cast<GLint>(picture.y), static_cast<GLsizei>(picture.width),
            static_cast<GLsizei>(picture.height));
  ZUV_GL_CHECK();
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  ZUV_GL_CHECK();
  glClear(GL_COLOR_BUFFER_BIT);
  ZUV_GL_CHECK();
  // Left enabled, the scissor would also clip the clear at the start of the next Draw.
  glDisable(GL_SCISSOR_TEST);
  ZUV_GL_CHECK();
}

bool GlRender::Draw() {
  // ResetForNewView zeroes the size but keeps the textures, so the size test is what stops the
  // previous view's frame from being drawn.
  if (width_ < 1 || height_ < 1 || textures_.size() != 3 || !program_) {
    VELA_LOG(ERROR) << "Invalid frame size!";
    return false;
  }
  viewport_ = PictureViewport();
  glViewport(static_cast<GLint>(viewport_.x), static_cast<GLint>(viewport_.y), static_cast<GLsizei>(viewport_.width),
             static_cast<GLsizei>(viewport_.height));
  ZUV_GL_CHECK();
  glClearColor(background_[0], background_[1], background_[2], 1.0f);
  ZUV_GL_CHECK();
  glClear(GL_COLOR_BUFFER_BIT);
  ZUV_GL_CHECK();

  // The mirror acts on the picture's horizontal axis: after a quarter turn
  // that is the screen's vertical one.
  Matrix4 mvp;
  if (mirror_)
    mvp = Sideways(rotation_) ? Matrix4(1.0f, -1.0f, 1.0f) : Matrix4(-1.0f, 1.0f, 1.0f);
  UpdateTextureCoordinates();

  program_->Use();
  const GLint position = program_->GetAttribLocation("a_position");
  const GLint texcoord = program_->GetAttribLocation("a_texcoord");
  // No buffer object is bound here, so GL keeps the two pointers and reads the arrays at
  // glDrawArrays. texcoords_ must be filled before that call and stay unchanged until it.
  glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, kVertices);
  ZUV_GL_CHECK();
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  ZUV_GL_CHECK();
  glVertexAttribPointer(static_cast<GLuint>(texcoord), 2, GL_FLOAT, GL_FALSE, 0, texcoords_);
  ZUV_GL_CHECK();
  glEnableVertexAttribArray(static_cast<GLuint>(texcoord));
  ZUV_GL_CHECK();
  program_->SetUniformValue("u_mvp", mvp);
  program_->SetUniformValue("textureMatrix", Matrix4());
  static const char* const kSamplers[3] = {"Tex0", "Tex1", "Tex2"};
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    ZUV_GL_CHECK();
    glBindTexture(GL_TEXTURE_2D, textures_[i]->name());
    ZUV_GL_CHECK();
    program_->SetUniformValue(kSamplers[i], i);
  }
  program_->SetUniformValue("uRange", kRange);
  program_->SetUniformValue("uColorSpaceConversion", Bt601());
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  ZUV_GL_CHECK();
  return true;
}

void GlRender::ResetForNewView(const GlRender& settings) {
  mirror_ = settings.mirror_;
  source_mirror_ = settings.source_mirror_;
  render_mode_ = settings.render_mode_;
  std::copy(std::begin(settings.background_), std::end(settings.background_), background_);
  display_width_ = 0;
  display_height_ = 0;
  width_ = 0;
  height_ = 0;
  rotation_ = 0;
  std::fill(std::begin(strides_), std::end(strides_), 0);
  viewport_ = Rect{};
}

// With the names zeroed, destroying the textures later makes no GL call for a context that no
// longer exists.
void GlRender::Abandon() {
  for (auto& texture : textures_)
    texture->Abandon();
  if (program_)
    program_->Abandon();
}

}  // namespace zuv::base::gl

// GlRender: draws I420 frames with OpenGL into whatever drawable is current.
// One shader program converts the three single-channel plane textures
// (Y, U, V; BT.601 video range) to RGB; the picture is placed in the display
// by the render mode, turned clockwise by the frame's rotation and mirrored
// on request. Its user (the X11 window renderer) makes its GL context
// current around every call.
//
// Threads: one at a time, with the owner's GL context current (the context
// is per thread). No lock is taken.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "api/video/video_frame.h"
#include "sdk/base/render_gl/opengl/gl_program.h"
#include "sdk/base/render_gl/opengl/gl_texture.h"

namespace zuv::base::gl {

class GlRender {
 public:
  // Render modes (the engine's public modes map onto them).
  static constexpr int32_t kModeFit = 0;      // whole picture, bars
  static constexpr int32_t kModeFill = 1;     // display filled, picture cropped evenly
  static constexpr int32_t kModeStretch = 2;  // any mode other than 0, 1 and 5
  static constexpr int32_t kModeAuto = 5;     // fill when orientations match, else fit

  struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool operator==(const Rect&) const = default;
  };

  GlRender();
  virtual ~GlRender();
  GlRender(const GlRender&) = delete;
  GlRender& operator=(const GlRender&) = delete;

  // Builds the program; false when its shaders do not compile or link.
  bool Init();
  void SetMirror(bool mirror);
  void SetSourceMirror(bool mirror);
  void SetRenderMode(int32_t mode);
  void SetBackgroundColor(uint8_t red, uint8_t green, uint8_t blue);
  void SetDisplaySize(int32_t width, int32_t height);

  // Loads the frame's planes into the textures: false (logged) for a frame
  // that is not I420. Each texture holds exactly its plane's pixels (rows
  // read with the plane's own stride, never its padding). Textures are
  // rebuilt when the size, the rotation or a plane's stride changes, else
  // updated in place.
  bool UploadFrame(const webrtc::VideoFrame& frame);
  // Draws the loaded frame; false when none is loaded.
  bool Draw();
  // Draws no picture: the picture's place (where the last loaded frame
  // would go under the current mode and display size; the whole display
  // before any frame) black, the bars around it in the background colour.
  // A muted stream's view. The loaded frame stays for the next Draw.
  void DrawBlank();

  // Forgets every GL object without a GL call: the context they lived in is
  // gone (its deletion freed them).
  void Abandon();
  // Takes the settings of `settings` (mirror, source mirror, mode,
  // background) and forgets the loaded frame and display size (the next
  // upload rebuilds the textures); the program stays built. For a renderer
  // kept with its context and handed to another view. No GL call.
  void ResetForNewView(const GlRender& settings);

  // The viewport of a `width`×`height` picture in a display of
  // `display_width`×`display_height` under `mode`.
  static Rect ComputeViewport(float width, float height, float display_width, float display_height, int32_t mode);

  bool mirror() const { return mirror_; }
  bool source_mirror() const { return source_mirror_; }
  int32_t render_mode() const { return render_mode_; }
  // The viewport of the last Draw.
  const Rect& viewport() const { return viewport_; }
  int textures_built() const { return textures_built_; }

 private:
  void UpdateTextureCoordinates();
  // Where the loaded frame goes in the display under the current mode.
  Rect PictureViewport() const;

  std::unique_ptr<GlProgram> program_;
  std::vector<std::unique_ptr<GlTexture>> textures_;  // none or Y, U, V
  float background_[3] = {0, 0, 0};
  bool mirror_ = false;
  bool source_mirror_ = false;  // stored only
  int32_t render_mode_ = kModeFill;
  float display_width_ = 0;
  float display_height_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t rotation_ = 0;
  int32_t strides_[3] = {0, 0, 0};
  Rect crop_{0, 0, 1, 1};  // in texture units; the textures hold no padding
  float texcoords_[8] = {};
  Rect viewport_;
  int textures_built_ = 0;
};

}  // namespace zuv::base::gl

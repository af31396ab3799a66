// GlTexture: one two-dimensional GL texture, filled from bytes and updated
// by regions. Used by GlRender, one per I420 plane.
//
// Threads: only the thread whose GL context is current; no lock is taken.
// Every GL call is followed by the GL error check (gl_error.h). Rows are
// read with the caller's GL_UNPACK_ALIGNMENT (GlRender sets 1).
#pragma once

#include "sdk/base/render_gl/opengl/gl_api.h"
#include <stdint.h>

namespace zuv::base::gl {

class GlTexture {
 public:
  GlTexture() = default;
  // Deletes the texture (with its context current).
  ~GlTexture();
  GlTexture(const GlTexture&) = delete;
  GlTexture& operator=(const GlTexture&) = delete;

  // A new texture of width×height from `bytes`, linear filtering, edges
  // clamped; a texture made earlier by this object is deleted first.
  // Leaves texture unit 0 active and nothing bound.
  void InitWithBytes(uint32_t width,
                     uint32_t height,
                     GLenum internal_format,
                     GLenum format,
                     const void* bytes);
  // Replaces width×height texels at (x, y) with `bytes` in the format given
  // to InitWithBytes.
  void ReplaceRegionWithBytes(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const void* bytes);

  // Forgets the texture without a GL call: its context is gone.
  void Abandon() { texture_ = 0; }
  GLuint name() const { return texture_; }

 private:
  GLuint texture_ = 0;
  GLenum internal_format_ = 0;
  GLenum format_ = 0;
};

}  // namespace zuv::base::gl

/*
 * Keeps one GL texture name, replaced when the object is filled again and deleted when it is
 * destroyed; format_ is kept from InitWithBytes so that region updates describe their bytes the
 * same way, which is why InitWithBytes must come first.
 */
#include "sdk/base/render_gl/opengl/gl_texture.h"


#include "sdk/base/render_gl/opengl/gl_error.h"

namespace zuv::base::gl {

GlTexture::~GlTexture() {
  if (texture_ != 0) {
    glDeleteTextures(1, &texture_);
    ZUV_GL_CHECK();
  }
}

void GlTexture::InitWithBytes(uint32_t width,
                              uint32_t height,
                              GLenum internal_format,
                              GLenum format,
                              const void* bytes) {
  internal_format_ = internal_format;
  format_ = format;
  glActiveTexture(GL_TEXTURE0);
  ZUV_GL_CHECK();
  if (texture_ != 0) {
    glDeleteTextures(1, &texture_);
    ZUV_GL_CHECK();
    texture_ = 0;
  }
  glGenTextures(1, &texture_);
  ZUV_GL_CHECK();
  glBindTexture(GL_TEXTURE_2D, texture_);
  ZUV_GL_CHECK();
  // GL's default minifying filter needs mipmaps; with level 0 alone the texture would be
  // incomplete and sample as black.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  ZUV_GL_CHECK();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  ZUV_GL_CHECK();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  ZUV_GL_CHECK();
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  ZUV_GL_CHECK();
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), static_cast<GLsizei>(width),
               static_cast<GLsizei>(height), 0, format, GL_UNSIGNED_BYTE, bytes);
  ZUV_GL_CHECK();
  glBindTexture(GL_TEXTURE_2D, 0);
  ZUV_GL_CHECK();
}

void GlTexture::ReplaceRegionWithBytes(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const void* bytes) {
  // Binds on whichever unit is active, unit 2 after a GlRender::Draw, and leaves nothing bound
  // there; Draw binds its three textures again each time.
  glBindTexture(GL_TEXTURE_2D, texture_);
  ZUV_GL_CHECK();
  glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(width),
                  static_cast<GLsizei>(height), format_, GL_UNSIGNED_BYTE, bytes);
  ZUV_GL_CHECK();
  glBindTexture(GL_TEXTURE_2D, 0);
  ZUV_GL_CHECK();
}

}  // namespace zuv::base::gl

#include "sdk/base/render_gl/opengl/gl_error.h"

#include "sdk/base/render_gl/opengl/gl_api.h"

#include "media_engine/rtc_base/log.h"

namespace zuv::base::gl {

const char* GlErrorName(uint32_t code) {
  switch (code) {
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
    default:
      return "";
  }
}

uint32_t CheckGlError(const char* function, int line) {
  const GLenum code = glGetError();
  if (code != GL_NO_ERROR) {
    VELA_LOG(ERROR) << "GL ERROR " << code << " " << GlErrorName(code) << " in " << function << " at line "
                    << line;
  }
  return code;
}

}  // namespace zuv::base::gl

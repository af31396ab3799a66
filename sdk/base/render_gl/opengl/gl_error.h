// The GL error check of the OpenGL video helpers: after a GL call, read the
// error flag and log a set one with the calling function and source line.
// GL errors never stop the caller; drawing goes on and the log shows them.
//
// Threads: the thread whose GL context is current (the flag is per context).
#pragma once

#include <stdint.h>

namespace zuv::base::gl {

// "GL_INVALID_ENUM", "GL_INVALID_VALUE", "GL_INVALID_OPERATION",
// "GL_OUT_OF_MEMORY"; "" for any other code.
const char* GlErrorName(uint32_t code);

// Reads glGetError; a non-zero code is logged at error as
// "GL ERROR <code> <name> in <function> at line <line>". Returns the code.
uint32_t CheckGlError(const char* function, int line);

}  // namespace zuv::base::gl

#define ZUV_GL_CHECK() ::zuv::base::gl::CheckGlError(__PRETTY_FUNCTION__, __LINE__)

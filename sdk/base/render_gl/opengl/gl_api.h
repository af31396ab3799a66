// The OpenGL declarations of the GL helpers: GL 1.x from gl.h and the
// GL 2.0 entry points (shaders, programs, vertex attributes) as prototypes,
// which libGL exports. Include this instead of GL/gl.h so that every file
// of a unity build sees the prototypes.
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>

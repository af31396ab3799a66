// GlProgram: one vertex and one fragment shader compiled and linked into a
// GL program object, and uniform setters on it. Matrix4 and Vector3 carry
// uniform values. Used by GlRender.
//
// Threads: only the thread whose GL context is current; no lock is taken.
// Every GL call is followed by the GL error check (gl_error.h).
#pragma once

#include "sdk/base/render_gl/opengl/gl_api.h"

namespace zuv::base::gl {

// 16 floats in GL order (column-major), passed without transposition.
struct Matrix4 {
  // The identity.
  Matrix4();
  // The identity scaled by (sx, sy, sz).
  Matrix4(float sx, float sy, float sz);
  float m[16];
};

struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;
};

class GlProgram {
 public:
  GlProgram() = default;
  // Deletes the program (with its context current).
  ~GlProgram();
  GlProgram(const GlProgram&) = delete;
  GlProgram& operator=(const GlProgram&) = delete;

  // Builds the program from two zero-terminated sources, deleting a program
  // built earlier. False, with the compiler's or linker's log at error, when
  // a shader does not compile or the program does not link (such a program
  // would draw nothing and only later GL errors would show it).
  bool InitWithShaderSource(const char* vertex_source, const char* fragment_source);
  void Use();
  GLint GetAttribLocation(const char* name) const;
  GLint GetUniformLocation(const char* name) const;

  void SetUniformValue(GLint location, GLint value);
  void SetUniformValue(GLint location, const Matrix4& value);
  void SetUniformValue(GLint location, const Vector3& value);
  // The location is looked up on every call.
  void SetUniformValue(const char* name, GLint value);
  void SetUniformValue(const char* name, const Matrix4& value);
  void SetUniformValue(const char* name, const Vector3& value);

  // Forgets the program without a GL call: its context is gone (deleting a
  // context frees its objects).
  void Abandon() { program_ = 0; }
  GLuint name() const { return program_; }

 private:
  // A compiled shader, or 0 (logged) when it does not compile.
  static GLuint Compile(GLenum type, const char* source);

  GLuint program_ = 0;
};

}  // namespace zuv::base::gl

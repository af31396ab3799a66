#include "sdk/base/render_gl/opengl/gl_program.h"


#include <string>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/render_gl/opengl/gl_error.h"

namespace zuv::base::gl {
namespace {

const Matrix4& Identity() {
  static const Matrix4* const identity = [] {
    auto* m = new Matrix4(1.0f, 1.0f, 1.0f);
    return m;
  }();
  return *identity;
}

std::string ShaderLog(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    glGetShaderInfoLog(shader, length, nullptr, text.data());
  return text;
}

std::string ProgramLog(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    glGetProgramInfoLog(program, length, nullptr, text.data());
  return text;
}

}  // namespace

Matrix4::Matrix4() : Matrix4(Identity()) {}

Matrix4::Matrix4(float sx, float sy, float sz) : m{} {
  m[0] = sx;
  m[5] = sy;
  m[10] = sz;
  m[15] = 1.0f;
}

GlProgram::~GlProgram() {
  if (program_ != 0)
    glDeleteProgram(program_);
}

GLuint GlProgram::Compile(GLenum type, const char* source) {
  const GLuint shader = glCreateShader(type);
  ZUV_GL_CHECK();
  glShaderSource(shader, 1, &source, nullptr);
  ZUV_GL_CHECK();
  glCompileShader(shader);
  ZUV_GL_CHECK();
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    VELA_LOG(ERROR) << "Compile " << (type == GL_VERTEX_SHADER ? "vertex" : "fragment")
                    << " shader failed: " << ShaderLog(shader);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

bool GlProgram::InitWithShaderSource(const char* vertex_source, const char* fragment_source) {
  if (program_ != 0) {
    glDeleteProgram(program_);
    ZUV_GL_CHECK();
    program_ = 0;
  }
  const GLuint vertex = Compile(GL_VERTEX_SHADER, vertex_source);
  const GLuint fragment = Compile(GL_FRAGMENT_SHADER, fragment_source);
  if (vertex == 0 || fragment == 0) {
    if (vertex != 0)
      glDeleteShader(vertex);
    if (fragment != 0)
      glDeleteShader(fragment);
    return false;
  }
  program_ = glCreateProgram();
  ZUV_GL_CHECK();
  glAttachShader(program_, vertex);
  ZUV_GL_CHECK();
  glAttachShader(program_, fragment);
  ZUV_GL_CHECK();
  glLinkProgram(program_);
  ZUV_GL_CHECK();
  // Attached shaders live until the program is deleted.
  glDeleteShader(vertex);
  ZUV_GL_CHECK();
  glDeleteShader(fragment);
  ZUV_GL_CHECK();
  GLint linked = GL_FALSE;
  glGetProgramiv(program_, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    VELA_LOG(ERROR) << "Link program failed: " << ProgramLog(program_);
    glDeleteProgram(program_);
    program_ = 0;
    return false;
  }
  return true;
}

void GlProgram::Use() {
  glUseProgram(program_);
  ZUV_GL_CHECK();
}

GLint GlProgram::GetAttribLocation(const char* name) const {
  const GLint location = glGetAttribLocation(program_, name);
  ZUV_GL_CHECK();
  return location;
}

GLint GlProgram::GetUniformLocation(const char* name) const {
  const GLint location = glGetUniformLocation(program_, name);
  ZUV_GL_CHECK();
  return location;
}

void GlProgram::SetUniformValue(GLint location, GLint value) {
  glUniform1i(location, value);
  ZUV_GL_CHECK();
}

void GlProgram::SetUniformValue(GLint location, const Matrix4& value) {
  glUniformMatrix4fv(location, 1, GL_FALSE, value.m);
  ZUV_GL_CHECK();
}

void GlProgram::SetUniformValue(GLint location, const Vector3& value) {
  glUniform3f(location, value.x, value.y, value.z);
  ZUV_GL_CHECK();
}

void GlProgram::SetUniformValue(const char* name, GLint value) {
  SetUniformValue(GetUniformLocation(name), value);
}

void GlProgram::SetUniformValue(const char* name, const Matrix4& value) {
  SetUniformValue(GetUniformLocation(name), value);
}

void GlProgram::SetUniformValue(const char* name, const Vector3& value) {
  SetUniformValue(GetUniformLocation(name), value);
}

}  // namespace zuv::base::gl

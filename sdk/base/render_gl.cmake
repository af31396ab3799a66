# The X11 window renderer: GlxVideoRenderLinux over Xlib/GLX, drawing with
# the OpenGL I420 renderer (linux/opengl/: GlRender, GlProgram, GlTexture).
# Linked in, it is the default creator of VideoRenderLinux.
find_package(OpenGL REQUIRED COMPONENTS OpenGL GLX)
find_package(X11 REQUIRED)
add_library(vela_sdk_render_gl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/opengl/gl_error.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/opengl/gl_program.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/opengl/gl_texture.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/opengl/gl_render.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/glx_video_render_linux.cc)
target_include_directories(vela_sdk_render_gl PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_render_gl PUBLIC vela_sdk_streams vela_webrtc OpenGL::GL OpenGL::GLX X11::X11)
vela_module(vela_sdk_render_gl)
# Xlib's macros (None, Bool, Status) must not reach the files after one that
# includes it.
set_target_properties(vela_sdk_render_gl PROPERTIES UNITY_BUILD OFF)

vela_test(sdk_render_gl_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/opengl/gl_render_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/linux/glx_video_render_linux_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/linux/glx_video_render_linux_call_test.cc
  LIBS vela_sdk_render_gl vela_testing_xvfb vela_mvx_config vela_media_base vela_sdk_pc_channel_test_support
    vela_media_pc
  LABELS sdk
  TIMEOUT 300)
set_target_properties(sdk_render_gl_test PROPERTIES UNITY_BUILD OFF)

add_executable(sdk_render_gl_bench ${CMAKE_CURRENT_LIST_DIR}/linux/glx_video_render_linux_bench.cc)
target_compile_options(sdk_render_gl_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_render_gl_bench PRIVATE vela_sdk_render_gl vela_testing_xvfb benchmark::benchmark)
add_test(NAME sdk_render_gl_bench COMMAND sdk_render_gl_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_render_gl_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_render_gl)
endif()

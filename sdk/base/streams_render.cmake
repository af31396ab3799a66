# The render side of the streams: the renderer adapter and its block check,
# the window renderer's interface, and StreamBase's sinks, renderers, render
# settings and snapshots.
set(_streams_render_sources
  ${CMAKE_CURRENT_LIST_DIR}/webrtc_video_renderer_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/video_render_linux.cc)
foreach(part sinks renderers render_settings snapshot)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/stream_base_${part}.cc)
    list(APPEND _streams_render_sources ${CMAKE_CURRENT_LIST_DIR}/stream_base_${part}.cc)
  endif()
endforeach()
target_sources(vela_sdk_streams PRIVATE ${_streams_render_sources})
target_link_libraries(vela_sdk_streams PUBLIC vela_sdk_media_helpers vela_sdk_logging vela_mvx_config)

set(_streams_render_tests ${CMAKE_CURRENT_LIST_DIR}/webrtc_video_renderer_impl_test.cc)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/stream_base_render_test.cc)
  list(APPEND _streams_render_tests ${CMAKE_CURRENT_LIST_DIR}/stream_base_render_test.cc)
endif()
target_sources(sdk_streams_test PRIVATE ${_streams_render_tests})
target_link_libraries(sdk_streams_test PRIVATE vela_testing_streams_render)

# Over real media: a loopback call between two dependency factories, and
# snapshots with a factory's delivery thread.
vela_test(sdk_streams_render_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_render_e2e_test.cc
  LIBS vela_sdk_streams vela_testing_streams_render vela_sdk_pc_channel_test_support vela_media_pc
  LABELS sdk
  TIMEOUT 300)

add_executable(sdk_streams_render_bench ${CMAKE_CURRENT_LIST_DIR}/stream_render_bench.cc)
target_compile_options(sdk_streams_render_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_streams_render_bench PRIVATE vela_sdk_streams benchmark::benchmark)
add_test(NAME sdk_streams_render_bench COMMAND sdk_streams_render_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_streams_render_bench PROPERTIES LABELS bench TIMEOUT 120)

# Pushed and pulled video: the application's external video source with the
# capture-record fillers, the camera frame generator and the frame generator
# factory, and the adapted capturer that sizes local frames for the engine.
add_library(vela_sdk_pushed_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/external_video_source_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_frame_generator.cc
  ${CMAKE_CURRENT_LIST_DIR}/frame_generator_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/adapted_video_capturer.cc)
target_include_directories(vela_sdk_pushed_video PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_pushed_video PUBLIC vela_sdk_capture vela_sdk_factory vela_sdk_media_helpers
  vela_sdk_threading vela_sdk_logging vela_mvx_config vela_media_base vela_webrtc)
vela_module(vela_sdk_pushed_video)
# One translation unit per file keeps each under the compile budget.
set_target_properties(vela_sdk_pushed_video PROPERTIES UNITY_BUILD OFF)

set(_pushed_video_tests
  ${CMAKE_CURRENT_LIST_DIR}/external_video_source_impl_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_frame_generator_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/adapted_video_capturer_test.cc)
foreach(t ${_pushed_video_tests})
  if(NOT EXISTS ${t})
    list(REMOVE_ITEM _pushed_video_tests ${t})
  endif()
endforeach()
if(_pushed_video_tests)
  vela_test(sdk_pushed_video_test
    SOURCES ${_pushed_video_tests}
    LIBS vela_sdk_pushed_video vela_media_base jpeg
    LABELS sdk
    TIMEOUT 120)
  set_target_properties(sdk_pushed_video_test PROPERTIES UNITY_BUILD OFF)
  # The camera generator also reads the fake V4L2 camera.
  if(EXISTS ${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
    include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
    vela_fake_v4l2_test(sdk_pushed_video_test)
    target_compile_definitions(sdk_pushed_video_test PRIVATE VELA_HAVE_FAKE_V4L2=1)
  endif()
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/pushed_video_bench.cc)
  add_executable(sdk_pushed_video_bench ${CMAKE_CURRENT_LIST_DIR}/pushed_video_bench.cc)
  target_compile_options(sdk_pushed_video_bench PRIVATE ${VELA_WARNINGS})
  target_link_libraries(sdk_pushed_video_bench PRIVATE vela_sdk_pushed_video benchmark::benchmark)
  add_test(NAME sdk_pushed_video_bench COMMAND sdk_pushed_video_bench --benchmark_min_time=0.01)
  set_tests_properties(sdk_pushed_video_bench PROPERTIES LABELS bench TIMEOUT 120)
endif()

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_pushed_video)
endif()

# The SDK's device video capturer: its lifecycle, frame delivery and
# reporting, the shared capture thread, and the seam through which the
# devices layer supplies the inner capturers.
set(_capture_sources
  ${CMAKE_CURRENT_LIST_DIR}/device_video_capturer.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_capture_thread.cc)
foreach(part "" _delivery _reporting)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/video_capturer_impl${part}.cc)
    list(APPEND _capture_sources ${CMAKE_CURRENT_LIST_DIR}/video_capturer_impl${part}.cc)
  endif()
endforeach()
add_library(vela_sdk_capture STATIC ${_capture_sources})
target_include_directories(vela_sdk_capture PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_capture PUBLIC vela_sdk_factory vela_sdk_video_processing
  vela_sdk_media_helpers vela_sdk_threading vela_sdk_logging vela_mvx_config vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_sdk_capture)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_capture)
endif()

vela_test(sdk_capture_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_capturer_impl_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/video_capturer_impl_reporting_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/video_capturer_impl_delivery_test.cc
  LIBS vela_sdk_capture vela_testing_capture_rig vela_media_base
  LABELS sdk
  TIMEOUT 120)
# One translation unit per test file keeps each under the compile budget.
set_target_properties(sdk_capture_test PROPERTIES UNITY_BUILD OFF)

# Over a loopback call: the capturer feeds the caller's track, a renderer
# adapter reads the far end.
vela_test(sdk_capture_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_capturer_impl_call_test.cc
  LIBS vela_sdk_capture vela_testing_capture_rig vela_sdk_streams vela_media_pc vela_media_base
  LABELS sdk
  TIMEOUT 300)

add_executable(sdk_capture_bench ${CMAKE_CURRENT_LIST_DIR}/video_capturer_impl_bench.cc)
target_compile_options(sdk_capture_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_capture_bench PRIVATE vela_sdk_capture vela_testing_capture_rig vela_media_base
  benchmark::benchmark)
add_test(NAME sdk_capture_bench COMMAND sdk_capture_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_capture_bench PROPERTIES LABELS bench TIMEOUT 120)

# Screen and window capture for screen streams (over the release's X11
# desktop capture module and the shared X11 helper), the capturer wrapper of
# camera streams, and the capturer factory that makes both, installed at
# load time when no other is.
add_library(vela_sdk_desktop_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/desktop_capturer.cc
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_capture_helper.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_capturer_wrapper.cc)
target_include_directories(vela_sdk_desktop_capture PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_desktop_capture PUBLIC vela_sdk_factory vela_media_base vela_mvx_config vela_webrtc
  PkgConfig::X11LIBS)
vela_module(vela_sdk_desktop_capture)

set(_desktop_capture_tests
  ${CMAKE_CURRENT_LIST_DIR}/desktop_capturer_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_capturer_wrapper_test.cc)
set(_desktop_capture_test_libs vela_sdk_desktop_capture vela_sdk_factory_media vela_sdk_factory vela_media_pc vela_media_base)
if(EXISTS ${CMAKE_SOURCE_DIR}/testing/xvfb/CMakeLists.txt)
  list(APPEND _desktop_capture_tests
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_capture_helper_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/desktop_capturer_xvfb_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/desktop_capture_call_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/desktop_capture_stream_test.cc)
  list(APPEND _desktop_capture_test_libs vela_testing_xvfb vela_sdk_streams vela_streams_capture_testing)
endif()
foreach(t ${_desktop_capture_tests})
  if(NOT EXISTS ${t})
    list(REMOVE_ITEM _desktop_capture_tests ${t})
  endif()
endforeach()
vela_test(sdk_desktop_capture_test
  SOURCES ${_desktop_capture_tests}
  LIBS ${_desktop_capture_test_libs}
  LABELS sdk
  TIMEOUT 120)
# Each test file keeps its own small helpers.
set_target_properties(sdk_desktop_capture_test PROPERTIES UNITY_BUILD OFF)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/desktop_capture_bench.cc)
  add_executable(sdk_desktop_capture_bench ${CMAKE_CURRENT_LIST_DIR}/desktop_capture_bench.cc)
  target_compile_options(sdk_desktop_capture_bench PRIVATE ${VELA_WARNINGS})
  target_link_libraries(sdk_desktop_capture_bench PRIVATE vela_sdk_desktop_capture vela_testing_xvfb benchmark::benchmark)
  add_test(NAME sdk_desktop_capture_bench COMMAND sdk_desktop_capture_bench --benchmark_min_time=0.01)
  set_tests_properties(sdk_desktop_capture_bench PROPERTIES LABELS bench TIMEOUT 120)
endif()

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_desktop_capture)
endif()

# The inner screen and window capturer of the device video capturer: the
# release's X11 desktop capture on a routine thread of its own, I420
# conversion there, delivery on the capture thread.
add_library(vela_sdk_screen_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/screen_capturer.cc)
target_include_directories(vela_sdk_screen_capture PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_screen_capture PUBLIC vela_sdk_desktop_capture vela_sdk_capture vela_sdk_threading
  vela_sdk_logging vela_mvx_config vela_webrtc)
vela_module(vela_sdk_screen_capture)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_screen_capture)
endif()

set(_screen_capture_tests ${CMAKE_CURRENT_LIST_DIR}/screen_capturer_test.cc)
set(_screen_capture_test_libs vela_sdk_screen_capture vela_media_base)
if(EXISTS ${CMAKE_SOURCE_DIR}/testing/xvfb/CMakeLists.txt)
  list(APPEND _screen_capture_tests ${CMAKE_CURRENT_LIST_DIR}/screen_capturer_xvfb_test.cc)
  list(APPEND _screen_capture_test_libs vela_testing_xvfb)
endif()
foreach(t ${_screen_capture_tests})
  if(NOT EXISTS ${t})
    list(REMOVE_ITEM _screen_capture_tests ${t})
  endif()
endforeach()
vela_test(sdk_screen_capture_test
  SOURCES ${_screen_capture_tests}
  LIBS ${_screen_capture_test_libs}
  LABELS sdk
  TIMEOUT 180)
set_target_properties(sdk_screen_capture_test PROPERTIES UNITY_BUILD OFF)

# A shared window over a loopback call.
if(EXISTS ${CMAKE_SOURCE_DIR}/testing/xvfb/CMakeLists.txt)
  vela_test(sdk_screen_capture_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_capturer_call_test.cc
    LIBS vela_sdk_screen_capture vela_sdk_capture vela_testing_xvfb vela_media_pc vela_media_base
    LABELS sdk
    TIMEOUT 300)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/screen_capturer_bench.cc AND EXISTS ${CMAKE_SOURCE_DIR}/testing/xvfb/CMakeLists.txt)
  add_executable(sdk_screen_capture_bench ${CMAKE_CURRENT_LIST_DIR}/screen_capturer_bench.cc)
  target_compile_options(sdk_screen_capture_bench PRIVATE ${VELA_WARNINGS})
  target_link_libraries(sdk_screen_capture_bench PRIVATE vela_sdk_screen_capture vela_testing_xvfb vela_media_base
    benchmark::benchmark)
  add_test(NAME sdk_screen_capture_bench COMMAND sdk_screen_capture_bench --benchmark_min_time=0.01)
  set_tests_properties(sdk_screen_capture_bench PROPERTIES LABELS bench TIMEOUT 120)
endif()

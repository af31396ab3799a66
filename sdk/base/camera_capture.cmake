# Camera capture: the camera capture object over the media engine's video
# capture module, the camera capturer and its sink adapter, the camera
# watcher, and the capture device factory VideoCapturerImpl makes them with.
set(_camera_capture_sources
  ${CMAKE_CURRENT_LIST_DIR}/camera_capturer.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_capturer_object.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_capturer_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_sink_adapter.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_capturer_watcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/capture_device_factory_impl.cc)
foreach(f ${_camera_capture_sources})
  if(NOT EXISTS ${f})
    list(REMOVE_ITEM _camera_capture_sources ${f})
  endif()
endforeach()
add_library(vela_sdk_camera_capture STATIC ${_camera_capture_sources})
target_include_directories(vela_sdk_camera_capture PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_camera_capture PUBLIC vela_sdk_capture vela_sdk_factory vela_sdk_video_devices vela_sdk_screen_capture vela_sdk_pushed_video
  vela_sdk_threading vela_sdk_logging vela_mvx_config vela_webrtc)
vela_module(vela_sdk_camera_capture)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_camera_capture)
endif()

set(_camera_capture_tests
  ${CMAKE_CURRENT_LIST_DIR}/camera_capturer_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_sink_adapter_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/camera_capturer_watcher_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/capture_device_factory_impl_test.cc)
foreach(t ${_camera_capture_tests})
  if(NOT EXISTS ${t})
    list(REMOVE_ITEM _camera_capture_tests ${t})
  endif()
endforeach()
if(_camera_capture_tests)
  vela_test(sdk_camera_capture_test
    SOURCES ${_camera_capture_tests}
    LIBS vela_sdk_camera_capture vela_sdk_capture vela_testing_capture_rig vela_media_base
    LABELS sdk
    TIMEOUT 120)
  set_target_properties(sdk_camera_capture_test PROPERTIES UNITY_BUILD OFF)
  # The camera tests run over the fake V4L2 camera.
  include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
  vela_fake_v4l2_test(sdk_camera_capture_test)
endif()

# Over a loopback call on 127.0.0.1: the fake camera through the video
# capturer into the caller's track, decoded at the far end.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/capture_device_factory_impl_call_test.cc)
  vela_test(sdk_camera_capture_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_device_factory_impl_call_test.cc
    LIBS vela_sdk_camera_capture vela_sdk_capture vela_media_pc vela_media_base
    LABELS sdk
    TIMEOUT 300)
  vela_fake_v4l2_test(sdk_camera_capture_e2e_test)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/camera_capturer_bench.cc)
  add_executable(sdk_camera_capture_bench ${CMAKE_CURRENT_LIST_DIR}/camera_capturer_bench.cc)
  target_compile_options(sdk_camera_capture_bench PRIVATE ${VELA_WARNINGS})
  target_link_libraries(sdk_camera_capture_bench PRIVATE vela_sdk_camera_capture vela_sdk_capture vela_media_base
    benchmark::benchmark)
  vela_fake_v4l2_test(sdk_camera_capture_bench)
  add_test(NAME sdk_camera_capture_bench COMMAND sdk_camera_capture_bench)
  set_tests_properties(sdk_camera_capture_bench PROPERTIES LABELS bench TIMEOUT 120)
endif()

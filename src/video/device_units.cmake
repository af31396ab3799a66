# The engine's video device units (one capture device shared by its tracks)
# and their manager.
add_library(vela_engine_video_devices STATIC
  ${CMAKE_CURRENT_LIST_DIR}/video_device_unit.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_device_unit_manager.cc)
target_include_directories(vela_engine_video_devices PUBLIC ${CMAKE_SOURCE_DIR})
# vela_sdk_capture: the video capturer; vela_sdk_factory_media: the factory's
# capturers.
target_link_libraries(vela_engine_video_devices PUBLIC vela_sdk_capture vela_sdk_factory_media vela_sdk_factory
  vela_media_base vela_webrtc)
vela_module(vela_engine_video_devices)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_video_devices)
endif()

set(_video_devices_tests)
foreach(test video_device_unit_test video_device_unit_camera_test video_device_unit_screen_test
    video_device_unit_manager_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    list(APPEND _video_devices_tests ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
  endif()
endforeach()
if(_video_devices_tests)
  vela_test(video_devices_test
    SOURCES ${_video_devices_tests}
    LIBS vela_engine_video_devices vela_sdk_camera_capture vela_sdk_screen_capture vela_sdk_capture
      vela_testing_xvfb vela_media_base
    LABELS video
    TIMEOUT 180)
  set_target_properties(video_devices_test PROPERTIES UNITY_BUILD OFF)
  include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
  vela_fake_v4l2_test(video_devices_test)
endif()

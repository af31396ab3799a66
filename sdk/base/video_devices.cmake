# Video devices of the device control: the camera list (over the release's
# V4L2 device information), the screen and window list (over the shared X11
# helper), the video device thread with its watchdog, and the video device
# events. The device control links it; its tests run over the fake V4L2
# camera and a private Xvfb.
include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)

add_library(vela_sdk_video_devices STATIC ${CMAKE_CURRENT_LIST_DIR}/device_ctl_video.cc)
target_include_directories(vela_sdk_video_devices PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_video_devices PUBLIC vela_sdk_desktop_capture vela_sdk_threading
  vela_mvx_config vela_media_base vela_webrtc)
vela_module(vela_sdk_video_devices)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_video_devices)
endif()

vela_test(sdk_video_devices_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_ctl_video_test.cc
  LIBS vela_sdk_device_ctl vela_sdk_video_devices vela_sdk_factory vela_sdk_capture vela_testing_xvfb
    vela_media_base
  LABELS sdk
  TIMEOUT 180)
vela_fake_v4l2_test(sdk_video_devices_test)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/device_ctl_video_bench.cc)
  add_executable(sdk_video_devices_bench ${CMAKE_CURRENT_LIST_DIR}/device_ctl_video_bench.cc)
  target_compile_options(sdk_video_devices_bench PRIVATE ${VELA_WARNINGS})
  target_link_libraries(sdk_video_devices_bench PRIVATE vela_sdk_video_devices vela_testing_xvfb
    benchmark::benchmark)
  vela_fake_v4l2_test(sdk_video_devices_bench)
  add_test(NAME sdk_video_devices_bench COMMAND sdk_video_devices_bench --benchmark_min_time=0.01)
  set_tests_properties(sdk_video_devices_bench PROPERTIES LABELS bench TIMEOUT 120)
endif()

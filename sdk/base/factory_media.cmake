# The SDK factory's media objects (capturers, processing, the audio and video
# processing configurations, the audio engine) and the capture thread as a
# static resource of the factory. A library of its own: the modules it makes
# objects of build on the factory.
add_library(vela_sdk_factory_media STATIC ${CMAKE_CURRENT_LIST_DIR}/zuv_factory_media.cc
  ${CMAKE_CURRENT_LIST_DIR}/media_helper_capturer_factory.cc)
target_include_directories(vela_sdk_factory_media PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_factory_media PUBLIC vela_sdk_factory vela_sdk_capture vela_sdk_audio_transport
  vela_sdk_video_processing vela_sdk_audio_engine vela_sdk_device_ctl vela_sdk_pushed_video vela_sdk_desktop_capture
  vela_sdk_encoded_video vela_sdk_camera_capture vela_sdk_video_devices vela_webrtc)
vela_module(vela_sdk_factory_media)

vela_test(sdk_factory_media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zuv_factory_media_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/media_helper_capturer_factory_test.cc
  LIBS vela_sdk_factory_media vela_media_base
  LABELS sdk
  TIMEOUT 60)
# The camera makers are tried on the fake V4L2 camera.
if(EXISTS ${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
  include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
  vela_fake_v4l2_test(sdk_factory_media_test)
endif()

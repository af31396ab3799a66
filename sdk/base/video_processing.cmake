# Video processing stage and the capturers' frame dropper.
add_library(vela_sdk_video_processing STATIC
  video_processing.cc
  frame_dropper.cc)
target_include_directories(vela_sdk_video_processing PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_video_processing
  PUBLIC vela_sdk_threading vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_sdk_video_processing)

vela_test(sdk_video_processing_test
  SOURCES
    video_processing_test.cc
    frame_dropper_test.cc
  LIBS vela_sdk_video_processing vela_sdk_threading vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 60)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_video_processing)
endif()

# Video helpers of the conference SDK: the snapshot sink, the capturers' sink
# broadcaster and the video frame generator (the frame record itself is in
# vela_sdk_logging, with the frame callback sink).
add_library(vela_sdk_media_helpers STATIC
  snapshot_sink.cc
  capturer_sink_broadcaster.cc
  video_frame_generator.cc)
target_include_directories(vela_sdk_media_helpers PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_media_helpers PUBLIC vela_sdk_threading vela_sdk_logging vela_webrtc)
vela_module(vela_sdk_media_helpers)

vela_test(sdk_media_helpers_test
  SOURCES
    video_frame_test.cc
    snapshot_sink_test.cc
    capturer_sink_broadcaster_test.cc
    video_frame_generator_test.cc
  LIBS vela_sdk_media_helpers vela_sdk_logging vela_sdk_threading vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 60)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_media_helpers)
endif()

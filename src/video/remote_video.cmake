# The engine's remote video: views and sinks bound to remote users' streams,
# the stored views re-applied at each subscription, and the video events of
# local and remote streams.
add_library(vela_engine_remote_video STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_remote_video.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_remote_video_events.cc
  ${CMAKE_CURRENT_LIST_DIR}/remote_frame_taps.cc)
target_include_directories(vela_engine_remote_video PUBLIC ${CMAKE_SOURCE_DIR})
# vela_engine_remote_manager: the user registry and "sub-task-thread" (with
# vela_api, the event dispatcher); vela_engine_video_sink: the sink adapters.
target_link_libraries(vela_engine_remote_video PUBLIC vela_engine_remote_manager vela_engine_video_sink vela_api
  vela_sdk_logging vela_media_base vela_webrtc)
vela_module(vela_engine_remote_video)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_remote_video)
endif()

vela_test(vela_engine_remote_video_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_remote_video_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_remote_video_events_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/remote_frame_taps_test.cc
  LIBS vela_engine_remote_video vela_engine_remote_manager vela_engine_video_sink vela_api vela_sdk_threading
    vela_media_base
  LABELS video
  TIMEOUT 120)
# One translation unit per test file keeps each well below the compile-time limit.
set_target_properties(vela_engine_remote_video_test PROPERTIES UNITY_BUILD OFF)

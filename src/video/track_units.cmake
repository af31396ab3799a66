# The engine's local track units: the publish state record, the audio track
# unit (the base) and the video track unit with its capture, views,
# publishing, processing switches, external source and snapshots.
add_library(vela_engine_video_tracks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/video_track_publish_state.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_track_unit.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_track_unit.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_track_unit_publish.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_track_unit_processing.cc
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_writer.cc)
target_include_directories(vela_engine_video_tracks PUBLIC ${CMAKE_SOURCE_DIR})
# vela_api: the task thread wrapper; vela_engine_video_devices: the device
# units; libjpeg for snapshots; libyuv and I420Buffer from the archive.
target_link_libraries(vela_engine_video_tracks PUBLIC vela_engine_video_devices vela_api vela_sdk_threading vela_mvx_config
  vela_media_base vela_webrtc PkgConfig::JSONCPP jpeg)
vela_module(vela_engine_video_tracks)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_video_tracks)
endif()

set(_video_tracks_tests)
foreach(test engine_track_unit_test engine_video_track_unit_test engine_video_track_unit_frames_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    list(APPEND _video_tracks_tests ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
  endif()
endforeach()
if(_video_tracks_tests)
  vela_test(vela_engine_video_tracks_test
    SOURCES ${_video_tracks_tests}
    LIBS vela_engine_video_tracks vela_sdk_camera_capture vela_sdk_capture vela_sdk_threading vela_media_base jpeg
    LABELS video
    TIMEOUT 120)
  set_target_properties(vela_engine_video_tracks_test PROPERTIES UNITY_BUILD OFF)
  include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
  vela_fake_v4l2_test(vela_engine_video_tracks_test)
endif()

# The engine's video track manager (the local tracks and their device units)
# and the engine's video features over it: local video, views, sinks, screen
# share, cameras and the video device events.
add_library(vela_engine_video_track_manager STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_track_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_jpeg.cc)
target_include_directories(vela_engine_video_track_manager PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_engine_video_track_manager PUBLIC vela_engine_video_tracks vela_engine_video_devices
  vela_api vela_sdk_streams vela_media_base vela_webrtc)
vela_module(vela_engine_video_track_manager)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_video_track_manager)
endif()

add_library(vela_engine_video_features STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_features.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_features_screen.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_device_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_device_watch.cc)
target_include_directories(vela_engine_video_features PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vela_engine_video_features PRIVATE VELA_RTC_BUILDING)
target_link_libraries(vela_engine_video_features PUBLIC vela_engine_video_track_manager vela_engine_video_sink
  vela_engine_audio_devices vela_api vela_media_base)
vela_module(vela_engine_video_features)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_video_features)
endif()

set(_video_features_tests)
foreach(test engine_video_track_manager_test engine_video_features_test engine_video_features_screen_test
    engine_video_device_manager_test video_device_watch_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    list(APPEND _video_features_tests ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
  endif()
endforeach()
if(_video_features_tests)
  vela_test(vela_engine_video_features_test
    SOURCES ${_video_features_tests}
    LIBS vela_engine_video_features vela_engine_video_track_manager vela_sdk_camera_capture vela_sdk_screen_capture
      vela_sdk_capture vela_sdk_desktop_capture vela_testing_xvfb vela_media_base vela_engine_remote_manager jpeg
    LABELS video
    TIMEOUT 180)
  set_target_properties(vela_engine_video_features_test PROPERTIES UNITY_BUILD OFF)
  include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
  vela_fake_v4l2_test(vela_engine_video_features_test)
endif()

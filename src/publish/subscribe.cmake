# The subscribe API and the camera and screen-share subscription tasks, with
# the choice of the camera layer (VideoLayerList).
add_library(vela_engine_subscribe STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_subscribe.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_video_layers.cc)
target_include_directories(vela_engine_subscribe PUBLIC ${CMAKE_SOURCE_DIR})
# vela_engine_audio_features: the mixed-audio subscription the channel audio
# wish is handed to; vela_api: the event dispatcher and the public types;
# vela_sdk_threading: the SDK exception.
target_link_libraries(vela_engine_subscribe PUBLIC vela_engine_remote_manager vela_engine_audio_features vela_api
  vela_sdk_threading vela_media_base vela_webrtc)
vela_module(vela_engine_subscribe)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_subscribe)
endif()

# vela_session: the default bodies of the conference client interface the
# fake client inherits.
vela_test(subscribe_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_subscribe_test.cc ${CMAKE_CURRENT_LIST_DIR}/engine_video_layers_test.cc
  LIBS vela_engine_subscribe vela_engine_remote_manager vela_session vela_api vela_sdk_threading vela_media_base
  LABELS publish
  TIMEOUT 120)

# The features as the engine installs them: the facade over the audio
# controls, the mixed-audio subscription, the camera/screen subscription and
# the application's own audio (external, custom, raw observers).
add_library(vela_engine_publish STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_publish_subscribe_impl.cc)
target_include_directories(vela_engine_publish PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_engine_publish PUBLIC vela_engine_subscribe vela_engine_audio_features vela_engine_audio_io vela_engine_audio_mixing
  vela_engine_remote_manager vela_api vela_media_base)
vela_module(vela_engine_publish)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_publish)
endif()

# The engine's audio features: the audio controls (recording and playout
# wishes, profile and scene, denoise, signal volumes, dumps, parameters,
# publish switches, audio notifications) and the mixed-audio subscription.
add_library(vela_engine_audio_features STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_controls.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_mixed_audio.cc)
target_include_directories(vela_engine_audio_features PUBLIC ${CMAKE_SOURCE_DIR})
# vela_sdk_factory_media: the factory's audio objects; vela_linux: which
# settings members are secrets (masked in log lines).
target_link_libraries(vela_engine_audio_features PUBLIC vela_engine_remote_manager vela_api
  vela_sdk_factory_media vela_sdk_factory vela_sdk_audio_engine vela_sdk_constants vela_sdk_threading
  vela_linux vela_media_base vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_engine_audio_features)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_audio_features)
endif()

set(_audio_features_tests)
foreach(test engine_mixed_audio_test engine_audio_controls_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    list(APPEND _audio_features_tests ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
  endif()
endforeach()
# vela_engine_audio_devices: the real device manager over a scripted device
# control; vela_session: the default bodies of the conference client
# interface the fake client inherits.
if(_audio_features_tests)
  vela_test(audio_features_test
    SOURCES ${_audio_features_tests}
    LIBS vela_engine_audio_features vela_engine_audio_devices vela_session vela_testing_scripted_device_ctl
      vela_sdk_streams vela_media_base
    LABELS publish
    TIMEOUT 120)
  # Each test file includes what it needs in its own order.
  set_target_properties(audio_features_test PROPERTIES UNITY_BUILD OFF)
endif()

# The audio path of the conference SDK around the engine's: our audio
# transport (taps, recorded-data mute, in-ear monitoring, external capture
# sources, the external capture thread) with its playout source mixer, the
# pushed-audio sources, the customized audio device and the audio data
# observers. The dependency factory builds them; this library reaches the
# factory and the device control through their headers only, so the factory
# library links this one.
add_library(vela_sdk_audio_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_transport.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_transport_mixer.cc
  ${CMAKE_CURRENT_LIST_DIR}/external_audio_source_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/external_eq_audio_source_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/customized_audio_device.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_device_data_observer.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_data_observer.cc)
target_include_directories(vela_sdk_audio_transport PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_audio_transport PUBLIC vela_sdk_audio_engine vela_sdk_threading
  vela_mvx_config vela_media_base vela_webrtc)
vela_module(vela_sdk_audio_transport)
target_link_libraries(vela_sdk_factory PUBLIC vela_sdk_audio_transport)

vela_test(sdk_audio_transport_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_transport_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/external_audio_source_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/customized_audio_device_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_device_data_observer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_data_observer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_transport_call_test.cc
  LIBS vela_sdk_factory vela_sdk_audio_transport vela_streams_capture_testing vela_media_pc
    vela_pulse_rig vela_media_base
  LABELS sdk
  TIMEOUT 300)

add_executable(sdk_audio_transport_bench ${CMAKE_CURRENT_LIST_DIR}/audio_transport_bench.cc)
target_compile_options(sdk_audio_transport_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_audio_transport_bench PRIVATE vela_sdk_factory vela_sdk_threading
  vela_media_base
  benchmark::benchmark)
add_test(NAME sdk_audio_transport_bench COMMAND sdk_audio_transport_bench
  --benchmark_min_time=0.01)
set_tests_properties(sdk_audio_transport_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_audio_transport)
endif()

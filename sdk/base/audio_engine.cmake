# Audio of the conference SDK: what the dependency factory builds its audio
# path with (the capture stage, the playout gain mixer and the audio
# processing control over the processing module, the per-SSRC control of
# received audio, the media-extension queue), and the objects the SDK
# factory hands out over it (the audio and video processing configurations
# and the audio engine). These reach the dependency factory through its
# header only, so the factory library can link this one.
add_library(vela_sdk_audio_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_capture_stage.cc
  ${CMAKE_CURRENT_LIST_DIR}/playout_gain_mixer.cc
  ${CMAKE_CURRENT_LIST_DIR}/remote_audio_source_control.cc
  ${CMAKE_CURRENT_LIST_DIR}/media_extension_queue.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_processing_control.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_processing_config_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_processing_config_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_engine_impl.cc)
target_include_directories(vela_sdk_audio_engine PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_audio_engine PUBLIC vela_mvx_config vela_webrtc)
vela_module(vela_sdk_audio_engine)
target_link_libraries(vela_sdk_factory PUBLIC vela_sdk_audio_engine)

vela_test(sdk_audio_engine_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_capture_stage_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/playout_gain_mixer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_processing_control_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_processing_config_impl_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/video_processing_config_impl_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_engine_impl_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/audio_engine_call_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/remote_audio_source_control_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/media_extension_queue_test.cc
  LIBS vela_sdk_factory vela_sdk_streams vela_media_pc vela_pulse_rig vela_media_base
  LABELS sdk
  TIMEOUT 300)

add_executable(sdk_audio_engine_bench ${CMAKE_CURRENT_LIST_DIR}/audio_capture_stage_bench.cc)
target_compile_options(sdk_audio_engine_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_audio_engine_bench PRIVATE vela_sdk_factory
  vela_media_base benchmark::benchmark)
add_test(NAME sdk_audio_engine_bench COMMAND sdk_audio_engine_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_audio_engine_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_audio_engine)
endif()

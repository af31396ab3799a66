# Audio file mixing: the manager the engine hands out and one item per
# mixing, over the SDK factory's decoder, pushed-audio sources and device
# control.
add_library(vela_engine_audio_mixing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_mixing_manager_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_mixing_item.cc)
target_include_directories(vela_engine_audio_mixing PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_engine_audio_mixing PUBLIC vela_api vela_sdk_audio_decoder vela_sdk_factory_media vela_sdk_factory
  vela_sdk_device_ctl vela_media_base vela_webrtc)
vela_module(vela_engine_audio_mixing)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_audio_mixing)
endif()

include(${CMAKE_SOURCE_DIR}/testing/audio_files/audio_files.cmake)
include(${CMAKE_SOURCE_DIR}/testing/https_server/https_server.cmake)
vela_test(audio_mixing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_audio_mixing_manager_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_audio_mixing_decoder_test.cc
  LIBS vela_engine_audio_mixing vela_test_audio_files vela_https_test_server vela_pulse_rig vela_media_base
  LABELS publish
  TIMEOUT 120)

if(TARGET benchmark::benchmark)
  add_executable(audio_mixing_bench ${CMAKE_CURRENT_LIST_DIR}/audio_mixing_bench.cc)
  target_compile_options(audio_mixing_bench PRIVATE ${VELA_WARNINGS})
  target_link_libraries(audio_mixing_bench PRIVATE vela_engine_audio_mixing vela_test_audio_files benchmark::benchmark)
  add_test(NAME audio_mixing_bench COMMAND audio_mixing_bench)
  set_tests_properties(audio_mixing_bench PROPERTIES LABELS bench TIMEOUT 300)
endif()

# The application's own audio: external sources and renderers (pushed PCM cut
# into 10 ms blocks), custom capture and render through the customized audio
# device, the raw audio observers with the engine's sink, and the playout pump
# "custom_adm_play_thread".
add_library(vela_engine_audio_io STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_io.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_io_observers.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_rawdata_impl.cc)
target_include_directories(vela_engine_audio_io PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_engine_audio_io PUBLIC vela_engine_audio_features vela_sdk_audio_transport
  vela_sdk_factory_media vela_media_base vela_webrtc)
vela_module(vela_engine_audio_io)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_audio_io)
endif()

vela_test(engine_audio_io_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_audio_io_test.cc ${CMAKE_CURRENT_LIST_DIR}/engine_audio_rawdata_impl_test.cc
  LIBS vela_engine_audio_io vela_session vela_testing_scripted_device_ctl vela_sdk_streams vela_media_base
  LABELS publish
  TIMEOUT 120)
set_target_properties(engine_audio_io_test PROPERTIES UNITY_BUILD OFF)

# Pushing external audio and the raw observers' dispatch; checks its own
# ratios (1 s pushes against 10 ms pushes).
add_executable(audio_io_bench ${CMAKE_CURRENT_LIST_DIR}/audio_io_bench.cc)
target_compile_options(audio_io_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(audio_io_bench PRIVATE vela_engine_audio_io vela_session benchmark::benchmark)
add_test(NAME audio_io_bench COMMAND audio_io_bench)
set_tests_properties(audio_io_bench PROPERTIES LABELS bench TIMEOUT 300)

# The file-mixing decoder over the system's libavformat, libavcodec and
# libswresample; ZuvFactory::CreateAudioDecoder hands it out.
include(${CMAKE_CURRENT_LIST_DIR}/audio_decoder_libs.cmake)
add_library(vela_sdk_audio_decoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_decoder.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_decoder_util.cc)
target_include_directories(vela_sdk_audio_decoder PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_audio_decoder PUBLIC vela_media_base vela_tinyhttp PkgConfig::VELA_AVCODEC_LIBS
  Threads::Threads)
vela_module(vela_sdk_audio_decoder)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_audio_decoder)
endif()
# The factory's media objects are defined after this fragment.
cmake_language(DEFER CALL target_link_libraries vela_sdk_factory_media PUBLIC vela_sdk_audio_decoder)

include(${CMAKE_SOURCE_DIR}/testing/https_server/https_server.cmake)
include(${CMAKE_SOURCE_DIR}/testing/audio_files/audio_files.cmake)
vela_test(sdk_audio_decoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_decoder_test.cc
  LIBS vela_sdk_audio_decoder vela_test_audio_files vela_https_test_server vela_pulse_rig vela_media_base
  LABELS sdk
  TIMEOUT 120)

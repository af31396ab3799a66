# Audio files made at test time (WAV by the release's writer, MP3 and
# Ogg/Opus by the system's libavcodec encoders; their global target is found
# by the audio decoder, sdk/base/audio_decoder).
if(NOT TARGET vela_test_audio_files)
  add_library(vela_test_audio_files STATIC ${CMAKE_SOURCE_DIR}/testing/audio_files/audio_files.cc)
  target_include_directories(vela_test_audio_files PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_test_audio_files PRIVATE ${VELA_WARNINGS})
  vela_test_code(vela_test_audio_files)
  target_link_libraries(vela_test_audio_files PUBLIC vela_webrtc PkgConfig::VELA_AVCODEC_LIBS)
endif()

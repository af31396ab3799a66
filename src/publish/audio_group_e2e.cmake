# Audio groups end to end: engines made by RtcEngine::Create against the
# scheduling fixture, the conference fixture (group requests, group and
# member notices, stream-control mixing) and the loopback media server, with
# a private PulseAudio server for the hall's and the group's tones.
#
# Like the other engine-level programs it links every module of the shared
# library, which exists only once everything has been read.
include(${CMAKE_SOURCE_DIR}/cmake/VelaEngineE2eTest.cmake)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_engine_e2e_test audio_group_e2e_test
  SOURCES ${CMAKE_SOURCE_DIR}/src/publish/audio_group_e2e_test.cc
  LIBS vela_webrtc PkgConfig::JSONCPP)

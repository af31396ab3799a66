# The application's own audio end to end: an engine made by RtcEngine::Create
# on the devices of a private PulseAudio server, a plain peer connection on
# 127.0.0.1 as the far end. Linked like the other engine-level tests (every
# module of the shared library), so made once everything has been read.
include(${CMAKE_SOURCE_DIR}/cmake/VelaEngineE2eTest.cmake)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_engine_e2e_test audio_io_e2e_test NO_UNITY
  SOURCES ${CMAKE_SOURCE_DIR}/src/publish/audio_io_e2e_test.cc
  LIBS vela_webrtc)

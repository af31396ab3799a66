# The publish, subscribe and audio features end to end: engines made by
# RtcEngine::Create against the scheduling fixture, the conference fixture
# and the loopback media server (testing/signal_fixture, testing/media_server),
# with a private PulseAudio server for what is heard; and the subscription
# benchmarks on the same stage.
#
# Both programs link every module of the shared library, as the library does
# (the makers the modules install at load time are then there). That list,
# and the media server target, exist only once everything has been read, so
# the targets are made at the end of the top-level directory.
include(${CMAKE_SOURCE_DIR}/testing/https_server/https_server.cmake)

include(${CMAKE_SOURCE_DIR}/cmake/VelaEngineE2eTest.cmake)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_engine_e2e_test publish_engine_e2e_test NO_UNITY
  SOURCES ${CMAKE_SOURCE_DIR}/src/publish/publish_engine_e2e_test.cc ${CMAKE_SOURCE_DIR}/src/publish/publish_engine_e2e_audio.cc
    ${CMAKE_SOURCE_DIR}/src/publish/publish_engine_e2e_peer.cc
  LIBS vela_webrtc)

# The subscription benchmarks on the same stage, linked the same way.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [[
  if(TARGET media_server AND TARGET vela_media_server_core AND TARGET vela_pulse_rig)
    add_executable(publish_bench ${CMAKE_SOURCE_DIR}/src/publish/publish_bench.cc)
    target_compile_options(publish_bench PRIVATE ${VELA_WARNINGS})
    target_link_libraries(publish_bench PRIVATE vela_media_server_core vela_https_test_server vela_webrtc
      benchmark::benchmark)
    add_test(NAME publish_bench COMMAND publish_bench)
    set_tests_properties(publish_bench PROPERTIES LABELS bench TIMEOUT 300)
    vela_link_whole_archives(publish_bench ${VELA_SO_MODULES})
    vela_uses_loopback_media_server(publish_bench)
  endif()
]])

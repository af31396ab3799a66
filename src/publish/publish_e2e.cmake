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

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [[
  if(TARGET media_server AND TARGET vela_media_server_core AND TARGET vela_pulse_rig)
    vela_test(publish_engine_e2e_test
      SOURCES ${CMAKE_SOURCE_DIR}/src/publish/publish_engine_e2e_test.cc ${CMAKE_SOURCE_DIR}/src/publish/publish_engine_e2e_audio.cc
        ${CMAKE_SOURCE_DIR}/src/publish/publish_engine_e2e_peer.cc
      LIBS vela_media_server_core vela_https_test_server vela_pulse_rig vela_webrtc
      LABELS publish
      TIMEOUT 300)
    add_executable(publish_bench ${CMAKE_SOURCE_DIR}/src/publish/publish_bench.cc)
    target_compile_options(publish_bench PRIVATE ${VELA_WARNINGS})
    target_link_libraries(publish_bench PRIVATE vela_media_server_core vela_https_test_server vela_webrtc
      benchmark::benchmark)
    add_test(NAME publish_bench COMMAND publish_bench)
    set_tests_properties(publish_bench PROPERTIES LABELS bench TIMEOUT 300)
    # One object per file: each stays well under the compile-time limit.
    set_target_properties(publish_engine_e2e_test PROPERTIES UNITY_BUILD OFF)
    foreach(t publish_engine_e2e_test publish_bench)
      add_dependencies(${t} media_server)
      vela_link_whole_archives(${t} ${VELA_SO_MODULES})
      target_include_directories(${t} SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
      target_compile_definitions(${t} PRIVATE
        VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
        VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture"
        VELA_MEDIA_SERVER_BIN="$<TARGET_FILE:media_server>")
    endforeach()
  endif()
]])

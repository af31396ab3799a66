# The engine's video end to end: engine A in the test process over the fake
# V4L2 cameras, engine B in a child process (the same program in peer mode),
# both rendering into windows of a private Xvfb, against the scheduling
# fixture, the conference fixture and the loopback media server; and the
# video benchmarks (pushed frames against libyuv alone, preview start against
# the release's capture module) on the same rigs.
#
# Both programs link every module of the shared library, as the library does;
# that list and the media server target exist only once everything has been
# read, so the targets are made at the end of the top-level directory.
include(${CMAKE_SOURCE_DIR}/testing/https_server/https_server.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/VelaEngineE2eTest.cmake)
include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [[
  if(TARGET media_server AND TARGET vela_media_server_core AND TARGET vela_pulse_rig
     AND TARGET vela_https_test_server AND TARGET vela_testing_xvfb)
    find_package(JPEG REQUIRED)
    vela_test(video_engine_e2e_test
      SOURCES ${CMAKE_SOURCE_DIR}/src/video/video_engine_e2e_test.cc
        ${CMAKE_SOURCE_DIR}/src/video/video_engine_e2e_rows.cc
        ${CMAKE_SOURCE_DIR}/src/video/video_engine_e2e_pushed.cc
        ${CMAKE_SOURCE_DIR}/src/video/video_engine_e2e_peer.cc
        ${CMAKE_SOURCE_DIR}/src/video/video_engine_e2e_support.cc
      LIBS vela_media_server_core vela_https_test_server vela_pulse_rig vela_testing_xvfb vela_peer_process vela_webrtc
        JPEG::JPEG
      LABELS video_e2e
      TIMEOUT 600)
    set_target_properties(video_engine_e2e_test PROPERTIES UNITY_BUILD OFF)
    vela_link_whole_archives(video_engine_e2e_test ${VELA_SO_MODULES})
    vela_uses_loopback_media_server(video_engine_e2e_test)
    vela_fake_v4l2_test(video_engine_e2e_test)

    add_executable(video_bench ${CMAKE_SOURCE_DIR}/src/video/video_bench.cc
      ${CMAKE_SOURCE_DIR}/src/video/video_engine_e2e_support.cc)
    target_compile_options(video_bench PRIVATE ${VELA_WARNINGS})
    target_link_libraries(video_bench PRIVATE vela_testing_xvfb vela_peer_process vela_webrtc JPEG::JPEG
      benchmark::benchmark)
    vela_link_whole_archives(video_bench ${VELA_SO_MODULES})
    vela_fake_v4l2_test(video_bench)
    add_test(NAME video_bench COMMAND video_bench)
    # Alone: both of its limits are timings against a reference that a busy
    # host would skew (the push and the preview need several threads at once).
    set_tests_properties(video_bench PROPERTIES LABELS bench TIMEOUT 300 RUN_SERIAL TRUE
      ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")
  endif()
]])

# One-to-one calls with media end to end: two P2P clients, each with its own
# factory in a peer process of the test program, over the loopback
# signalling relay (and coturn where a case asks for TURN). The P2P client is
# no part of the public API: the programs link the SDK's modules whole, so
# they are made once everything has been read.
function(vela_p2p_media_e2e)
  if(NOT (TARGET vela_p2p_sio_transport AND TARGET vela_peer_process AND TARGET vela_turn_rig
          AND TARGET vela_pulse_rig))
    return()
  endif()
  include(${CMAKE_SOURCE_DIR}/testing/udp_relay/udp_relay.cmake)
  set(dir ${CMAKE_SOURCE_DIR}/sdk/p2p/e2e)
  add_library(vela_p2p_media_peer STATIC ${dir}/p2p_media_peer.cc ${dir}/p2p_media_party.cc
    ${dir}/p2p_media_call_fixture.cc)
  vela_test_code(vela_p2p_media_peer)
  set_target_properties(vela_p2p_media_peer PROPERTIES UNITY_BUILD OFF)
  target_compile_options(vela_p2p_media_peer PRIVATE ${VELA_WARNINGS})
  target_include_directories(vela_p2p_media_peer PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(vela_p2p_media_peer PUBLIC vela_p2p_sio_transport vela_peer_process vela_turn_rig
    vela_udp_relay vela_pulse_rig vela_webrtc GTest::gtest PkgConfig::JSONCPP)

  vela_test(sdk_p2p_media_call_test
    SOURCES ${dir}/p2p_media_call_test.cc
    LIBS vela_p2p_media_peer
    LABELS e2e
    TIMEOUT 240
    CORES 2)
  set_target_properties(sdk_p2p_media_call_test PROPERTIES UNITY_BUILD OFF)
  vela_link_whole_archives(sdk_p2p_media_call_test ${VELA_SO_MODULES})

  # MakeCall to media ready against Chromium's offer to connected in the
  # same run (testing/interop's two-page mode); 77 (skipped) without the
  # relay's or the browser's tooling. Alone: both sides' figures are
  # wall-clock spans that crowded cores stretch unevenly.
  add_executable(sdk_p2p_media_bench ${dir}/p2p_media_bench.cc)
  target_compile_options(sdk_p2p_media_bench PRIVATE ${VELA_WARNINGS})
  vela_test_code(sdk_p2p_media_bench)
  set_target_properties(sdk_p2p_media_bench PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(sdk_p2p_media_bench PRIVATE vela_p2p_media_peer)
  target_compile_definitions(sdk_p2p_media_bench PRIVATE VELA_INTEROP_DIR="${CMAKE_SOURCE_DIR}/testing/interop")
  vela_link_whole_archives(sdk_p2p_media_bench ${VELA_SO_MODULES})
  add_test(NAME sdk_p2p_media_bench COMMAND sdk_p2p_media_bench)
  set_tests_properties(sdk_p2p_media_bench PROPERTIES LABELS "bench;e2e" TIMEOUT 600 RUN_SERIAL TRUE
    SKIP_RETURN_CODE 77 ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_p2p_media_e2e)

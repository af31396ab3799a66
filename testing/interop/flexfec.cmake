# FlexFEC-03 (the release's XOR) with Chromium, run with its FlexFEC-03 field
# trials, inside run_interop.sh's private namespace; 77 (skipped) without the
# namespace or the browser tooling.
# A direct call with interop_peer (--flexfec) through its relay, 10 % lost
# at random each way, retransmission off: each side's FlexFEC repairs
# counted, both counter patterns read back undamaged. 0.37-0.57 cores busy
# over 30 s (four runs alone on two cores).
add_test(NAME interop.flexfec_direct_chromium
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/flexfec_pair_driver.mjs
          --peer=$<TARGET_FILE:interop_peer>)
set_tests_properties(interop.flexfec_direct_chromium PROPERTIES LABELS interop TIMEOUT 120 SKIP_RETURN_CODE 77)
vela_test_cores(0.75 interop.flexfec_direct_chromium)

# The same call as Chromium through the media server (flexfec_stage, which
# runs the stage and two engines, driven by flexfec_driver.mjs): engine A
# publishes with our Reed-Solomon FEC, engine B and Chromium (WHEP)
# subscribe, 10 % of A's uplink, of B's leg and of Chromium's leg lost (each
# subscription's FEC protects what its receiver reports lost); made once everything
# has been read, like whip_stage. 0.37-0.54 cores busy over 27 s (five runs
# alone on two cores).
function(vela_flexfec_interop)
  if(NOT (TARGET media_server AND TARGET vela_media_server_core AND TARGET vela_https_test_server
          AND TARGET vela_pulse_rig))
    return()
  endif()
  include(${CMAKE_SOURCE_DIR}/cmake/VelaEngineE2eTest.cmake)
  set(dir ${CMAKE_SOURCE_DIR}/testing/interop)
  add_executable(flexfec_stage ${dir}/flexfec_stage.cc)
  target_compile_options(flexfec_stage PRIVATE ${VELA_WARNINGS})
  vela_test_code(flexfec_stage)
  target_link_libraries(flexfec_stage PRIVATE vela_media_server_core vela_https_test_server vela_pulse_rig vela_udp_relay vela_webrtc
    GTest::gtest)
  set_target_properties(flexfec_stage PROPERTIES UNITY_BUILD OFF)
  vela_link_whole_archives(flexfec_stage ${VELA_SO_MODULES})
  vela_uses_loopback_media_server(flexfec_stage)
  add_test(NAME interop.flexfec_server_chromium
    COMMAND ${dir}/run_interop.sh --script ${dir}/flexfec_driver.mjs --stage=$<TARGET_FILE:flexfec_stage>)
  set_tests_properties(interop.flexfec_server_chromium PROPERTIES
    LABELS interop TIMEOUT 180 SKIP_RETURN_CODE 77)
  vela_test_cores(0.75 interop.flexfec_server_chromium)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_flexfec_interop)

# vela-p2p-demo (scripts/demo --p2p): a one-to-one call of two applications
# in two processes over the loopback signalling relay, each with its own SDK
# factory and call client. The call client is no part of the public API:
# the program links the SDK's modules whole, so it is made once everything
# has been read.
function(vela_p2p_demo)
  if(NOT (TARGET vela_p2p_sio_transport AND TARGET vela_pulse_rig))
    message(WARNING "vela-p2p-demo needs the signalling relay's transport and the tone analysis: not made")
    return()
  endif()
  # Each party's factory and tone-and-counter stream as the P2P media tests' peers make them.
  add_executable(vela-p2p-demo ${CMAKE_SOURCE_DIR}/demo/vela_p2p_demo.cc
    ${CMAKE_SOURCE_DIR}/sdk/p2p/e2e/p2p_media_party.cc)
  target_compile_options(vela-p2p-demo PRIVATE ${VELA_WARNINGS})
  set_target_properties(vela-p2p-demo PROPERTIES UNITY_BUILD OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/demo)
  target_link_libraries(vela-p2p-demo PRIVATE vela_p2p_sio_transport vela_pulse_rig vela_webrtc PkgConfig::JSONCPP)
  vela_link_whole_archives(vela-p2p-demo ${VELA_SO_MODULES})
  vela_self_contained(vela-p2p-demo)
  # The demo mode, short: it fails unless video and the tones went both
  # ways and the hang-up reached bob; the script checks its lines too.
  add_test(NAME vela_p2p_demo COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:vela-p2p-demo> -DSECONDS=6
    -P ${CMAKE_SOURCE_DIR}/demo/p2p_demo_check.cmake)
  set_tests_properties(vela_p2p_demo PROPERTIES LABELS "e2e;demo" TIMEOUT 120 ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")
  if(VELA_TEST_ENVIRONMENT_MODIFICATION)
    # As vela_test's cases; the relay and the parties inherit them.
    set_tests_properties(vela_p2p_demo PROPERTIES ENVIRONMENT_MODIFICATION "${VELA_TEST_ENVIRONMENT_MODIFICATION}")
  endif()
  # 0.16 of a core in the suite on two cores (measured).
  vela_test_cores(0.25 vela_p2p_demo)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_p2p_demo)

# Browser interop of the remote-control call channel: rmcc_peer hosts our
# channel (and a coturn server for both sides) against headless Chromium,
# driven by rmcc_driver.mjs inside run_interop.sh's private namespace. One test
# per role of our channel; 77 (skipped) when the namespace or the browser
# tooling is missing.
if(NOT TARGET vela_sdk_conference_rmcc_test_support)
  return()
endif()

add_executable(rmcc_peer ${CMAKE_CURRENT_LIST_DIR}/rmcc_peer.cc)
target_compile_options(rmcc_peer PRIVATE ${VELA_WARNINGS})
vela_test_code(rmcc_peer)
target_link_libraries(rmcc_peer PRIVATE vela_sdk_conference_rmcc_test_support PkgConfig::JSONCPP)

foreach(role caller callee)
  add_test(NAME interop.rmcc_${role}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/rmcc_driver.mjs
            --role=${role} --peer=$<TARGET_FILE:rmcc_peer>)
  set_tests_properties(interop.rmcc_${role} PROPERTIES
    LABELS interop TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")
  vela_test_cores(1 interop.rmcc_${role})
endforeach()

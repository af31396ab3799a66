# Chromium as the receiver of the engine's RED: the concealed share of the
# audio it receives through interop_peer's relay, 8 % lost in bursts of 3,
# with the engine's "red" on against off (30 s each, side by side), inside
# run_interop.sh's private namespace; 77 (skipped) without the namespace or
# the browser tooling. 1.25 cores busy beside the whole suite (measured).
add_test(NAME interop.red_to_chromium
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/red_driver.mjs
          --peer=$<TARGET_FILE:interop_peer>)
set_tests_properties(interop.red_to_chromium PROPERTIES LABELS interop TIMEOUT 180 SKIP_RETURN_CODE 77)
vela_test_cores(1.25 interop.red_to_chromium)

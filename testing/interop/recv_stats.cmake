# The engine's received-video "decode_qp" and its audio uplink round trip
# against Chromium's getStats() on a call with interop_peer through its relay
# (40 ms each way), inside run_interop.sh's private namespace; 77 (skipped)
# without the namespace or the browser tooling.
add_test(NAME interop.recv_stats
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/recv_stats_driver.mjs
          --peer=$<TARGET_FILE:interop_peer>)
set_tests_properties(interop.recv_stats PROPERTIES LABELS interop TIMEOUT 120 SKIP_RETURN_CODE 77)
vela_test_cores(0.5 interop.recv_stats)

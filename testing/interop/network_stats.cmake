# The engine's "network" statistics source against Chromium's getStats() on a
# call with interop_peer, inside run_interop.sh's private namespace: the
# receive rate and the round trip of each second, on loopback and through a
# relay delaying 25 ms each way; 77 (skipped) without the namespace or the
# browser tooling.
add_test(NAME interop.network_stats
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/network_stats_driver.mjs
          --peer=$<TARGET_FILE:interop_peer>)
set_tests_properties(interop.network_stats PROPERTIES LABELS interop TIMEOUT 120 SKIP_RETURN_CODE 77)
vela_test_cores(0.5 interop.network_stats)

add_test(NAME interop.network_stats_relay
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/network_stats_driver.mjs
          --peer=$<TARGET_FILE:interop_peer> --relay-delay-ms=25)
set_tests_properties(interop.network_stats_relay PROPERTIES LABELS interop TIMEOUT 120 SKIP_RETURN_CODE 77)
vela_test_cores(0.5 interop.network_stats_relay)

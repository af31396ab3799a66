# Two headless Chromium pages calling each other, their signalling relayed
# by pair_driver.mjs inside run_interop.sh's private namespace: the browser's
# own offer-to-connected time, the baseline the one-to-one call bench reads
# beside its own; 77 (skipped) without the namespace or the browser tooling.
add_test(NAME interop.chromium_pair
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/pair_driver.mjs --calls=5)
set_tests_properties(interop.chromium_pair PROPERTIES LABELS interop TIMEOUT 120 SKIP_RETURN_CODE 77)
vela_test_cores(1.25 interop.chromium_pair)

# The features bench against Chromium: whip_features_stage (the loopback
# stage with a link server on QUIC and two engines in peer processes, one
# with every feature on, one with them off) driven by whip_driver.mjs
# --features=1 like the CPU bench, with two browsers. Made once everything
# has been read, like the call stage's programs.
function(vela_whip_features_bench)
  if(NOT (TARGET vela_link_conference_bridge AND TARGET vela_quic_tls))
    return()
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/testing/interop)
  vela_call_stage_program(made whip_features_stage ${dir}/whip_features_stage.cc vela_link_conference_bridge)
  if(NOT made)
    return()
  endif()
  target_include_directories(whip_features_stage SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
  target_compile_definitions(whip_features_stage PRIVATE VELA_QUIC_TLS_SHIM_FILE="$<TARGET_FILE:vela_quic_tls>")
  add_dependencies(whip_features_stage vela_quic_tls)
  # Each side publishing and subscribing 720p30 + audio, each engine's
  # publication subscribed by a Chromium alike (a second, subscribing-only
  # browser takes the features-off engine's); medians of 20 one-second
  # samples of both engines and the publishing Chromium in the same run (the
  # same seconds, so load falls on all three), the features' CPU cost the
  # median of the seconds' paired ratios of the two engines, the engine with
  # every feature on against the publishing Chromium's CPU (its camera at the
  # engines' 30 fps; at 20 fps, as its fake camera ran unasked, a quiet
  # machine read 0.468-0.532 against 0.5, at 30 fps 0.453-0.468 in six
  # runs). On three cores, which the run itself keeps 90 % busy, the
  # publishing browser's renderer spent 57 % of its samples in two spin-wait
  # loops of its sending path and the ratio read 0.196-0.234: load makes it
  # easier, not harder. 1.9 cores busy alone, 3.4 beside the whole suite
  # on 15 cores (its pages spin more there; measured).
  add_test(NAME interop.whip_features_bench
    COMMAND ${dir}/run_interop.sh --script ${dir}/whip_driver.mjs
            --stage=$<TARGET_FILE:whip_features_stage> --codec=VP8 --bench-seconds=20 --features=1
            --judge-chromium-cpu)
  set_tests_properties(interop.whip_features_bench PROPERTIES
    LABELS "interop;bench" TIMEOUT 300 SKIP_RETURN_CODE 77)
  vela_test_cores(3.4 interop.whip_features_bench)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_whip_features_bench)

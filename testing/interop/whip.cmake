# Chromium as a WHIP/WHEP peer of the loopback media server: whip_stage (the
# loopback stage and one engine on the default path) driven by
# whip_driver.mjs with headless Chromium inside run_interop.sh's private
# namespace; 77 (skipped) without the namespace, the browser tooling or
# PulseAudio. Made once everything has been read, like the engine-level
# call tests (the engine's modules linked whole).
function(vela_whip_interop)
  if(NOT (TARGET media_server AND TARGET vela_media_server_core AND TARGET vela_pulse_rig
          AND TARGET vela_https_test_server))
    return()
  endif()
  include(${CMAKE_SOURCE_DIR}/cmake/VelaEngineE2eTest.cmake)
  set(dir ${CMAKE_SOURCE_DIR}/testing/interop)
  add_executable(whip_stage ${dir}/whip_stage.cc)
  target_compile_options(whip_stage PRIVATE ${VELA_WARNINGS})
  vela_test_code(whip_stage)
  target_link_libraries(whip_stage PRIVATE vela_media_server_core vela_https_test_server vela_pulse_rig
    vela_webrtc GTest::gtest)
  set_target_properties(whip_stage PROPERTIES UNITY_BUILD OFF)
  vela_link_whole_archives(whip_stage ${VELA_SO_MODULES})
  vela_uses_loopback_media_server(whip_stage)
  # Both directions (Chromium publishes, the engine subscribes; the engine
  # publishes, Chromium subscribes) per codec.
  foreach(codec VP8 H264)
    string(TOLOWER ${codec} lower)
    add_test(NAME interop.whip_whep_${lower}
      COMMAND ${dir}/run_interop.sh --script ${dir}/whip_driver.mjs
              --stage=$<TARGET_FILE:whip_stage> --codec=${codec})
    set_tests_properties(interop.whip_whep_${lower} PROPERTIES
      LABELS interop TIMEOUT 180 SKIP_RETURN_CODE 77)
    vela_test_cores(1 interop.whip_whep_${lower})
  endforeach()
  # CPU and memory of the engine against Chromium, each publishing and
  # subscribing 720p30 + audio for 20 s in the same run (both sampled over
  # the same seconds, so load falls on both: the medians of 20 one-second
  # samples spread as those of 60 did); 1.5 cores busy alone, 2.1 beside
  # the whole suite on 15 cores (measured).
  add_test(NAME interop.whip_cpu_bench
    COMMAND ${dir}/run_interop.sh --script ${dir}/whip_driver.mjs
            --stage=$<TARGET_FILE:whip_stage> --codec=VP8 --bench-seconds=20)
  set_tests_properties(interop.whip_cpu_bench PROPERTIES
    LABELS "interop;bench" TIMEOUT 300 SKIP_RETURN_CODE 77)
  vela_test_cores(2.1 interop.whip_cpu_bench)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_whip_interop)

# Latency against Chromium: latency_stage (the loopback stage, an engine
# sending and an engine receiving through the media server) driven by
# latency_driver.mjs with two headless Chromium pages doing the same through
# the server's WHIP/WHEP endpoint, both calls at once. Glass to glass (the
# counter pattern's capture to the receiver's sink) and mouth to ear (a tone
# burst's push as the sender's capture to its onset in the receiver's
# playout as its application pulls it), median and 95th percentile of each
# side; the engine's at most Chromium's (mouth to ear only in the case
# that judges it). Made once
# everything has been read, like the call stage's programs.
function(vela_latency_bench)
  set(dir ${CMAKE_SOURCE_DIR}/testing/interop)
  vela_call_stage_program(made latency_stage ${dir}/latency_stage.cc vela_testing_codecs)
  if(NOT made)
    return()
  endif()
  # Two engines and two pages at 640x360 30 fps for 20 s, both calls at
  # once; 0.5 of a core busy (measured: CPU time of the case and its
  # children over its wall time). Both cases run alone: beside the whole
  # suite (30-44 runnable threads on 15 cores) the receivers on both sides
  # read 49-59 of 75-77 frames in a window and Chromium's microphone put
  # 800-940 blocks off their place, in two runs in a row: the case then
  # measured the machine's queue, not the calls.
  add_test(NAME interop.latency_bench
    COMMAND ${dir}/run_interop.sh --script ${dir}/latency_driver.mjs
            --stage=$<TARGET_FILE:latency_stage> --bench-seconds=20)
  set_tests_properties(interop.latency_bench PROPERTIES
    LABELS "interop;bench" TIMEOUT 240 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
  vela_test_cores(1 interop.latency_bench)
  # Mouth to ear judged too: both microphones go through their capture
  # processing over the same noise floor, their pushes and pulls on real-time
  # threads, and the server decodes both uplinks alike, each packet as it
  # arrives. Each side's figure holds through a call at a level of that
  # call's own (the receiver's 10 ms pulls against the 20 ms packets'
  # arrivals, its jitter buffer's level), so the case makes eight calls on
  # each side one after another, 2.5 s windows, and judges their samples
  # pooled (85 s; one 20 s call takes 29 s): within the limit in 33 of 33
  # runs (engine less Chromium -18.6 to -4.5 ms a run, SD 3.6; the 95th
  # percentiles -18.2 to -4.4, SD 3.5), against 31 of 32 with four calls of
  # 5 s (-17.0 to +1.2, SD 4.3; 9 of 10 in the same day as the 33, -10.6
  # to +3.5, SD 4.1) and 9 of 11 with one call. Per call the engine reads
  # 60.3 ms (50.5-69.5, 256 calls); Chromium 71.8 where its jitter buffer
  # sits over 26 ms (213 calls) but 63.0 below, near the engine's level
  # (43 calls; engine less Chromium -3.9 ms, SD 6.1). A call in which an
  # engine's push or pull thread woke over 20 ms late (the machine's stall,
  # which the receiver's jitter buffer keeps as jitter for the call) is made
  # again on both sides, at most three a run.
  add_test(NAME interop.latency_bench_mouth_to_ear
    COMMAND ${dir}/run_interop.sh --script ${dir}/latency_driver.mjs
            --stage=$<TARGET_FILE:latency_stage> --bench-seconds=20 --calls=8 --judge-mouth-to-ear)
  set_tests_properties(interop.latency_bench_mouth_to_ear PROPERTIES
    LABELS "interop;bench" TIMEOUT 240 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
  vela_test_cores(1 interop.latency_bench_mouth_to_ear)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_latency_bench)

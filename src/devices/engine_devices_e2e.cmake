# The engine's audio devices end to end: engines made by RtcEngine::Create over
# the platform audio device on a private PulseAudio server (testing/pulse_rig),
# driven through the public API; and the device benchmarks on the same rig.
#
# Both programs link every module of the shared library, as the library does
# (the makers the modules install at load time are then there). That list is
# complete only once src/ has been read, so the link is deferred to the end of
# the top-level directory.
vela_test(devices_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_devices_engine_test.cc
  LIBS vela_pulse_rig vela_webrtc
  LABELS devices
  TIMEOUT 300)

add_executable(devices_bench ${CMAKE_CURRENT_LIST_DIR}/engine_devices_bench.cc)
target_compile_options(devices_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(devices_bench PRIVATE vela_pulse_rig vela_webrtc benchmark::benchmark)
add_test(NAME devices_bench COMMAND devices_bench --benchmark_min_time=0.01)
set_tests_properties(devices_bench PROPERTIES LABELS bench TIMEOUT 180
  ENVIRONMENT "VELA_AUDIO_DEVICE=test")

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [[
  vela_link_whole_archives(devices_engine_test ${VELA_SO_MODULES})
  vela_link_whole_archives(devices_bench ${VELA_SO_MODULES})
]])

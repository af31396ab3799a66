# Local streams. The capture pieces go into the factory library (whose video
# sources start and steer VideoCapturerBase): the capturer base, the
# capturer interfaces and the capture layers' makers, the level sink, the
# label generator and the stream constraints.
target_sources(vela_sdk_factory PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/video_capturer_base.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_capturers.cc
  ${CMAKE_CURRENT_LIST_DIR}/audio_level_sink.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_labels.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_media_constraints.cc)
target_link_libraries(vela_sdk_factory PUBLIC OpenSSL::Crypto)

vela_test(sdk_local_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_capturer_base_test.cc
  LIBS vela_sdk_factory vela_media_base
  LABELS sdk
  TIMEOUT 60)

# LocalStreamImpl's construction forms and capture control, and the stream
# factory of the ten creation forms.
target_sources(vela_sdk_streams PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/local_stream_construction.cc
  ${CMAKE_CURRENT_LIST_DIR}/local_stream_capture.cc
  ${CMAKE_CURRENT_LIST_DIR}/stream_factory.cc)
target_link_libraries(vela_sdk_streams PUBLIC vela_sdk_factory)

# Unit tests with the capture layers' stand-ins.
target_sources(sdk_streams_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/local_stream_test.cc)
target_link_libraries(sdk_streams_test PRIVATE vela_streams_capture_testing)

# End to end: plain calls on 127.0.0.1 between two dependency factories,
# and the content-hint measurement behind a rate-capped relay (run alone
# with `ctest -L streams_local_e2e`).
include(${CMAKE_SOURCE_DIR}/testing/udp_relay/udp_relay.cmake)
vela_test(sdk_streams_local_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_stream_call_test.cc
  LIBS vela_sdk_streams vela_streams_capture_testing vela_udp_relay vela_media_base
  LABELS streams_local_e2e
  TIMEOUT 300)

# OnFrame at 1080p into the frame queue against a bare libyuv copy (fails
# below 0.8 of it).
add_executable(sdk_streams_bench ${CMAKE_CURRENT_LIST_DIR}/local_stream_bench.cc)
target_compile_options(sdk_streams_bench PRIVATE ${VELA_WARNINGS})
vela_test_code(sdk_streams_bench)
target_link_libraries(sdk_streams_bench PRIVATE vela_sdk_streams vela_streams_capture_testing vela_media_base
  benchmark::benchmark)
add_test(NAME sdk_streams_bench COMMAND sdk_streams_bench --benchmark_min_time=0.5)
# A ratio to a same-run reference: alone, so the suite's other tests do not
# load one side more than the other.
set_tests_properties(sdk_streams_bench PROPERTIES LABELS bench TIMEOUT 120 RUN_SERIAL TRUE
  ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")

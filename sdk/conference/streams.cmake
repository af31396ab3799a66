# Publications, subscriptions, stream controls and stream events of the
# conference client (part of vela_sdk_conference), their tests and the
# stream-event benchmark.
target_sources(vela_sdk_conference PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/invoke_timer_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_publish.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_stream_controls.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_stream_events.cc)

vela_test(sdk_conference_streams_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_publish_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_stream_controls_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_stream_events_test.cc
  LIBS vela_sdk_conference
  LABELS conference
  TIMEOUT 120)

add_executable(sdk_conference_streams_bench ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_stream_events_bench.cc)
target_compile_options(sdk_conference_streams_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_conference_streams_bench PRIVATE vela_sdk_conference benchmark::benchmark)
add_test(NAME sdk_conference_streams_bench COMMAND sdk_conference_streams_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_conference_streams_bench PROPERTIES LABELS bench TIMEOUT 120)

# Conference client: synchronisation and queries, messages, server events and
# statistics items, groups, remote control, the participants tracker and the
# uplink congestion detector (sources of vela_sdk_conference).
target_sources(vela_sdk_conference PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/congestion_detector.cc
  ${CMAKE_CURRENT_LIST_DIR}/participant_tracker.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_sync.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_messages.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_server_events.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_groups.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_impl_remote_control.cc)

vela_test(sdk_conference_sync_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/congestion_detector_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/participant_tracker_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_sync_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_messages_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_server_events_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_groups_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_remote_control_test.cc
  LIBS vela_sdk_conference
  LABELS conference
  TIMEOUT 120)

add_executable(sdk_conference_sync_bench ${CMAKE_CURRENT_LIST_DIR}/conference_client_sync_bench.cc)
target_compile_options(sdk_conference_sync_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_conference_sync_bench PRIVATE vela_sdk_conference benchmark::benchmark)
add_test(NAME sdk_conference_sync_bench COMMAND sdk_conference_sync_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_conference_sync_bench PROPERTIES LABELS bench TIMEOUT 120)

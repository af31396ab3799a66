# Conference statistics: statistics channels, the conference event log,
# statistics reports, the metric report, the quality monitor and the audio
# volume items, over the media engine's statistics registry interface.
add_library(vela_sdk_conference_statistics STATIC
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_channels.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_event.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_event_log.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_measurement.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_quality.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_report.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_util.cc)
target_include_directories(vela_sdk_conference_statistics PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_statistics
  PUBLIC vela_sdk_threading vela_sdk_logging vela_sdk_constants vela_mvx_config vela_media_base
         vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_sdk_conference_statistics)

vela_test(sdk_conference_statistics_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_event_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_lifecycle_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_channels_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_event_log_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_report_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_quality_test.cc
  LIBS vela_sdk_conference_statistics
  LABELS sdk
  TIMEOUT 60)

add_executable(sdk_conference_statistics_bench
  ${CMAKE_CURRENT_LIST_DIR}/conference_statistics_bench.cc)
target_compile_options(sdk_conference_statistics_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_conference_statistics_bench PRIVATE
  vela_sdk_conference_statistics benchmark::benchmark)
add_test(NAME sdk_conference_statistics_bench
  COMMAND sdk_conference_statistics_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_conference_statistics_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_statistics)
endif()

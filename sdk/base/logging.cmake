# SDK logging sinks, the frame callback sink and the SDK utilities.
add_library(vela_sdk_logging STATIC
  log_sinks.cc
  video_frame.cc
  frame_callback_sink.cc
  sdk_utils.cc)
target_include_directories(vela_sdk_logging PUBLIC ${CMAKE_SOURCE_DIR})
# vela_webrtc brings the archive's bundled libyuv headers (tg_owt::libyuv).
target_link_libraries(vela_sdk_logging PUBLIC vela_media_base vela_mvx_config vela_sdk_constants vela_webrtc)
vela_module(vela_sdk_logging)

vela_test(sdk_logging_test
  SOURCES
    log_sinks_test.cc
    engine_log_test.cc
    frame_callback_sink_test.cc
    sdk_utils_test.cc
    hardware_info_test.cc
  LIBS vela_sdk_logging
  LABELS sdk
  TIMEOUT 60)

add_executable(sdk_logging_bench log_sinks_bench.cc)
target_compile_options(sdk_logging_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_logging_bench PRIVATE vela_sdk_logging benchmark::benchmark)
add_test(NAME sdk_logging_bench COMMAND sdk_logging_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_logging_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_logging)
endif()

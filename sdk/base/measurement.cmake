# Network measurement of the conference SDK: channels, events and one-second
# samples, quality evaluation and poor-network alarms.
add_library(vela_sdk_measurement STATIC
  network_measurement.cc
  network_measurement_quality.cc)
target_include_directories(vela_sdk_measurement PUBLIC ${CMAKE_SOURCE_DIR})
# Headers only of the media base and the configuration module, as in the
# other SDK modules (the shared library takes those as whole archives).
target_link_libraries(vela_sdk_measurement PUBLIC vela_sdk_threading vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_sdk_measurement)

vela_test(sdk_measurement_test
  SOURCES
    network_measurement_test.cc
    network_measurement_quality_test.cc
  LIBS vela_sdk_measurement vela_sdk_threading vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 60)

add_executable(sdk_measurement_bench network_measurement_bench.cc)
target_compile_options(sdk_measurement_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_measurement_bench PRIVATE
  vela_sdk_measurement vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME sdk_measurement_bench COMMAND sdk_measurement_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_measurement_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_measurement)
endif()

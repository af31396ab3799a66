# The device monitor's platform-independent base: stored system description,
# network type and platform states, relayed to the engine on its task thread.
add_library(vela_engine_device_monitor STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_device_monitor.cc)
target_include_directories(vela_engine_device_monitor PUBLIC ${CMAKE_SOURCE_DIR})
# ThreadWrapper comes with the API library (src/dispatcher).
target_link_libraries(vela_engine_device_monitor PUBLIC vela_api vela_sdk_threading vela_mvx_config
  vela_media_base)
vela_module(vela_engine_device_monitor)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_device_monitor)
endif()

vela_test(device_monitor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_device_monitor_test.cc
  LIBS vela_engine_device_monitor vela_api vela_sdk_threading vela_mvx_config vela_media_base
  LABELS devices
  TIMEOUT 60)

# Relay latency of the base and the Linux monitor's collection.
add_executable(device_monitor_bench ${CMAKE_CURRENT_LIST_DIR}/engine_device_monitor_bench.cc)
target_compile_options(device_monitor_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(device_monitor_bench PRIVATE vela_linux vela_engine_device_monitor vela_api
  vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME device_monitor_bench COMMAND device_monitor_bench --benchmark_min_time=0.01)
set_tests_properties(device_monitor_bench PROPERTIES LABELS bench TIMEOUT 60)

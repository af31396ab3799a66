# Threading runtime of the conference SDK: thread delegate, thread proxy,
# routine thread and processing time costs, the SDK thread, routine queues and
# the SDK exception value.
add_library(vela_sdk_threading STATIC
  thread_delegate.cc
  time_cost.cc
  thread_proxy.cc
  routine_thread.cc
  sdk_thread.cc
  routine_queue.cc
  exception.cc)
target_include_directories(vela_sdk_threading PUBLIC ${CMAKE_SOURCE_DIR})
# Like the other SDK modules, only headers of the media base and of the
# configuration module are used here: the shared library takes those modules
# as whole archives of their own, and the tests link them.
target_link_libraries(vela_sdk_threading PUBLIC vela_media_base vela_webrtc PRIVATE PkgConfig::JSONCPP)
vela_module(vela_sdk_threading)

vela_test(sdk_threading_test
  SOURCES
    thread_delegate_test.cc
    thread_proxy_test.cc
    routine_thread_test.cc
    sdk_thread_test.cc
    routine_queue_test.cc
    exception_test.cc
    time_cost_test.cc
  LIBS vela_sdk_threading vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 60)

add_executable(sdk_threading_bench thread_proxy_bench.cc)
target_compile_options(sdk_threading_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_threading_bench PRIVATE
  vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME sdk_threading_bench COMMAND sdk_threading_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_threading_bench PROPERTIES LABELS bench TIMEOUT 120)

# Routine thread against a raw rtc::Thread in the same run; Clear of 10,000.
add_executable(sdk_routine_thread_bench routine_thread_bench.cc)
target_compile_options(sdk_routine_thread_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_routine_thread_bench PRIVATE
  vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME sdk_routine_thread_bench COMMAND sdk_routine_thread_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_routine_thread_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_threading)
endif()

# Callback dispatch: the event dispatcher with its posting operations, the
# engine's worker-thread wrapper and the C event-handler adapters.
target_sources(vela_api PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_internal_type_define.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/event_dispatcher.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/event_dispatcher_engine.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/event_dispatcher_messaging.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/c_event_handler.cc)
# zuv::base::ThreadProxy drives the dispatcher thread.
target_link_libraries(vela_api PUBLIC vela_sdk_threading)

vela_test(dispatcher_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_internal_type_define_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/event_dispatcher_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/c_event_handler_test.cc
    # A C application's callback tables, built with the C compiler.
    ${CMAKE_CURRENT_SOURCE_DIR}/c_event_handler_test_tables.c
  LIBS vela_api vela_sdk_threading vela_mvx_config vela_media_base
  LABELS dispatcher
  TIMEOUT 60)
set_target_properties(dispatcher_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)

add_executable(dispatcher_bench ${CMAKE_CURRENT_SOURCE_DIR}/event_dispatcher_bench.cc)
target_compile_options(dispatcher_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(dispatcher_bench PRIVATE
  vela_api vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME dispatcher_bench COMMAND dispatcher_bench --benchmark_min_time=0.01)
set_tests_properties(dispatcher_bench PROPERTIES LABELS bench TIMEOUT 60)

# The remote user registry and its "sub-task-thread".
add_library(vela_engine_remote_manager STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_remote_manager.cc)
target_include_directories(vela_engine_remote_manager PUBLIC ${CMAKE_SOURCE_DIR})
# vela_api: the engine's thread release; vela_sdk_threading: ThreadProxy.
target_link_libraries(vela_engine_remote_manager PUBLIC vela_api vela_sdk_threading vela_media_base vela_webrtc)
vela_module(vela_engine_remote_manager)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_remote_manager)
endif()

vela_test(remote_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_remote_manager_test.cc
  LIBS vela_engine_remote_manager vela_sdk_threading vela_media_base
  LABELS publish
  TIMEOUT 120)

add_executable(remote_manager_bench ${CMAKE_CURRENT_LIST_DIR}/engine_remote_manager_bench.cc)
target_compile_options(remote_manager_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(remote_manager_bench PRIVATE vela_engine_remote_manager vela_sdk_threading vela_media_base
  benchmark::benchmark)
add_test(NAME remote_manager_bench COMMAND remote_manager_bench --benchmark_min_time=0.01)
set_tests_properties(remote_manager_bench PROPERTIES LABELS bench TIMEOUT 120)

# Channel session and settings: built-in default settings and feature
# switches, settings merge, publish/simulcast builder, network state
# tracking and the stream and participant observer adapters. The engine's
# session methods (engine_impl_session_*.cc) build with the engine itself.
add_library(vela_session STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_default_settings.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_settings_merge.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/publish_config_builder.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/network_state_tracker.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_observer_adapters.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_session_support.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/session_scheduling.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_session_conference_client.cc)
target_include_directories(vela_session PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_session PUBLIC vela_api vela_scheduling vela_sdk_conference vela_sdk_factory vela_sdk_threading vela_mvx_config vela_media_base
  PkgConfig::JSONCPP)
vela_module(vela_session)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_session)
endif()

vela_test(session_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_default_settings_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_settings_merge_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/publish_config_builder_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/network_state_tracker_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_observer_adapters_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_session_support_test.cc
  LIBS vela_session
  LABELS session
  TIMEOUT 60)

add_executable(session_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine_observer_adapters_bench.cc)
target_compile_options(session_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(session_bench PRIVATE vela_session benchmark::benchmark)
add_test(NAME session_bench COMMAND session_bench --benchmark_min_time=0.01)
set_tests_properties(session_bench PROPERTIES LABELS bench TIMEOUT 60)

# The engine's session methods (engine_impl_session*.cc) build with the
# engine itself (engine_impl.cmake), which links this library.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl.cmake)
  vela_test(engine_session_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_session_test.cc
    LIBS vela_engine vela_session vela_sdk_threading vela_media_base
    LABELS session
    TIMEOUT 120)
endif()

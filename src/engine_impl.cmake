# The engine core: RtcEngineImpl with its construction, release, outcome and
# event handlers, the remote-user registry and the engine factory that
# RtcEngine::Create uses.
add_library(vela_engine STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_audio.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_config.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_devices.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_forward.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_groups.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_media_extension.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_outcomes.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_participants.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_probe.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_remote_manager.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_server.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_settings.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_status_sync.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_streams.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_utils.cc)
# The session's sources (join, leave, rejoin, user queries, services).
file(GLOB VELA_ENGINE_SESSION_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_session*.cc)
list(FILTER VELA_ENGINE_SESSION_SOURCES EXCLUDE REGEX "_test\\.cc$|_bench\\.cc$")
target_sources(vela_engine PRIVATE ${VELA_ENGINE_SESSION_SOURCES})
target_include_directories(vela_engine PUBLIC ${CMAKE_SOURCE_DIR})
# The SDK modules come first: they take the media base and the configuration
# from their users.
target_link_libraries(vela_engine PUBLIC
  vela_api vela_session vela_sdk_conference vela_sdk_factory vela_scheduling vela_sdk_threading vela_mvx_config
  vela_media_base PkgConfig::JSONCPP)
vela_module(vela_engine)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine)
endif()

vela_test(engine_impl_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_lifecycle_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_config_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_events_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_remote_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_probe_test.cc
  LIBS vela_engine vela_sdk_threading vela_media_base
  LABELS engine
  TIMEOUT 120)

add_executable(engine_impl_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine_impl_bench.cc)
target_compile_options(engine_impl_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(engine_impl_bench PRIVATE vela_engine vela_sdk_threading vela_media_base benchmark::benchmark)
add_test(NAME engine_impl_bench COMMAND engine_impl_bench --benchmark_min_time=0.01)
set_tests_properties(engine_impl_bench PROPERTIES LABELS bench TIMEOUT 120)

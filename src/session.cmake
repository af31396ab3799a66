# Channel session and settings: built-in default settings and feature
# switches, settings merge, publish/simulcast builder, network state
# tracking, stream observer adapters and the engine's session methods.
add_library(vela_session STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_default_settings.cc)
target_include_directories(vela_session PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_session PUBLIC vela_api vela_media_base PkgConfig::JSONCPP)
vela_module(vela_session)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_session)
endif()

vela_test(session_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_default_settings_test.cc
  LIBS vela_session
  LABELS session
  TIMEOUT 60)

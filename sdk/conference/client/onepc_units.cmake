# Standalone units of the one-connection conference client: the downlink
# weak-network filter, the stream-record reader and the stream-update rules.
# vela_sdk_conference links them (the client delegates to them); they use the
# message-tree readers and source-word tables of vela_sdk_conference, a cycle
# of static libraries CMake repeats on the link line.
add_library(vela_sdk_conference_onepc_units STATIC
  ${CMAKE_CURRENT_LIST_DIR}/downlink_weak_check.cc
  ${CMAKE_CURRENT_LIST_DIR}/onepc_stream_info.cc
  ${CMAKE_CURRENT_LIST_DIR}/onepc_stream_update.cc)
target_include_directories(vela_sdk_conference_onepc_units PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_onepc_units
  PUBLIC vela_sdk_conference vela_sio_message vela_media_base vela_webrtc)
vela_module(vela_sdk_conference_onepc_units)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_onepc_units)
endif()
target_link_libraries(vela_sdk_conference PUBLIC vela_sdk_conference_onepc_units)

vela_test(sdk_conference_onepc_units_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/downlink_weak_check_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/onepc_stream_info_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/onepc_stream_update_test.cc
  LIBS vela_sdk_conference_onepc_units vela_sio_client
  LABELS sdk_conference
  TIMEOUT 120)
# Three table-heavy test sources in one unity batch pass 30 s on a loaded
# machine; each alone stays well below.
set_target_properties(sdk_conference_onepc_units_test PROPERTIES UNITY_BUILD OFF)

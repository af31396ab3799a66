# The second signalling channel over the real signalling client, and the
# conference client's channel maker; both installed as the defaults.
if(NOT TARGET vela_sdk_conference_channels OR NOT TARGET vela_sdk_signal_client)
  return()
endif()
add_library(vela_sdk_conference_signal_adapter STATIC
  ${CMAKE_CURRENT_LIST_DIR}/signal_client_adapter.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_signaling_channel_maker.cc)
target_include_directories(vela_sdk_conference_signal_adapter PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_signal_adapter
  PUBLIC vela_sdk_conference_channels vela_sdk_signal_client vela_sdk_conference vela_mvx_config vela_media_base
         vela_webrtc vela_link_client)
vela_module(vela_sdk_conference_signal_adapter)

# End to end: the second channel over the real client, the transport pool and
# the loopback conference fixture (TLS).
vela_test(sdk_conference_signal_adapter_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/signal_client_adapter_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_signaling_channel_maker_test.cc
    ${CMAKE_SOURCE_DIR}/testing/signal_fixture/conference_client_fixture_test.cc
  LIBS vela_sdk_conference_signal_adapter
  LABELS conference signal
  TIMEOUT 120)
target_include_directories(sdk_conference_signal_adapter_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(sdk_conference_signal_adapter_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture")

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_signal_adapter)
endif()

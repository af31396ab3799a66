# Signalling transports: the transport interface and wire helpers, uri
# parsing, the socket.io and link-client transports, their factories, the
# transport pool, and the network binder and monitor.
set(VELA_SIGNAL_TRANSPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(vela_sdk_signal_transport STATIC
  ${VELA_SIGNAL_TRANSPORT_DIR}/signal_transport.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/signal_uri.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/network_binder.cc)
target_include_directories(vela_sdk_signal_transport PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_signal_transport
  PUBLIC vela_sdk_signal_convert vela_sdk_threading vela_sio_client vela_sio_message vela_webrtc
  PUBLIC PkgConfig::JSONCPP)
vela_module(vela_sdk_signal_transport)

vela_test(sdk_signal_transport_test
  SOURCES
    ${VELA_SIGNAL_TRANSPORT_DIR}/signal_transport_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/signal_uri_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/network_binder_test.cc
  LIBS vela_sdk_signal_transport vela_sdk_signal_convert vela_sdk_threading vela_mvx_config vela_media_base
  LABELS signal
  TIMEOUT 60)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_signal_transport)
endif()

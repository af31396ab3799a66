# Conference signalling over the real link client and the loopback link
# server (included where both exist).
include(${CMAKE_SOURCE_DIR}/testing/https_server/https_server.cmake)
include(${CMAKE_SOURCE_DIR}/testing/link_server/link_server.cmake)
if(NOT TARGET vela_sdk_conference_signal_adapter)
  return()
endif()
vela_test(sdk_signal_link_test
  SOURCES ${CMAKE_SOURCE_DIR}/sdk/signal/signal_link_test.cc
  LIBS vela_sdk_signal_client vela_sdk_conference_signal_adapter vela_link_client vela_link_test_server vela_https_test_server
  LABELS signal link
  TIMEOUT 120)
if(TARGET vela_quic_tls)
  # Test binaries do not sit beside libVelaRTC.so, where the TLS shim is looked for.
  target_compile_definitions(sdk_signal_link_test PRIVATE VELA_QUIC_TLS_SHIM_PATH="$<TARGET_FILE:vela_quic_tls>")
endif()

# Loopback link-protocol test server over WebSocket (ws, wss) and, where our
# QUIC engine is built, over QUIC.
include(${CMAKE_SOURCE_DIR}/testing/quic_embedder/quic_embedder.cmake)
include(${CMAKE_SOURCE_DIR}/testing/ws_server/ws_server.cmake)
if(NOT TARGET vela_link_test_server)
  add_library(vela_link_test_server STATIC
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_test_server.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_core.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_ws.cc)
  target_include_directories(vela_link_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_link_test_server PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_link_test_server PRIVATE vela_ws_server_endpoint PUBLIC vela_link_frame)
  vela_test_code(vela_link_test_server)
  if(VELA_QUIC_ENGINE_READY)
    target_sources(vela_link_test_server PRIVATE ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_quic.cc)
    target_compile_definitions(vela_link_test_server PUBLIC VELA_LINK_SERVER_QUIC)
    target_link_libraries(vela_link_test_server PUBLIC vela_quic_embedder vela_mvx_common)
  endif()
endif()

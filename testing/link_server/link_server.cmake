# Loopback link-protocol test server over WebSocket (ws, wss) and, where our
# QUIC engine is built, over QUIC.
include(${CMAKE_SOURCE_DIR}/testing/quic_embedder/quic_embedder.cmake)
if(NOT TARGET vela_link_test_server)
  # websocketpp 0.8.2's headers do not compile as C++20.
  add_library(vela_link_test_server_ws OBJECT ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_ws.cc)
  set_target_properties(vela_link_test_server_ws PROPERTIES CXX_STANDARD 17)
  target_include_directories(vela_link_test_server_ws PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_link_test_server_ws PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_link_test_server_ws PRIVATE websocketpp vela_link_frame)

  add_library(vela_link_test_server STATIC
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_test_server.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_core.cc
    $<TARGET_OBJECTS:vela_link_test_server_ws>)
  target_include_directories(vela_link_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_link_test_server PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_link_test_server PRIVATE websocketpp PUBLIC vela_link_frame)
  if(VELA_QUIC_ENGINE_READY)
    target_sources(vela_link_test_server PRIVATE ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_quic.cc)
    target_compile_definitions(vela_link_test_server PUBLIC VELA_LINK_SERVER_QUIC)
    target_link_libraries(vela_link_test_server PUBLIC vela_quic_embedder vela_mvx_common)
  endif()
endif()

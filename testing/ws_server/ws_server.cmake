# Loopback WebSocket test servers (ws and wss) over websocketpp.
if(NOT TARGET vela_ws_server_endpoint)
  # The server endpoint every websocketpp test server uses, one configuration
  # per source. websocketpp 0.8.2's headers do not compile as C++20.
  add_library(vela_ws_server_endpoint STATIC
    ${CMAKE_SOURCE_DIR}/testing/ws_server/ws_server_plain.cc
    ${CMAKE_SOURCE_DIR}/testing/ws_server/ws_server_tls.cc)
  set_target_properties(vela_ws_server_endpoint PROPERTIES CXX_STANDARD 17)
  target_include_directories(vela_ws_server_endpoint PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_ws_server_endpoint PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_ws_server_endpoint PRIVATE websocketpp PUBLIC Boost::headers)
  vela_test_code(vela_ws_server_endpoint)
endif()
if(NOT TARGET vela_ws_test_server)
  add_library(vela_ws_test_server STATIC ${CMAKE_SOURCE_DIR}/testing/ws_server/ws_test_server.cc)
  target_include_directories(vela_ws_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_ws_test_server PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_ws_test_server PRIVATE vela_ws_server_endpoint)
  vela_test_code(vela_ws_test_server)
endif()

# Loopback WebSocket test server (ws and wss) over websocketpp.
if(NOT TARGET vela_ws_test_server)
  add_library(vela_ws_test_server STATIC ${CMAKE_SOURCE_DIR}/testing/ws_server/ws_test_server.cc)
  # websocketpp 0.8.2's headers do not compile as C++20.
  set_target_properties(vela_ws_test_server PROPERTIES CXX_STANDARD 17)
  target_include_directories(vela_ws_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_ws_test_server PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_ws_test_server PRIVATE websocketpp)
endif()

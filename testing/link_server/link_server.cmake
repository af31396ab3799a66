# Loopback link-protocol test server over websocketpp (ws and wss).
if(NOT TARGET vela_link_test_server)
  add_library(vela_link_test_server STATIC ${CMAKE_SOURCE_DIR}/testing/link_server/link_test_server.cc)
  # websocketpp 0.8.2's headers do not compile as C++20.
  set_target_properties(vela_link_test_server PROPERTIES CXX_STANDARD 17)
  target_include_directories(vela_link_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_link_test_server PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_link_test_server PRIVATE websocketpp PUBLIC vela_link_frame)
endif()

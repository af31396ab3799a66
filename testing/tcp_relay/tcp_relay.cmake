# Loopback TCP relay for tests: delay and black-hole injection.
if(NOT TARGET vela_tcp_relay)
  add_library(vela_tcp_relay STATIC ${CMAKE_SOURCE_DIR}/testing/tcp_relay/tcp_relay.cc)
  target_include_directories(vela_tcp_relay PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_tcp_relay PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_tcp_relay PUBLIC Threads::Threads)
endif()

# Loopback UDP relay for tests (loss, delay, jitter, reordering, duplication, black
# holes) and the netem-in-a-namespace runner.
if(NOT TARGET vela_udp_relay)
  add_library(vela_udp_relay STATIC
    ${CMAKE_SOURCE_DIR}/testing/udp_relay/udp_relay.cc
    ${CMAKE_SOURCE_DIR}/testing/udp_relay/netem_namespace.cc)
  target_include_directories(vela_udp_relay PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_udp_relay PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_udp_relay PUBLIC Threads::Threads)
endif()

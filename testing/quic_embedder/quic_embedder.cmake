# Test embedding of the QUIC engine: UDP socket on a kev loop, the engine's
# wake-up as a one-shot kev timer.
if(NOT TARGET vela_quic_embedder)
  add_library(vela_quic_embedder STATIC ${CMAKE_SOURCE_DIR}/testing/quic_embedder/udp_endpoint.cc)
  target_include_directories(vela_quic_embedder PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_quic_embedder PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_quic_embedder PUBLIC vela_kev)
endif()

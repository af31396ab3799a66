# Loopback QUIC test server: our engine in server role, echoing every stream.
include(${CMAKE_SOURCE_DIR}/testing/quic_embedder/quic_embedder.cmake)
if(NOT TARGET vela_quic_test_server AND VELA_QUIC_ENGINE_READY)
  add_library(vela_quic_test_server STATIC ${CMAKE_SOURCE_DIR}/testing/quic_server/quic_test_server.cc)
  target_include_directories(vela_quic_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_quic_test_server PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_quic_test_server PUBLIC vela_quic_embedder vela_mvx_common vela_kev)
endif()

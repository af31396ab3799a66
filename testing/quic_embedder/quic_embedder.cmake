# Test embedding of the QUIC engine: UDP socket on a kev loop, the engine's
# wake-up as a one-shot kev timer, and the engine in server or client role.
include(${CMAKE_SOURCE_DIR}/testing/test_pki/test_pki.cmake)
if(NOT TARGET vela_quic_embedder)
  add_library(vela_quic_embedder STATIC ${CMAKE_SOURCE_DIR}/testing/quic_embedder/udp_endpoint.cc)
  target_include_directories(vela_quic_embedder PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_quic_embedder PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_quic_embedder PUBLIC vela_kev)
  if(TARGET vela_quic AND EXISTS ${CMAKE_SOURCE_DIR}/quic/zqc_engine.cc)
    target_sources(vela_quic_embedder PRIVATE
      ${CMAKE_SOURCE_DIR}/testing/quic_embedder/quic_embedder.cc)
    target_link_libraries(vela_quic_embedder PUBLIC vela_quic vela_mvx_common)
    # Test binaries do not sit beside libVelaRTC.so, where the TLS shim is looked for.
    target_compile_definitions(vela_quic_embedder PRIVATE
      VELA_QUIC_TLS_SHIM_PATH="$<TARGET_FILE:vela_quic_tls>")
    set(VELA_QUIC_ENGINE_READY ON)
  endif()
endif()

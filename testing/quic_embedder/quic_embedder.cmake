# Test embedding of the QUIC engine: the engine in server or client role on
# the connection layer's UDP endpoint and engine timer.
include(${CMAKE_SOURCE_DIR}/testing/test_pki/test_pki.cmake)
if(TARGET vela_quic)
  set(VELA_QUIC_ENGINE_READY ON)
endif()
if(NOT TARGET vela_quic_embedder)
  if(VELA_QUIC_ENGINE_READY)
    add_library(vela_quic_embedder STATIC ${CMAKE_SOURCE_DIR}/testing/quic_embedder/quic_embedder.cc)
    target_include_directories(vela_quic_embedder PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(vela_quic_embedder PRIVATE ${VELA_WARNINGS})
    target_link_libraries(vela_quic_embedder PUBLIC vela_quic vela_mvx_common vela_kev)
    # Test binaries do not sit beside libVelaRTC.so, where the TLS shim is looked for.
    target_compile_definitions(vela_quic_embedder PRIVATE
      VELA_QUIC_TLS_SHIM_PATH="$<TARGET_FILE:vela_quic_tls>")
  else()
    add_library(vela_quic_embedder INTERFACE)
    target_link_libraries(vela_quic_embedder INTERFACE vela_mvx_common vela_kev)
  endif()
endif()

# The independent QUIC peer (ngtcp2 + GnuTLS) and its C++ driver for tests.
include(${CMAKE_SOURCE_DIR}/testing/test_pki/test_pki.cmake)
if(NOT TARGET vela_quic_peer)
  add_executable(vela_quic_peer ${CMAKE_SOURCE_DIR}/testing/quic_peer/quic_peer_main.cc)
  target_compile_options(vela_quic_peer PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_quic_peer PRIVATE PkgConfig::NGTCP2)
  target_include_directories(vela_quic_peer PRIVATE ${CMAKE_SOURCE_DIR})

  add_library(vela_quic_peer_driver STATIC ${CMAKE_SOURCE_DIR}/testing/quic_peer/quic_peer.cc)
  target_include_directories(vela_quic_peer_driver PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(vela_quic_peer_driver PRIVATE
    VELA_QUIC_PEER_BIN="$<TARGET_FILE:vela_quic_peer>")
  target_compile_options(vela_quic_peer_driver PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_quic_peer_driver PUBLIC PkgConfig::JSONCPP vela_test_pki)
  add_dependencies(vela_quic_peer_driver vela_quic_peer)
endif()

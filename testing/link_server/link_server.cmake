# Loopback link-protocol test server over WebSocket (ws, wss) and, where our
# QUIC engine is built, over QUIC.
include(${CMAKE_SOURCE_DIR}/testing/quic_embedder/quic_embedder.cmake)
include(${CMAKE_SOURCE_DIR}/testing/ws_server/ws_server.cmake)
include(${CMAKE_SOURCE_DIR}/testing/test_pki/test_pki.cmake)
if(NOT TARGET vela_link_test_server)
  add_library(vela_link_test_server STATIC
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_test_server.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_core.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/ds_service.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/ds_actors.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_ws.cc)
  target_include_directories(vela_link_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_link_test_server PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_link_test_server PRIVATE vela_ws_server_endpoint PkgConfig::JSONCPP
    vela_proto_signal PUBLIC vela_link_frame vela_proto_ds)
  # Like the loopback media server it keeps -Og: a join over the link pays
  # for its frames, its data-sync service and (below) the bridge's
  # conversions on every request, where socket.io's join pays only node.
  vela_test_rig_code(vela_link_test_server)
  if(VELA_QUIC_ENGINE_READY)
    target_sources(vela_link_test_server PRIVATE ${CMAKE_SOURCE_DIR}/testing/link_server/link_server_quic.cc)
    target_compile_definitions(vela_link_test_server PUBLIC VELA_LINK_SERVER_QUIC)
    target_link_libraries(vela_link_test_server PUBLIC vela_quic_embedder vela_mvx_common)
  endif()

  # The data-sync service over raw link frames on every transport.
  vela_test(ds_service_test
    SOURCES ${CMAKE_SOURCE_DIR}/testing/link_server/ds_service_test.cc
    LIBS vela_link_test_server vela_proto_ds vela_proto_signal vela_mvx_common vela_test_pki
    LABELS link
    TIMEOUT 180)
  if(TARGET vela_quic_shim_test_env)
    target_link_libraries(ds_service_test PRIVATE vela_quic_shim_test_env)
  endif()

  # The service's own members: the subtitle service and AI agents.
  vela_test(ds_actors_test
    SOURCES ${CMAKE_SOURCE_DIR}/testing/link_server/ds_actors_test.cc
    LIBS vela_link_test_server vela_proto_ds vela_mvx_common vela_test_pki PkgConfig::JSONCPP
    LABELS link
    TIMEOUT 120)

  # The conference mode: a bridge to the conference fixture (node) through its
  # front door, with the project's signalling conversion (on socket.io trees).
  add_library(vela_link_conference_bridge STATIC ${CMAKE_SOURCE_DIR}/testing/link_server/conference_bridge.cc
    ${CMAKE_SOURCE_DIR}/testing/link_server/conference_bridge_media.cc)
  target_include_directories(vela_link_conference_bridge PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(vela_link_conference_bridge PRIVATE ${VELA_WARNINGS})
  target_link_libraries(vela_link_conference_bridge PUBLIC vela_link_test_server vela_sio_client
    vela_sdk_signal_convert vela_proto_signal)
  vela_test_rig_code(vela_link_conference_bridge)

  vela_test(conference_bridge_test
    SOURCES ${CMAKE_SOURCE_DIR}/testing/link_server/conference_bridge_test.cc
    LIBS vela_link_conference_bridge vela_link_test_server vela_proto_signal vela_mvx_common vela_test_pki
      vela_sdk_signal_convert
    LABELS link
    TIMEOUT 180)
  set_target_properties(conference_bridge_test PROPERTIES VELA_TEST_PLAIN_PCH ON)  # no engine header
  target_include_directories(conference_bridge_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
  target_link_libraries(conference_bridge_test PRIVATE vela_conference_fixture)
  target_compile_definitions(conference_bridge_test PRIVATE
    VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
    VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture")
  if(TARGET vela_quic_shim_test_env)
    target_link_libraries(conference_bridge_test PRIVATE vela_quic_shim_test_env)
  endif()

  # 1 KiB unicast through the service against the raw relay of the same run.
  vela_bench(ds_service_bench
    SOURCES ${CMAKE_SOURCE_DIR}/testing/link_server/ds_service_bench.cc
    LIBS vela_link_test_server vela_proto_ds vela_mvx_common vela_test_pki
    ARGS --benchmark_min_time=0.05)
  vela_test_code(ds_service_bench)
endif()

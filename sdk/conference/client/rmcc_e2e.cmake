# Remote control between conference clients over the loopback conference
# fixture and its media server: the remote-control call, sessions over the
# clients' remote channels, recording engines; in one process, and with the
# second client in a child process (the same program in peer mode, its own
# main). The makers' libraries go in whole, as in the shared library.
# (testing/ and peer_connection/ are configured later; the targets resolve
# at generation.)
#
# The support (the clients, the fixtures, the peer connection) is compiled
# once into a library, so that each test source stays light; in four
# sources, each within the compile budget.
add_library(vela_rmcc_e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/conference_client_rmcc_e2e_support.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_rmcc_e2e_member.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_rmcc_e2e_join.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_client_rmcc_e2e_stage.cc)
target_compile_options(vela_rmcc_e2e_support PRIVATE ${VELA_WARNINGS})
vela_test_code(vela_rmcc_e2e_support)
set_target_properties(vela_rmcc_e2e_support PROPERTIES UNITY_BUILD OFF)
target_link_libraries(vela_rmcc_e2e_support PUBLIC vela_media_server_core vela_sdk_pc_channel vela_sdk_rmcc
  vela_ds_fake vela_turn_rig GTest::gtest)
target_include_directories(vela_rmcc_e2e_support SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(vela_rmcc_e2e_support PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture"
  VELA_MEDIA_SERVER_BIN="$<TARGET_FILE:media_server>")

vela_test(sdk_conference_rmcc_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conference_client_rmcc_e2e_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_rmcc_two_process_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_client_rmcc_e2e_peer.cc
  LIBS vela_rmcc_e2e_support vela_peer_process
  LABELS conference_pc
  TIMEOUT 300)
# One translation unit per source, each within the compile budget.
set_target_properties(sdk_conference_rmcc_e2e_test PROPERTIES UNITY_BUILD OFF)
vela_link_whole_archives(sdk_conference_rmcc_e2e_test
  vela_sdk_conference_signal_adapter vela_sdk_conference_pc_makers)
add_dependencies(sdk_conference_rmcc_e2e_test media_server)

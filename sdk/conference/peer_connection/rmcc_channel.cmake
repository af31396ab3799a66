# The remote-control call channel: a data-channel-only peer connection
# between two participants whose descriptions and candidate messages the
# conference client relays. It includes the client's interface headers only
# (no link to the client library).
add_library(vela_sdk_conference_rmcc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/conference_rmcc_peer_connection_channel.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_rmcc_peer_connection_channel_sdp.cc)
target_include_directories(vela_sdk_conference_rmcc PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_rmcc PUBLIC vela_sdk_pc_channel vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_sdk_conference_rmcc)

# Two channels relaying their texts as the client does, in-process, with
# coturn from testing/turn (test code only).
add_library(vela_sdk_conference_rmcc_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/conference_rmcc_test_util.cc)
vela_test_code(vela_sdk_conference_rmcc_test_support)
target_include_directories(vela_sdk_conference_rmcc_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_rmcc_test_support PUBLIC
  vela_sdk_conference_rmcc vela_sdk_pc_channel_test_support vela_turn_rig vela_webrtc GTest::gtest)

vela_test(sdk_conference_rmcc_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conference_rmcc_call_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_rmcc_input_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_rmcc_lifetime_test.cc
  LIBS vela_sdk_conference_rmcc_test_support
  LABELS conference_pc
  TIMEOUT 600)

add_executable(sdk_conference_rmcc_bench ${CMAKE_CURRENT_LIST_DIR}/conference_rmcc_bench.cc)
target_compile_options(sdk_conference_rmcc_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_conference_rmcc_bench PRIVATE vela_sdk_conference_rmcc_test_support benchmark::benchmark)
add_test(NAME sdk_conference_rmcc_bench COMMAND sdk_conference_rmcc_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_conference_rmcc_bench PROPERTIES LABELS bench TIMEOUT 600
  ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_rmcc)
endif()


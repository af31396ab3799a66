# The per-stream conference channel: one peer connection per publication or
# subscription of the multi-connection client, negotiated with the media
# server through the client's signalling channel. Header-only use of the
# client's interfaces: the library does not link the client.
set(vela_conference_pc_sources
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_publish.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_subscribe.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_negotiation.cc)
foreach(part ice control stats)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_${part}.cc)
    list(APPEND vela_conference_pc_sources ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_${part}.cc)
  endif()
endforeach()
add_library(vela_sdk_conference_pc STATIC ${vela_conference_pc_sources})
target_include_directories(vela_sdk_conference_pc PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_pc PUBLIC
  vela_sdk_pc_channel vela_sdk_streams vela_sdk_conference_statistics vela_sdk_conference_protector vela_sdk_sdp_utils
  vela_sdk_threading vela_sio_message vela_mvx_config vela_media_base vela_webrtc PkgConfig::JSONCPP
  vela_media_stats)
vela_module(vela_sdk_conference_pc)

# Unit tests against a recording signalling channel, real peer connections.
set(vela_conference_pc_tests
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_publish_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_subscribe_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_negotiation_test.cc)
foreach(part ice control stats)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_${part}_test.cc)
    list(APPEND vela_conference_pc_tests ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_${part}_test.cc)
  endif()
endforeach()
set(vela_conference_pc_present "")
foreach(f ${vela_conference_pc_tests})
  if(EXISTS ${f})
    list(APPEND vela_conference_pc_present ${f})
  endif()
endforeach()
if(vela_conference_pc_present)
  vela_test(sdk_conference_pc_test
    SOURCES ${vela_conference_pc_present}
    LIBS vela_sdk_conference_pc vela_sdk_pc_channel_test_support
    LABELS conference_pc
    TIMEOUT 300)
  # Each test file is its own translation unit (their fixtures' helpers
  # would meet in a unity file).
  set_target_properties(sdk_conference_pc_test PROPERTIES UNITY_BUILD OFF)
endif()

# Binaries of the conference fixture and its media server know their paths.
include(${CMAKE_SOURCE_DIR}/cmake/VelaEngineE2eTest.cmake)

# Through the loopback media server, with the real socket.io signalling
# channel (which links the conference client): publication and subscription
# ("server"), and 50 publish/subscribe/unpublish cycles with threads and
# descriptors back to their baseline ("cycles").
# (testing/ is configured later; the targets resolve at generation.)
foreach(part server cycles)
  set(source ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_${part}_test.cc)
  if(EXISTS ${source})
    vela_test(sdk_conference_pc_${part}_test
      SOURCES ${source}
      LIBS vela_sdk_conference_pc vela_sdk_conference_channels vela_media_server_core vela_sdk_pc_channel_test_support
      LABELS conference_pc
      TIMEOUT 600)
    vela_uses_loopback_media_server(sdk_conference_pc_${part}_test)
  endif()
endforeach()

# Publish and subscribe latencies against the test bed's bare channel, and
# 20 + 20 channels at once. ctest runs a short pass (--samples, --channels,
# --window_ms); the full figures: sdk_conference_pc_bench without them (20
# samples, 20 + 20 channels, CPU over 2 s).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_bench.cc)
  add_executable(sdk_conference_pc_bench
    ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_bench.cc
    ${CMAKE_SOURCE_DIR}/testing/media_server/media_test_client.cc
    ${CMAKE_SOURCE_DIR}/testing/media_server/conference_test_channel.cc)
  target_compile_options(sdk_conference_pc_bench PRIVATE ${VELA_WARNINGS})
  vela_test_code(sdk_conference_pc_bench)
  target_link_libraries(sdk_conference_pc_bench PRIVATE vela_sdk_conference_pc vela_sdk_conference_channels
    vela_media_server_core vela_media_server_onepc_harness vela_sdk_pc_channel_test_support GTest::gtest benchmark::benchmark)
  vela_uses_loopback_media_server(sdk_conference_pc_bench)
  add_test(NAME sdk_conference_pc_bench
    COMMAND sdk_conference_pc_bench --benchmark_min_time=0.01 --samples=2 --channels=3 --window_ms=500)
  set_tests_properties(sdk_conference_pc_bench PROPERTIES LABELS bench TIMEOUT 300
    ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")
endif()

# A user message through a signalling-path remote channel against a bare
# message on the remote-control call's data channel (interleaved, 300 rounds
# each way); exits 1 when its p50 is more than 2 ms above the bare p50.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/rmcc_channel_bench.cc)
  add_executable(sdk_rmcc_user_message_bench ${CMAKE_CURRENT_LIST_DIR}/rmcc_channel_bench.cc)
  target_compile_options(sdk_rmcc_user_message_bench PRIVATE ${VELA_WARNINGS})
  vela_test_code(sdk_rmcc_user_message_bench)
  target_link_libraries(sdk_rmcc_user_message_bench PRIVATE vela_sdk_conference_rmcc_test_support
    vela_sdk_rmcc_channels vela_sdk_threading benchmark::benchmark)
  add_test(NAME sdk_rmcc_user_message_bench COMMAND sdk_rmcc_user_message_bench)
  set_tests_properties(sdk_rmcc_user_message_bench PROPERTIES LABELS bench TIMEOUT 300 RUN_SERIAL TRUE
    ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")
endif()

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_pc)
endif()

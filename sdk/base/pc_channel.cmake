# The peer connection channel base: configuration, threads and lifetime,
# descriptions, candidates, tracks and the data channel, frame taps, sender
# settings.
add_library(vela_sdk_pc_channel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/functional_sdp_observers.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_observers.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_sdp.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_taps.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_media.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_senders.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_transceivers.cc)
target_include_directories(vela_sdk_pc_channel PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_pc_channel PUBLIC
  vela_sdk_factory vela_sdk_delay vela_sdk_sdp_utils vela_sdk_threading
  vela_media_pc vela_media_base vela_mvx_config vela_owt_hooks vela_webrtc)
vela_module(vela_sdk_pc_channel)

# Two channels calling each other in-process, for the tests and the benchmark
# (test code only).
add_library(vela_sdk_pc_channel_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_test_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_tracks_test_util.cc)
vela_test_code(vela_sdk_pc_channel_test_support)
target_include_directories(vela_sdk_pc_channel_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_pc_channel_test_support PUBLIC vela_sdk_pc_channel vela_webrtc)

vela_test(sdk_pc_channel_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_sdp_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_senders_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_taps_test.cc
  LIBS vela_sdk_pc_channel_test_support
  LABELS sdk
  TIMEOUT 300)

# The description observers made of closures.
vela_test(sdk_sdp_observers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/functional_sdp_observers_test.cc
  LIBS vela_sdk_pc_channel
  LABELS sdk
  TIMEOUT 60)

# Calls between two channels: DTLS, frames and key frames, volume, audio
# role, bitrate caps, TURN relay preference (coturn from testing/turn),
# create/connect/destroy cycles; the batched tracks of Plan B channels.
vela_test(sdk_pc_channel_call_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_call_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_tracks_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_selective_audio_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_turn_test.cc
  LIBS vela_sdk_pc_channel_test_support vela_turn_rig
  LABELS sdk
  TIMEOUT 600)

add_executable(sdk_pc_channel_bench ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_bench.cc)
target_compile_options(sdk_pc_channel_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_pc_channel_bench PRIVATE vela_sdk_pc_channel_test_support benchmark::benchmark)
add_test(NAME sdk_pc_channel_bench COMMAND sdk_pc_channel_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_pc_channel_bench PROPERTIES LABELS bench TIMEOUT 300
  ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")

# Plan B track batches of 10, 50 and 100 streams, sent and received.
add_executable(sdk_pc_channel_tracks_bench ${CMAKE_CURRENT_LIST_DIR}/peer_connection_channel_tracks_bench.cc)
target_compile_options(sdk_pc_channel_tracks_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_pc_channel_tracks_bench PRIVATE vela_sdk_pc_channel_test_support benchmark::benchmark)
add_test(NAME sdk_pc_channel_tracks_bench COMMAND sdk_pc_channel_tracks_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_pc_channel_tracks_bench PROPERTIES LABELS bench TIMEOUT 300
  ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_pc_channel)
endif()

# End-to-end delay statistics with their frame taps and the RTCP sender-report
# hook of the media engine (media_engine/patches), and the RTP receiver and
# sender observers that raise the streams' first-packet events.
add_library(vela_sdk_delay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/end_to_end_delay_stats.cc
  ${CMAKE_CURRENT_LIST_DIR}/end_to_end_delay_hooks.cc
  ${CMAKE_CURRENT_LIST_DIR}/rtp_receiver_observer.cc
  ${CMAKE_CURRENT_LIST_DIR}/rtp_sender_observer.cc)
target_include_directories(vela_sdk_delay PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_delay PUBLIC vela_sdk_threading vela_sio_message vela_webrtc)
vela_module(vela_sdk_delay)

vela_test(sdk_delay_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/end_to_end_delay_stats_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/end_to_end_delay_hooks_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rtp_observers_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/end_to_end_delay_call_test.cc
  LIBS vela_sdk_delay vela_sdk_threading vela_media_pc vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 120)

# Counts allocations with a replaced operator new: a binary of its own.
add_executable(sdk_delay_bench ${CMAKE_CURRENT_LIST_DIR}/end_to_end_delay_bench.cc)
target_compile_options(sdk_delay_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_delay_bench PRIVATE
  vela_sdk_delay vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME sdk_delay_bench COMMAND sdk_delay_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_delay_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_delay)
endif()

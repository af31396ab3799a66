# SDP edits, JSON to socket.io message trees, the system information record
# and base64 test, the software video encoder factory and the process DTLS
# certificate.
add_library(vela_sdk_sdp_utils STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sdp_utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/sio_json_helper.cc
  ${CMAKE_CURRENT_LIST_DIR}/sys_info.cc
  ${CMAKE_CURRENT_LIST_DIR}/video_software_encoder_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/certificate_generator_helper.cc)
target_include_directories(vela_sdk_sdp_utils PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_sdp_utils
  PUBLIC vela_sio_message vela_mvx_config vela_media_base vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_sdk_sdp_utils)

# Offers of this engine for the tests and the benchmark (test code only).
add_library(vela_sdk_sdp_utils_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/sdp_utils_test_util.cc)
vela_test_code(vela_sdk_sdp_utils_test_support)
target_include_directories(vela_sdk_sdp_utils_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_sdp_utils_test_support PUBLIC vela_sdk_sdp_utils vela_media_pc vela_webrtc)

vela_test(sdk_sdp_utils_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sdp_utils_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sdp_utils_engine_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sdp_log_mask_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sio_json_helper_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sys_info_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/video_software_encoder_factory_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/certificate_generator_helper_test.cc
  LIBS vela_sdk_sdp_utils_test_support
  LABELS sdk
  TIMEOUT 120)

# The rewritten offers against headless Chromium in a private network namespace
# (skipped where none can be made or the browser tooling is missing).
vela_test(sdk_sdp_utils_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdp_utils_chromium_test.cc
  LIBS vela_sdk_sdp_utils_test_support
  LABELS interop
  TIMEOUT 180)
target_compile_definitions(sdk_sdp_utils_interop_test PRIVATE
  VELA_SDP_CHROMIUM_RUNNER="${CMAKE_CURRENT_LIST_DIR}/sdp_utils_chromium.sh")

add_executable(sdk_sdp_utils_bench ${CMAKE_CURRENT_LIST_DIR}/sdp_utils_bench.cc)
target_compile_options(sdk_sdp_utils_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_sdp_utils_bench PRIVATE vela_sdk_sdp_utils_test_support benchmark::benchmark)
add_test(NAME sdk_sdp_utils_bench COMMAND sdk_sdp_utils_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_sdp_utils_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_sdp_utils)
endif()

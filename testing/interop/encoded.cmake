# Browser interop of the encoded path: encoded_peer sends the application's
# H.264 (the release's OpenH264 as the application encoder) through the
# encoder proxy to headless Chromium, driven by encoded_driver.mjs inside
# run_interop.sh's private namespace; 77 (skipped) without the namespace or
# the browser tooling.
if(NOT TARGET vela_sdk_encoded_video_test_support)
  return()
endif()

add_executable(encoded_peer ${CMAKE_CURRENT_LIST_DIR}/encoded_peer.cc)
target_compile_options(encoded_peer PRIVATE ${VELA_WARNINGS})
vela_test_code(encoded_peer)
target_link_libraries(encoded_peer PRIVATE vela_sdk_encoded_video_test_support vela_sdk_factory PkgConfig::JSONCPP)

add_test(NAME interop.encoded_h264
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_interop.sh --script ${CMAKE_CURRENT_LIST_DIR}/encoded_driver.mjs
          --peer=$<TARGET_FILE:encoded_peer>)
set_tests_properties(interop.encoded_h264 PROPERTIES
  LABELS interop TIMEOUT 120 SKIP_RETURN_CODE 77 ENVIRONMENT "${VELA_TEST_ENVIRONMENT}")
vela_test_cores(0.5 interop.encoded_h264)

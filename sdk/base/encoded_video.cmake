# The encoded path: the relay of encoded images to the application (linked
# into the peer connection channel, which installs it), the customized frames
# capturer with its encoded-frame buffers, the encoded video encoder factory
# and its encoder proxy, the camera utilities, the server feature set and the
# codec name tables.
add_library(vela_sdk_encoded_relay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/encoded_image_relay.cc)
target_include_directories(vela_sdk_encoded_relay PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_encoded_relay PUBLIC vela_webrtc)
vela_module(vela_sdk_encoded_relay)
# The channel installs relays on its video senders.
target_link_libraries(vela_sdk_pc_channel PUBLIC vela_sdk_encoded_relay)

set(_encoded_video_sources
  ${CMAKE_CURRENT_LIST_DIR}/customized_frames_capturer.cc
  ${CMAKE_CURRENT_LIST_DIR}/customized_video_encoder_proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/encoded_video_encoder_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_utils.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_feature_set.cc)
foreach(s ${_encoded_video_sources})
  if(NOT EXISTS ${s})
    list(REMOVE_ITEM _encoded_video_sources ${s})
  endif()
endforeach()
add_library(vela_sdk_encoded_video STATIC ${_encoded_video_sources})
target_include_directories(vela_sdk_encoded_video PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_encoded_video PUBLIC vela_sdk_encoded_relay vela_sdk_factory vela_media_base
  vela_mvx_config vela_webrtc)
vela_module(vela_sdk_encoded_video)

set(_encoded_video_tests
  ${CMAKE_CURRENT_LIST_DIR}/encoded_image_relay_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/customized_frames_capturer_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/customized_video_encoder_proxy_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/encoded_video_encoder_factory_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_utils_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_feature_set_test.cc)
foreach(t ${_encoded_video_tests})
  if(NOT EXISTS ${t})
    list(REMOVE_ITEM _encoded_video_tests ${t})
  endif()
endforeach()
if(_encoded_video_tests)
  vela_test(sdk_encoded_video_test
    SOURCES ${_encoded_video_tests}
    LIBS vela_sdk_encoded_video vela_sdk_factory vela_media_pc vela_media_base
    LABELS sdk
    TIMEOUT 120)
  # Each test file keeps its own small helpers.
  set_target_properties(sdk_encoded_video_test PROPERTIES UNITY_BUILD OFF)
  # DeviceUtils over the release's device information and the fake cameras.
  include(${CMAKE_SOURCE_DIR}/testing/fake_v4l2/fake_v4l2.cmake)
  vela_fake_v4l2_test(sdk_encoded_video_test)
endif()

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_encoded_relay)
  vela_clash_check(vela_sdk_encoded_video)
endif()

# End to end: the application's encoders (OpenH264, libavcodec's H.265),
# channel calls on 127.0.0.1, a far end decoding what RTP reassembled.
if(NOT TARGET PkgConfig::VELA_LIBAVCODEC)
  pkg_check_modules(VELA_LIBAVCODEC IMPORTED_TARGET libavcodec libavutil)
endif()
add_library(vela_sdk_encoded_video_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/encoded_video_test_util.cc)
vela_test_code(vela_sdk_encoded_video_test_support)
target_include_directories(vela_sdk_encoded_video_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_encoded_video_test_support PUBLIC vela_testing_codecs vela_sdk_encoded_video vela_media_pc vela_webrtc
  PkgConfig::VELA_LIBAVCODEC)

vela_test(sdk_encoded_video_call_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoded_video_call_test.cc
  LIBS vela_sdk_encoded_video_test_support vela_sdk_pc_channel_test_support vela_sdk_factory
  LABELS sdk
  TIMEOUT 180)

add_executable(sdk_encoded_video_bench ${CMAKE_CURRENT_LIST_DIR}/encoded_video_bench.cc)
target_compile_options(sdk_encoded_video_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_encoded_video_bench PRIVATE vela_sdk_encoded_video benchmark::benchmark)
add_test(NAME sdk_encoded_video_bench COMMAND sdk_encoded_video_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_encoded_video_bench PROPERTIES LABELS bench TIMEOUT 120)

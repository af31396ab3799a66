# Video codec factories of the conference SDK: the dummy codecs fed from
# pre-encoded files, the simulcast encoder adapter factory, the software and
# customized (application) decoder factories and the H.264 format list. The
# dependency factory builds them, so vela_sdk_factory links this library.
add_library(vela_sdk_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dummy_codec/dummy_stream_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/dummy_codec/dummy_frame_reader.cc
  ${CMAKE_CURRENT_LIST_DIR}/dummy_codec/dummy_video_stream.cc
  ${CMAKE_CURRENT_LIST_DIR}/dummy_codec/dummy_codecs.cc
  ${CMAKE_CURRENT_LIST_DIR}/encoder_factory/h264_formats.cc
  ${CMAKE_CURRENT_LIST_DIR}/encoder_factory/simulcast_encoder_adapter_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/decoder_factory/video_software_decoder_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/decoder_factory/customized_video_decoder_factory.cc)
target_include_directories(vela_sdk_codecs PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_codecs PUBLIC vela_sdk_sdp_utils vela_sdk_constants vela_mvx_config
  vela_media_base vela_webrtc)
vela_module(vela_sdk_codecs)
target_link_libraries(vela_sdk_factory PUBLIC vela_sdk_codecs)

if(NOT TARGET PkgConfig::VELA_LIBAVCODEC)
  pkg_check_modules(VELA_LIBAVCODEC IMPORTED_TARGET libavcodec libavutil)
endif()

# Test support: H.264 Annex B and IVF fixtures, an application decoder over
# libavcodec (an independent H.264 decoder).
add_library(vela_sdk_codecs_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dummy_codec/dummy_codec_test_util.cc)
vela_test_code(vela_sdk_codecs_test_support)
target_include_directories(vela_sdk_codecs_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_codecs_test_support PUBLIC vela_testing_codecs vela_sdk_codecs vela_media_pc vela_webrtc
  PkgConfig::VELA_LIBAVCODEC)

vela_test(sdk_codecs_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/dummy_codec/dummy_frame_reader_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/dummy_codec/dummy_codecs_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/encoder_factory/h264_formats_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/encoder_factory/simulcast_encoder_adapter_factory_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/decoder_factory/customized_video_decoder_factory_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/pc_dependency_factory_codecs_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/codecs_call_test.cc
  LIBS vela_sdk_codecs_test_support vela_sdk_factory vela_streams_capture_testing vela_udp_relay
  LABELS sdk
  TIMEOUT 180)

add_executable(sdk_codecs_bench ${CMAKE_CURRENT_LIST_DIR}/codecs_bench.cc)
target_compile_options(sdk_codecs_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_codecs_bench PRIVATE vela_sdk_codecs_test_support benchmark::benchmark)
add_test(NAME sdk_codecs_bench COMMAND sdk_codecs_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_codecs_bench PROPERTIES LABELS bench TIMEOUT 180)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_codecs)
endif()

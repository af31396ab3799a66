# Conference signalling channels: the socket.io channel, the signal-client
# channel, and the message text renderers they share (over the conference client's
# message-tree helpers).
if(NOT TARGET vela_sdk_conference)
  return()
endif()
add_library(vela_sdk_conference_channels STATIC
  ${CMAKE_CURRENT_LIST_DIR}/conference_signaling_message_text.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel_emit.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel_events.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel2.cc)
target_include_directories(vela_sdk_conference_channels PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vela_sdk_conference_channels PRIVATE VELA_SDK_VERSION="${PROJECT_VERSION}")
target_link_libraries(vela_sdk_conference_channels
  PUBLIC vela_sdk_conference vela_sdk_conference_statistics vela_sdk_threading vela_sio_client vela_sio_message vela_mvx_config
         vela_media_base vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_sdk_conference_channels)

vela_test(sdk_conference_channels_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conference_signaling_message_text_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel2_test.cc
  LIBS vela_sdk_conference_channels
  LABELS conference
  TIMEOUT 120)
target_include_directories(sdk_conference_channels_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(sdk_conference_channels_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server")

# Figures against the scripted server (not run by CTest).
add_executable(sdk_conference_channels_bench ${CMAKE_CURRENT_LIST_DIR}/conference_socket_signaling_channel_bench.cc)
target_compile_options(sdk_conference_channels_bench PRIVATE ${VELA_WARNINGS})
target_include_directories(sdk_conference_channels_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(sdk_conference_channels_bench PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server")
target_link_libraries(sdk_conference_channels_bench PRIVATE vela_sdk_conference_channels benchmark::benchmark)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_channels)
endif()

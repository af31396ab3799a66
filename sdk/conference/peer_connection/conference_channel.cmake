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
  vela_sdk_threading vela_sio_message vela_mvx_config vela_media_base vela_webrtc PkgConfig::JSONCPP)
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

# Publication and subscription through the loopback media server, with the
# real socket.io signalling channel (which links the conference client).
# (testing/ is configured later; the targets resolve at generation.)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_server_test.cc)
  vela_test(sdk_conference_pc_server_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/conference_peer_connection_channel_server_test.cc
    LIBS vela_sdk_conference_pc vela_sdk_conference_channels vela_media_server_core vela_sdk_pc_channel_test_support
    LABELS conference_pc
    TIMEOUT 600)
  add_dependencies(sdk_conference_pc_server_test media_server)
  target_include_directories(sdk_conference_pc_server_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
  target_compile_definitions(sdk_conference_pc_server_test PRIVATE
    VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
    VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture"
    VELA_MEDIA_SERVER_BIN="$<TARGET_FILE:media_server>")
endif()

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_pc)
endif()

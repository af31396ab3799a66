# The default media makers of the conference client (the per-stream channel,
# the one-connection channel, the remote-control channel, the remote stream),
# installed when the library loads.
add_library(vela_sdk_conference_pc_makers STATIC ${CMAKE_CURRENT_LIST_DIR}/conference_pc_channel_maker.cc)
target_include_directories(vela_sdk_conference_pc_makers PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_pc_makers PUBLIC
  vela_sdk_conference_pc vela_sdk_conference_pc2 vela_sdk_conference_rmcc vela_sdk_rmcc vela_sdk_streams vela_sdk_conference vela_sdk_pc_channel
  vela_mvx_config vela_media_base vela_webrtc)
vela_module(vela_sdk_conference_pc_makers)

vela_test(sdk_conference_pc_makers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conference_pc_channel_maker_test.cc
  LIBS vela_sdk_conference_pc_makers vela_sdk_conference_channels vela_sdk_pc_channel_test_support
  LABELS conference_pc
  TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_pc_makers)
endif()

# Media through the conference client: two clients of the default services
# over the loopback conference fixture and its media server (media, pause and
# play; the outcomes of publish and subscribe). The makers'
# libraries go in whole, so that they install themselves as in the shared
# library. (testing/ is configured later; the targets resolve at generation.)
vela_test(sdk_conference_client_media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conference_client_media_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/conference_client_outcomes_test.cc
  LIBS vela_media_server_core vela_sdk_pc_channel
  LABELS conference_pc
  TIMEOUT 300)
vela_link_whole_archives(sdk_conference_client_media_test
  vela_sdk_conference_signal_adapter vela_sdk_conference_pc_makers)
add_dependencies(sdk_conference_client_media_test media_server)
target_include_directories(sdk_conference_client_media_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(sdk_conference_client_media_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture"
  VELA_MEDIA_SERVER_BIN="$<TARGET_FILE:media_server>")

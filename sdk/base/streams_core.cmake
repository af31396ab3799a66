# The stream core: interfaces, StreamBase's fields, observers, events and
# track enabling, the remote and mixed streams, and LocalStreamImpl's file.
target_sources(vela_sdk_streams PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/local_stream_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/remote_mixed_stream_impl.cc)

# Remote streams end to end: two conference clients against the loopback
# conference fixture and its media server (started and stopped by the test).
# The makers' libraries go in whole so that they install themselves.
vela_test(sdk_streams_remote_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_remote_e2e_test.cc
  LIBS vela_media_server_core vela_sdk_pc_channel vela_sdk_streams vela_testing_streams_render
  LABELS sdk
  TIMEOUT 300)
vela_link_whole_archives(sdk_streams_remote_e2e_test
  vela_sdk_conference_signal_adapter vela_sdk_conference_pc_makers)
add_dependencies(sdk_streams_remote_e2e_test media_server)
target_include_directories(sdk_streams_remote_e2e_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(sdk_streams_remote_e2e_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture"
  VELA_MEDIA_SERVER_BIN="$<TARGET_FILE:media_server>")

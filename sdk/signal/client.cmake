# Signalling client: transactions, dialogs, ticket refresh, the client object,
# the signalling proxy listen server and the conference measurement.
set(VELA_SIGNAL_CLIENT_SOURCES
  signal_runtime.cc
  signal_uuid.cc
  signal_types.cc
  transaction_manager.cc
  client_transaction.cc
  signal_ack.cc
  signal_client_util.cc
  stream_dialog.cc
  refresh_ticket_dialog.cc
  conference_dialog.cc
  conference_dialog_migration.cc
  signal_client.cc
  signal_client_events.cc
  signal_client_requests.cc
  conference_measurement.cc
  transport_pool_port.cc)

# The signalling proxy: listen server and byte relay, a module of its own so
# its tests need nothing of the signalling client.
add_library(vela_sdk_signal_proxy STATIC proxy_channel.cc proxy_listen_server.cc)
target_include_directories(vela_sdk_signal_proxy PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_signal_proxy PUBLIC vela_sdk_threading vela_media_base vela_webrtc)
vela_module(vela_sdk_signal_proxy)

vela_test(sdk_signal_proxy_test
  SOURCES proxy_listen_server_test.cc proxy_channel_test.cc
  LIBS vela_sdk_signal_proxy vela_sdk_threading vela_mvx_config vela_media_base
  LABELS signal
  TIMEOUT 120)

add_executable(sdk_signal_proxy_bench proxy_channel_bench.cc)
target_compile_options(sdk_signal_proxy_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_signal_proxy_bench PRIVATE vela_sdk_signal_proxy vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME sdk_signal_proxy_bench COMMAND sdk_signal_proxy_bench)
set_tests_properties(sdk_signal_proxy_bench PROPERTIES LABELS bench TIMEOUT 180 RUN_SERIAL TRUE)

add_library(vela_sdk_signal_client STATIC ${VELA_SIGNAL_CLIENT_SOURCES})
target_include_directories(vela_sdk_signal_client PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_signal_client
  PUBLIC vela_sdk_signal_proxy vela_sdk_signal_transport vela_sdk_threading vela_sdk_constants vela_sio_message vela_mvx_config vela_media_base vela_webrtc
         vela_sdk_conference vela_sdk_sdp_utils
  PRIVATE PkgConfig::JSONCPP)
vela_module(vela_sdk_signal_client)

vela_test(sdk_signal_client_test
  SOURCES
    transaction_manager_test.cc
    stream_dialog_test.cc
    conference_dialog_test.cc
    signal_client_test.cc
    measurement_test.cc
    signal_runtime_test.cc
  LIBS vela_sdk_signal_client
  LABELS signal
  TIMEOUT 120)

# End to end over socket.io with the loopback conference fixture.
vela_test(sdk_signal_client_sio_test
  SOURCES signal_client_sio_test.cc ${CMAKE_SOURCE_DIR}/testing/signal_fixture/conference_fixture_test.cc
  LIBS vela_sdk_signal_client
  LABELS signal
  TIMEOUT 180)
target_link_libraries(sdk_signal_client_sio_test PRIVATE vela_https_test_server vela_tinyhttp)
target_compile_definitions(sdk_signal_client_sio_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture")

# A WSS join through the signalling proxy, with the loopback conference fixture.
vela_test(sdk_signal_proxy_sio_test
  SOURCES proxy_channel_sio_test.cc
  LIBS vela_sdk_signal_client
  LABELS signal
  TIMEOUT 120)
target_link_libraries(sdk_signal_proxy_sio_test PRIVATE vela_https_test_server vela_tinyhttp)
target_compile_definitions(sdk_signal_proxy_sio_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture")

add_executable(sdk_signal_client_bench signal_client_bench.cc)
target_compile_options(sdk_signal_client_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_signal_client_bench PRIVATE vela_sdk_signal_client benchmark::benchmark)
target_compile_definitions(sdk_signal_client_bench PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture")
add_test(NAME sdk_signal_client_bench COMMAND sdk_signal_client_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_signal_client_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_signal_client)
endif()

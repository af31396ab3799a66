# Signalling transports: the transport interface and wire helpers, uri
# parsing, the socket.io and link-client transports, their factories, the
# transport pool, and the network binder and monitor.
set(VELA_SIGNAL_TRANSPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(vela_sdk_signal_transport STATIC
  ${VELA_SIGNAL_TRANSPORT_DIR}/signal_transport.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/signal_uri.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/network_binder.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/socketio_transport.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/link_client_transport.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/transport_factory.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/transport_pool.cc
  ${VELA_SIGNAL_TRANSPORT_DIR}/transport_pool_send.cc)

# The in-process link-client double of the tests.
add_library(vela_sdk_signal_test_support STATIC ${VELA_SIGNAL_TRANSPORT_DIR}/fake_link_client.cc)
target_include_directories(vela_sdk_signal_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_signal_test_support PUBLIC vela_webrtc)
target_include_directories(vela_sdk_signal_transport PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_signal_transport
  PUBLIC vela_sdk_signal_convert vela_sdk_threading vela_sio_client vela_sio_message vela_webrtc
  PUBLIC PkgConfig::JSONCPP)
vela_module(vela_sdk_signal_transport)

vela_test(sdk_signal_transport_test
  SOURCES
    ${VELA_SIGNAL_TRANSPORT_DIR}/signal_transport_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/signal_uri_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/network_binder_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/link_client_transport_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/transport_factory_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/transport_pool_test.cc
  LIBS vela_sdk_signal_test_support vela_sdk_signal_transport vela_sdk_signal_convert vela_sdk_threading vela_mvx_config vela_media_base
  LABELS signal
  TIMEOUT 60)

# Transports against real peers: the socket.io server from npm.
vela_test(sdk_signal_sio_transport_test
  SOURCES
    ${VELA_SIGNAL_TRANSPORT_DIR}/socketio_transport_test.cc
    ${VELA_SIGNAL_TRANSPORT_DIR}/transport_pool_sio_test.cc
  LIBS vela_sdk_signal_transport vela_sdk_signal_convert vela_sdk_threading vela_mvx_config vela_media_base
  LABELS signal
  TIMEOUT 120)
target_include_directories(sdk_signal_sio_transport_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(sdk_signal_sio_transport_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server")

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_signal_transport)
endif()

# Figures against the real socket.io server (run briefly by CTest under "bench").
add_executable(sdk_signal_transport_bench ${VELA_SIGNAL_TRANSPORT_DIR}/transport_bench.cc)
target_compile_options(sdk_signal_transport_bench PRIVATE ${VELA_WARNINGS})
target_include_directories(sdk_signal_transport_bench SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(sdk_signal_transport_bench PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server")
target_link_libraries(sdk_signal_transport_bench PRIVATE
  vela_sdk_signal_transport vela_sdk_signal_convert vela_sdk_threading vela_mvx_config vela_media_base
  benchmark::benchmark)
add_test(NAME sdk_signal_transport_bench COMMAND sdk_signal_transport_bench --benchmark_min_time=0.05)
set_tests_properties(sdk_signal_transport_bench PROPERTIES LABELS bench TIMEOUT 120)

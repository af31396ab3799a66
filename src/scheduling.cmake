# Scheduling clients: the scheduling (GSLB) client, the HTTP-DNS client with
# its service discovery and stored cache, the local configuration store and
# the tiny HTTP client they post through.
include(${CMAKE_SOURCE_DIR}/log_producer/tinyhttp/tinyhttp.cmake)
include(${CMAKE_SOURCE_DIR}/testing/https_server/https_server.cmake)

add_library(vela_scheduling STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/linux/local_config_store.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/gslb_client_support.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/gslb_client_thread.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/gslb_client_messages.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/gslb_client_events.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/gslb_client.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/http_dns_client.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/http_dns_client_discovery.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/http_dns_client_store.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/reachability_probe.cc)
target_include_directories(vela_scheduling PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_scheduling PUBLIC vela_api vela_tinyhttp vela_sdk_threading vela_mvx_config vela_media_base PkgConfig::JSONCPP)
vela_module(vela_scheduling)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_scheduling)
endif()

vela_test(tinyhttp_test
  SOURCES ${CMAKE_SOURCE_DIR}/log_producer/tinyhttp/http_request_test.cc
  LIBS vela_tinyhttp vela_https_test_server
  LABELS scheduling
  TIMEOUT 60)

vela_test(scheduling_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/local_config_store_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/gslb_client_messages_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/gslb_client_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/http_dns_client_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/reachability_probe_test.cc
    ${CMAKE_SOURCE_DIR}/testing/https_server/scheduling_fixture_test.cc
  LIBS vela_scheduling vela_https_test_server
  LABELS scheduling
  TIMEOUT 120)

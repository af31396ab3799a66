# Consistency protector of the conference picture, the conference objects
# (publications, subscriptions, participants) with their shared vocabulary,
# and the data-sync adapters over the link client.
add_library(vela_sdk_conference_protector STATIC
  ${CMAKE_CURRENT_LIST_DIR}/observer_proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/consistency_protector.cc
  ${CMAKE_CURRENT_LIST_DIR}/participant.cc
  ${CMAKE_CURRENT_LIST_DIR}/publication.cc
  ${CMAKE_CURRENT_LIST_DIR}/subscription.cc
  ${CMAKE_CURRENT_LIST_DIR}/data_sync_adapter.cc)
target_include_directories(vela_sdk_conference_protector PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_conference_protector
  PUBLIC vela_sdk_threading vela_sio_message vela_mvx_config vela_media_base vela_webrtc
  PRIVATE PkgConfig::JSONCPP)
vela_module(vela_sdk_conference_protector)

vela_test(sdk_protector_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/consistency_protector_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/participant_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/publication_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/subscription_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/data_sync_adapter_test.cc
  LIBS vela_sdk_conference_protector
  LABELS sdk_conference
  TIMEOUT 120)

add_executable(sdk_protector_bench ${CMAKE_CURRENT_LIST_DIR}/consistency_protector_bench.cc)
target_compile_options(sdk_protector_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_protector_bench PRIVATE vela_sdk_conference_protector benchmark::benchmark)
add_test(NAME sdk_protector_bench COMMAND sdk_protector_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_protector_bench PROPERTIES LABELS bench TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_conference_protector)
endif()

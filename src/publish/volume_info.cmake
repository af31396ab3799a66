# The engine's volume indication: the table of smoothed user volumes and
# voice-activity states fed by the statistics items, the reporting thread,
# and the maker the engine installs.
add_library(vela_engine_volume_info STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_volume_info.cc
  ${CMAKE_SOURCE_DIR}/src/engine/engine_impl_volume_host.cc)
target_include_directories(vela_engine_volume_info PUBLIC ${CMAKE_SOURCE_DIR})
# The maker reads the engine's dispatcher from vela_engine, which installs
# it; the library does not link vela_engine back (the two would form a
# cycle). One object per file, so that a program that uses only the table
# does not pull in the engine.
target_link_libraries(vela_engine_volume_info PUBLIC vela_api vela_media_base vela_webrtc PkgConfig::JSONCPP
  PRIVATE vela_sdk_conference vela_session)
set_target_properties(vela_engine_volume_info PROPERTIES UNITY_BUILD OFF)
vela_module(vela_engine_volume_info)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_volume_info)
endif()

vela_test(volume_info_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_audio_volume_info_test.cc
  LIBS vela_engine_volume_info vela_api vela_media_base
  LABELS publish
  TIMEOUT 120)

add_executable(volume_info_bench ${CMAKE_CURRENT_LIST_DIR}/volume_info_bench.cc)
target_compile_options(volume_info_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(volume_info_bench PRIVATE vela_engine_volume_info vela_api vela_media_base benchmark::benchmark)
add_test(NAME volume_info_bench COMMAND volume_info_bench --benchmark_min_time=0.2)
set_tests_properties(volume_info_bench PROPERTIES LABELS bench TIMEOUT 120)

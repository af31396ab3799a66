# Public API boundary: value types, listener default bodies, error codes and
# their descriptions, the API call tracer and the printers of public records.
target_sources(vela_api PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_types.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_types_listeners.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_error_code.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_printers.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/log_tracer.cc)
# Headers of the media engine's logging only: its objects come into the
# shared library with vela_media_base.
target_link_libraries(vela_api PUBLIC vela_webrtc)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_api)
endif()

# Internal pieces (tracer, printers, translation tables), linked statically.
vela_test(api_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/log_tracer_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_printers_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_error_code_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_types_capacity_test.cc
  LIBS vela_api vela_media_base
  LABELS api
  TIMEOUT 60)

# The public API as an application sees it: include/vela headers only, and
# the shared library's exported symbols.
set(VELA_API_PUBLIC_TEST_LIB VelaRTC)
vela_test(api_public_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_types_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_error_code_public_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_types_listeners_test.cc
  LIBS ${VELA_API_PUBLIC_TEST_LIB}
  LABELS api so
  TIMEOUT 60)
target_include_directories(api_public_test PRIVATE ${CMAKE_SOURCE_DIR}/include)

# A C99 program on the C header.
add_executable(api_c_check ${CMAKE_CURRENT_SOURCE_DIR}/api_c_check.c)
set_target_properties(api_c_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(api_c_check PRIVATE -Wall -Wextra -pedantic-errors -Werror)
target_include_directories(api_c_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(api_c_check PRIVATE VelaRTC)
add_test(NAME api_c_check COMMAND api_c_check)
set_tests_properties(api_c_check PROPERTIES LABELS "api;so" TIMEOUT 30)

add_executable(api_bench ${CMAKE_CURRENT_SOURCE_DIR}/log_tracer_bench.cc)
target_compile_options(api_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(api_bench PRIVATE vela_api vela_media_base benchmark::benchmark)
add_test(NAME api_bench COMMAND api_bench --benchmark_min_time=0.01)
set_tests_properties(api_bench PROPERTIES LABELS bench TIMEOUT 60)

# Engine creation and destruction with the wrapper pool, the engine API
# wrapper and its sub-manager wrappers, the messaging session proxy and the
# flat C API.
target_sources(vela_api PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_audio_mixing.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_rtm.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_log_settings.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_audio_device_manager_wrapper.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_audio_device_manager_wrapper_rtm_session.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_video_device_manager_wrapper.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/subtitle_manager_wrapper.cc)
# The flat C API needs the C callback adapters.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/c_event_handler.h)
  target_sources(vela_api PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/c_api.cc)
endif()

# The wrapper and its sub-manager wrappers over test engines.
vela_test(wrapper_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_test.cc
  LIBS vela_api vela_media_base
  LABELS api wrapper
  TIMEOUT 60)

vela_test(wrapper_sub_manager_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_audio_device_manager_wrapper_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_audio_device_manager_wrapper_rtm_session_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_video_device_manager_wrapper_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/subtitle_manager_wrapper_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_sub_managers_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_private_audio_test.cc
  LIBS vela_api vela_media_base
  LABELS api wrapper
  TIMEOUT 60)

# The process-wide pool: a binary of its own.
vela_test(wrapper_pool_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_pool_test.cc
  LIBS vela_api vela_media_base
  LABELS api wrapper
  TIMEOUT 60)

# Per-call overhead of the wrapper on a pushed video frame.
add_executable(wrapper_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_bench.cc)
target_compile_options(wrapper_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(wrapper_bench PRIVATE vela_api vela_media_base benchmark::benchmark GTest::gmock)
add_test(NAME wrapper_bench COMMAND wrapper_bench --benchmark_min_time=0.01)
set_tests_properties(wrapper_bench PROPERTIES LABELS bench TIMEOUT 60)

# The static entry points through libVelaRTC.so's exported symbols.
vela_test(wrapper_public_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_public_test.cc
  LIBS VelaRTC
  LABELS api so
  TIMEOUT 60)
target_include_directories(wrapper_public_test PRIVATE ${CMAKE_SOURCE_DIR}/include)

# Callbacks against registration and destruction, with the real dispatcher.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/event_dispatcher.h)
  vela_test(wrapper_deadlock_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_wrapper_deadlock_test.cc
    LIBS vela_api vela_sdk_threading vela_mvx_config vela_media_base
    LABELS api wrapper
    TIMEOUT 60)
endif()

# The flat C API over test engines.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/c_event_handler.h)
  vela_test(c_api_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/c_api_test.cc
    LIBS vela_api vela_media_base
    LABELS api capi
    TIMEOUT 60)
endif()

# C99 programs of the flat C API, built with the C compiler: one through the
# shared library's exported symbols, one over a test engine.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/c_event_handler.h)
  add_executable(c_api_c99_check ${CMAKE_CURRENT_SOURCE_DIR}/c_api_c99_check.c)
  set_target_properties(c_api_c99_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(c_api_c99_check PRIVATE -Wall -Wextra -pedantic-errors -Werror)
  target_include_directories(c_api_c99_check PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(c_api_c99_check PRIVATE VelaRTC)
  add_test(NAME c_api_c99_check COMMAND c_api_c99_check)
  set_tests_properties(c_api_c99_check PROPERTIES LABELS "api;so" TIMEOUT 30)

  add_executable(c_api_c99_engine_check
    ${CMAKE_CURRENT_SOURCE_DIR}/c_api_c99_engine_check.c
    ${CMAKE_CURRENT_SOURCE_DIR}/c_api_c99_test_engine.cc)
  set_target_properties(c_api_c99_engine_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/c_api_c99_engine_check.c PROPERTIES
    COMPILE_OPTIONS "-Wall;-Wextra;-pedantic-errors;-Werror")
  target_include_directories(c_api_c99_engine_check PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_link_libraries(c_api_c99_engine_check PRIVATE vela_api vela_media_base GTest::gmock)
  add_test(NAME c_api_c99_engine_check COMMAND c_api_c99_engine_check)
  set_tests_properties(c_api_c99_engine_check PROPERTIES LABELS "api;capi" TIMEOUT 30)
endif()

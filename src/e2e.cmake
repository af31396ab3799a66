# A channel join end to end on loopback: the engine with every module of the
# shared library (whole archives, as in libVelaRTC.so, so that the makers the
# modules install at load time are there), the HTTPS scheduling fixture and
# the conference signalling fixture.
if(NOT TARGET vela_https_test_server)
  include(${CMAKE_SOURCE_DIR}/testing/https_server/https_server.cmake)
endif()
set(VELA_E2E_WHOLE_ARCHIVES "")
foreach(m ${VELA_SO_MODULES})
  list(APPEND VELA_E2E_WHOLE_ARCHIVES $<TARGET_FILE:${m}>)
endforeach()
vela_test(engine_join_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_join_e2e_test.cc
  LIBS ${VELA_SO_MODULES} vela_webrtc vela_https_test_server
  LABELS e2e
  TIMEOUT 300)
target_link_options(engine_join_e2e_test PRIVATE
  "LINKER:--whole-archive" ${VELA_E2E_WHOLE_ARCHIVES} "LINKER:--no-whole-archive")
target_include_directories(engine_join_e2e_test SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(engine_join_e2e_test PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture")

# The demo of the README's first command: two applications in two processes
# join one channel over the same loopback servers.
add_executable(vela-call-demo ${CMAKE_SOURCE_DIR}/demo/vela_call_demo.cc)
target_compile_options(vela-call-demo PRIVATE ${VELA_WARNINGS})
target_link_libraries(vela-call-demo PRIVATE ${VELA_SO_MODULES} vela_webrtc vela_https_test_server)
target_link_options(vela-call-demo PRIVATE
  "LINKER:--whole-archive" ${VELA_E2E_WHOLE_ARCHIVES} "LINKER:--no-whole-archive")
target_include_directories(vela-call-demo SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(vela-call-demo PRIVATE
  VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
  VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture")
set_target_properties(vela-call-demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/demo)

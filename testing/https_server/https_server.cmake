# Loopback HTTPS server for tests (Python standard library) and its C++ driver
# with a PKI made at test time.
include(${CMAKE_SOURCE_DIR}/testing/test_pki/test_pki.cmake)
if(NOT TARGET vela_https_test_server)
  # The system interpreter first: it starts fastest (no version-manager shim).
  find_program(VELA_TEST_PYTHON3 python3 PATHS /usr/bin /bin NO_DEFAULT_PATH)
  if(NOT VELA_TEST_PYTHON3)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(VELA_TEST_PYTHON3 ${Python3_EXECUTABLE})
  endif()
  add_library(vela_https_test_server STATIC
    ${CMAKE_SOURCE_DIR}/testing/https_server/test_server.cc
    ${CMAKE_SOURCE_DIR}/testing/https_server/scheduling_fixture.cc)
  target_include_directories(vela_https_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(vela_https_test_server PRIVATE
    VELA_PYTHON3="${VELA_TEST_PYTHON3}"
    VELA_HTTPS_TEST_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/testing/https_server/https_test_server.py")
  target_compile_options(vela_https_test_server PRIVATE ${VELA_WARNINGS})
  vela_test_code(vela_https_test_server)
  target_link_libraries(vela_https_test_server PUBLIC vela_test_pki OpenSSL::SSL OpenSSL::Crypto PkgConfig::JSONCPP)
endif()

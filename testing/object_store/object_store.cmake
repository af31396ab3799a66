# Loopback object store for tests (Python standard library, CRC-64 from
# liblzma) and its C++ starter, with a PKI made at test time.
include(${CMAKE_SOURCE_DIR}/testing/test_pki/test_pki.cmake)
if(NOT TARGET vela_object_store_fixture)
  # The system interpreter first: it starts fastest (no version-manager shim).
  find_program(VELA_TEST_PYTHON3 python3 PATHS /usr/bin /bin NO_DEFAULT_PATH)
  if(NOT VELA_TEST_PYTHON3)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(VELA_TEST_PYTHON3 ${Python3_EXECUTABLE})
  endif()
  add_library(vela_object_store_fixture STATIC ${CMAKE_SOURCE_DIR}/testing/object_store/object_store_fixture.cc)
  target_include_directories(vela_object_store_fixture PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(vela_object_store_fixture PRIVATE
    VELA_PYTHON3="${VELA_TEST_PYTHON3}"
    VELA_OBJECT_STORE_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/testing/object_store/object_store_server.py"
    VELA_OBJECT_STORE_VECTORS="${CMAKE_SOURCE_DIR}/testing/object_store/canonical_vectors.json")
  target_compile_options(vela_object_store_fixture PRIVATE ${VELA_WARNINGS})
  vela_test_code(vela_object_store_fixture)
  target_link_libraries(vela_object_store_fixture PUBLIC vela_test_pki PkgConfig::JSONCPP)
endif()

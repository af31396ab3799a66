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
  # The log service's LogGroup classes, generated into the build tree: Python
  # for the server (used when python3-protobuf is present), C++ for tests
  # that decode a recorded group themselves (vela_log_group_proto).
  set(VELA_LOG_GROUP_DIR ${CMAKE_BINARY_DIR}/testing/https_server/log_group)
  add_custom_command(
    OUTPUT ${VELA_LOG_GROUP_DIR}/log_group_pb2.py ${VELA_LOG_GROUP_DIR}/log_group.pb.cc
      ${VELA_LOG_GROUP_DIR}/log_group.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELA_LOG_GROUP_DIR}
    COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR}/testing/https_server
      --python_out=${VELA_LOG_GROUP_DIR} --cpp_out=${VELA_LOG_GROUP_DIR} log_group.proto
    DEPENDS ${CMAKE_SOURCE_DIR}/testing/https_server/log_group.proto protobuf::protoc
    COMMENT "Generating the test log service's LogGroup classes"
    VERBATIM)
  add_library(vela_log_group_proto STATIC ${VELA_LOG_GROUP_DIR}/log_group.pb.cc)
  target_include_directories(vela_log_group_proto PUBLIC ${VELA_LOG_GROUP_DIR})
  target_link_libraries(vela_log_group_proto PUBLIC protobuf::libprotobuf)
  add_library(vela_https_test_server STATIC
    ${CMAKE_SOURCE_DIR}/testing/https_server/test_server.cc
    ${CMAKE_SOURCE_DIR}/testing/https_server/scheduling_fixture.cc
    ${VELA_LOG_GROUP_DIR}/log_group_pb2.py)
  target_include_directories(vela_https_test_server PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(vela_https_test_server PRIVATE
    VELA_PYTHON3="${VELA_TEST_PYTHON3}"
    VELA_HTTPS_TEST_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/testing/https_server/https_test_server.py"
    VELA_LOG_GROUP_PY_DIR="${VELA_LOG_GROUP_DIR}")
  target_compile_options(vela_https_test_server PRIVATE ${VELA_WARNINGS})
  vela_test_code(vela_https_test_server)
  target_link_libraries(vela_https_test_server PUBLIC vela_test_pki OpenSSL::SSL OpenSSL::Crypto PkgConfig::JSONCPP)
endif()

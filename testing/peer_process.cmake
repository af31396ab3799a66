# A peer process driven over its pipes, one line each way (peer_process.h):
# the end-to-end tests that run their second client in a child process.
add_library(vela_peer_process STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_process.cc)
target_compile_options(vela_peer_process PRIVATE ${VELA_WARNINGS})
vela_test_code(vela_peer_process)
target_include_directories(vela_peer_process PUBLIC ${CMAKE_SOURCE_DIR})

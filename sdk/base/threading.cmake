# Threading runtime of the conference SDK: thread delegate, thread proxy,
# routine thread and task traces, the SDK thread, routine queues and the SDK
# exception value.
add_library(vela_sdk_threading STATIC
  thread_delegate.cc
  task_trace.cc
  thread_proxy.cc
  routine_thread.cc
  sdk_thread.cc
  routine_queue.cc
  exception.cc)
target_include_directories(vela_sdk_threading PUBLIC ${CMAKE_SOURCE_DIR})
# Like the other SDK modules, only headers of the media base and of the
# configuration module are used here: the shared library takes those modules
# as whole archives of their own, and the tests link them.
target_link_libraries(vela_sdk_threading PUBLIC vela_webrtc PRIVATE PkgConfig::JSONCPP)
vela_module(vela_sdk_threading)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_threading)
endif()

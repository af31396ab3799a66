# The exported video sink base RtcEngineVideoStreamSink, its adapter
# VideoSinkEx, the frame conversions and the frame observer adapter.
add_library(vela_engine_video_sink STATIC ${CMAKE_CURRENT_LIST_DIR}/video_sink_ex.cc)
target_include_directories(vela_engine_video_sink PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vela_engine_video_sink PRIVATE VELA_RTC_BUILDING)
target_link_libraries(vela_engine_video_sink PUBLIC vela_sdk_logging vela_sdk_video_processing)
vela_module(vela_engine_video_sink)

vela_test(engine_video_sink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_sink_test.cc
  LIBS vela_engine_video_sink
  LABELS engine
  TIMEOUT 60)

add_executable(engine_video_sink_bench ${CMAKE_CURRENT_LIST_DIR}/video_sink_bench.cc)
target_compile_options(engine_video_sink_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(engine_video_sink_bench PRIVATE vela_engine_video_sink)
add_test(NAME engine_video_sink_bench COMMAND engine_video_sink_bench)
set_tests_properties(engine_video_sink_bench PROPERTIES LABELS bench TIMEOUT 120 RUN_SERIAL TRUE)

# The same through the shared library, with the public headers only.
vela_test(engine_video_public_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_sink_public_test.cc
  LIBS VelaRTC
  LABELS engine so
  TIMEOUT 60)
target_include_directories(engine_video_public_test PRIVATE ${CMAKE_SOURCE_DIR}/include)

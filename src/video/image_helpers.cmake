# The exported image helpers (RtcARGBToNV12 and the others): checked
# arguments, then the SDK's libyuv conversions.
add_library(vela_engine_image_helpers STATIC ${CMAKE_CURRENT_LIST_DIR}/image_helpers.cc)
target_include_directories(vela_engine_image_helpers PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vela_engine_image_helpers PRIVATE VELA_RTC_BUILDING)
target_link_libraries(vela_engine_image_helpers PUBLIC vela_sdk_logging)
vela_module(vela_engine_image_helpers)

vela_test(engine_image_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_helpers_test.cc
  LIBS vela_engine_image_helpers
  LABELS engine
  TIMEOUT 60)

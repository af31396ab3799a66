# The SDK's stream objects: the stream core with its observers and events,
# local streams and remote streams. Only the header of the conference
# client's remote stream record is used (no link to the client).
add_library(vela_sdk_streams STATIC ${CMAKE_CURRENT_LIST_DIR}/stream_impl.cc)
target_include_directories(vela_sdk_streams PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_streams PUBLIC vela_sdk_threading vela_webrtc)
vela_module(vela_sdk_streams)

vela_test(sdk_streams_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_impl_test.cc
  LIBS vela_sdk_streams vela_sdk_threading vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 60)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_streams)
endif()

# Parts of the streams module kept in their own fragments: each adds its
# sources to vela_sdk_streams (target_sources) and its tests to
# sdk_streams_test, or to an end-to-end binary of its own.
foreach(fragment streams_core streams_render streams_local)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${fragment}.cmake)
    include(${CMAKE_CURRENT_LIST_DIR}/${fragment}.cmake)
  endif()
endforeach()

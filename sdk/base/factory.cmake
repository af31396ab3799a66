# The SDK object factory, its configuration holder, the peer-connection
# dependency factory with its media objects, and the peer-to-peer signalling
# client front.
add_library(vela_sdk_factory STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pc_dependency_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/pc_media_objects.cc)
target_include_directories(vela_sdk_factory PUBLIC ${CMAKE_SOURCE_DIR})
set(VELA_SDK_FACTORY_TESTS ${CMAKE_CURRENT_LIST_DIR}/pc_dependency_factory_test.cc)
set(VELA_SDK_FACTORY_DEPS "")

# The object factory and the signalling client run on the SDK thread.
if(TARGET vela_sdk_threading)
  target_sources(vela_sdk_factory PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zuv_factory.cc
    ${CMAKE_SOURCE_DIR}/sdk/p2p/signaling/p2p_signaling_client_impl.cc)
  list(APPEND VELA_SDK_FACTORY_DEPS vela_sdk_threading)
  list(APPEND VELA_SDK_FACTORY_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/zuv_factory_test.cc
    ${CMAKE_SOURCE_DIR}/sdk/p2p/signaling/p2p_signaling_client_test.cc)
endif()
# The asynchronous log writer follows the static resources when it is built.
if(TARGET vela_sdk_logging)
  list(APPEND VELA_SDK_FACTORY_DEPS vela_sdk_logging)
  target_compile_definitions(vela_sdk_factory PRIVATE VELA_SDK_FACTORY_HAS_LOGGING=1)
endif()
# The SDK modules come first: they take the media base and the configuration
# from their users.
target_link_libraries(vela_sdk_factory PUBLIC ${VELA_SDK_FACTORY_DEPS}
  vela_media_pc vela_media_base vela_mvx_config vela_sdk_constants vela_webrtc)
vela_module(vela_sdk_factory)

vela_test(sdk_factory_test
  SOURCES ${VELA_SDK_FACTORY_TESTS}
  LIBS vela_sdk_factory
  LABELS sdk
  TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_factory)
endif()

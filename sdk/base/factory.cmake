# The SDK object factory, its configuration holder, the peer-connection
# dependency factory with its media objects, and the peer-to-peer signalling
# client front. The object factory and the signalling client run on the SDK
# thread; the object factory drives the asynchronous log writer and hands out
# the utilities.
add_library(vela_sdk_factory STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_encoder_profile.cc
  ${CMAKE_CURRENT_LIST_DIR}/pc_dependency_factory.cc
  ${CMAKE_CURRENT_LIST_DIR}/pc_dependency_factory_codecs.cc
  ${CMAKE_CURRENT_LIST_DIR}/pc_media_objects.cc
  ${CMAKE_CURRENT_LIST_DIR}/zuv_factory.cc
  ${CMAKE_SOURCE_DIR}/sdk/p2p/signaling/p2p_signaling_client_impl.cc)
target_include_directories(vela_sdk_factory PUBLIC ${CMAKE_SOURCE_DIR})
# The SDK modules come first: they take the media base and the configuration
# from their users.
target_link_libraries(vela_sdk_factory PUBLIC vela_sdk_threading vela_sdk_logging
  vela_media_pc vela_media_audio_device vela_media_base vela_mvx_config vela_sdk_constants
  vela_webrtc)
vela_module(vela_sdk_factory)

vela_test(sdk_factory_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_encoder_profile_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/pc_dependency_factory_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/zuv_factory_test.cc
    ${CMAKE_SOURCE_DIR}/sdk/p2p/signaling/p2p_signaling_client_test.cc
  LIBS vela_sdk_factory vela_pulse_rig
  LABELS sdk
  TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_factory)
endif()

# The audio profile between two channels over 127.0.0.1 (channels decoded at
# the far end, the sender's bitrate under the profile's maximum).
vela_test(sdk_audio_profile_call_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_encoder_profile_call_test.cc
  LIBS vela_sdk_pc_channel_test_support
  LABELS sdk
  TIMEOUT 120)

# The engine's audio groups: the group records, the join, leave, dismiss and
# rename requests, the channel audio's switch between the hall and a group,
# the local audio's mixing into a group or the hall, and the engine adapter
# that hosts them.
add_library(vela_engine_audio_group STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_group.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_audio_group_mix.cc
  ${CMAKE_SOURCE_DIR}/src/engine/engine_impl_audio_group_host.cc)
target_include_directories(vela_engine_audio_group PUBLIC ${CMAKE_SOURCE_DIR})
# vela_api: the dispatcher; vela_engine: RtcEngineImpl for the adapter (the
# engine installs the groups in turn, a cycle of static libraries that the
# link line repeats). A program that does not make the groups through the
# adapter (the unit test) pulls none of the engine's objects.
target_link_libraries(vela_engine_audio_group PUBLIC vela_engine vela_api vela_sdk_conference vela_media_base
  vela_webrtc PkgConfig::JSONCPP)
vela_module(vela_engine_audio_group)
# One object per file: the adapter's object is linked only where the engine
# installs the groups.
set_target_properties(vela_engine_audio_group PROPERTIES UNITY_BUILD OFF)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_audio_group)
endif()

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/engine_audio_group_test.cc)
  vela_test(engine_audio_group_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_audio_group_test.cc
    LIBS vela_engine_audio_group vela_api vela_session vela_sdk_streams vela_media_base vela_sdk_threading vela_mvx_config PkgConfig::JSONCPP
    LABELS publish
    TIMEOUT 120)
endif()

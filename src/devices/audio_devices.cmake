# The engine's audio device manager (selection, volumes, mutes, device tests,
# capture control, level queues, device events) and the device list objects.
add_library(vela_engine_audio_devices STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine_device_info_list.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_device_manager_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/engine_device_manager_device_tests.cc)
target_include_directories(vela_engine_audio_devices PUBLIC ${CMAKE_SOURCE_DIR})
# vela_api: the public value types, the engine's ThreadWrapper and the error
# texts; vela_sdk_threading: RoutineQueue and ThreadProxy.
target_link_libraries(vela_engine_audio_devices PUBLIC vela_api vela_sdk_threading vela_media_base
  vela_webrtc)
vela_module(vela_engine_audio_devices)
if(COMMAND vela_clash_check)
  vela_clash_check(vela_engine_audio_devices)
endif()

set(_audio_devices_tests)
foreach(test engine_device_info_list_test engine_device_manager_impl_test
    engine_device_manager_device_tests_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    list(APPEND _audio_devices_tests ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
  endif()
endforeach()
vela_test(devices_test
  SOURCES ${_audio_devices_tests}
  LIBS vela_engine_audio_devices vela_testing_scripted_device_ctl vela_sdk_threading vela_media_base
  LABELS devices
  TIMEOUT 120)

# Device control of the conference SDK: the DeviceCtl interface, the proxy the
# SDK factory hands out, the device control over the dependency factory's
# worker thread and audio device module, and the audio device collections.
#
# The collections build into a library of their own, so the audio device
# controller (which hands them out too) links them without linking the device
# control that owns the controller.
add_library(vela_sdk_audio_device_collection STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_device_collection.cc)
target_include_directories(vela_sdk_audio_device_collection PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_audio_device_collection PUBLIC vela_media_base vela_mvx_config
  vela_webrtc)
vela_module(vela_sdk_audio_device_collection)

# The notification handlers and the file, device-test and processing
# operations are members of the device control written beside it.
set(_device_ctl_sources
  ${CMAKE_CURRENT_LIST_DIR}/device_ctl_proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_ctl_impl.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_ctl_selection.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_ctl_audio.cc
  ${CMAKE_CURRENT_LIST_DIR}/device_ctl_video_ops.cc)
set(_device_ctl_tests)
foreach(test audio_device_collection_test device_ctl_proxy_test device_ctl_impl_test
    device_ctl_selection_test device_ctl_pulse_test device_ctl_factory_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
    list(APPEND _device_ctl_tests ${CMAKE_CURRENT_LIST_DIR}/${test}.cc)
  endif()
endforeach()
foreach(part notifications files)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/device_ctl_${part}.cc)
    list(APPEND _device_ctl_sources ${CMAKE_CURRENT_LIST_DIR}/device_ctl_${part}.cc)
  endif()
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/device_ctl_${part}_test.cc)
    list(APPEND _device_ctl_tests ${CMAKE_CURRENT_LIST_DIR}/device_ctl_${part}_test.cc)
  endif()
endforeach()

add_library(vela_sdk_device_ctl STATIC ${_device_ctl_sources})
target_include_directories(vela_sdk_device_ctl PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_device_ctl PUBLIC vela_sdk_video_devices vela_sdk_capture vela_sdk_audio_device_ctl vela_sdk_audio_transport
  vela_sdk_audio_device_collection vela_sdk_threading vela_media_audio_device vela_media_base
  vela_mvx_config vela_webrtc)
vela_module(vela_sdk_device_ctl)
# The factory makes the device control at init (a cycle of static libraries:
# the device control builds on the factory's dependency factory).
target_link_libraries(vela_sdk_factory PUBLIC vela_sdk_device_ctl)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_device_ctl)
endif()

vela_test(sdk_device_ctl_test
  SOURCES ${_device_ctl_tests}
  LIBS vela_sdk_device_ctl vela_sdk_factory vela_pulse_rig vela_media_base
  LABELS sdk
  TIMEOUT 300)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/device_ctl_bench.cc)
add_executable(sdk_device_ctl_bench ${CMAKE_CURRENT_LIST_DIR}/device_ctl_bench.cc)
target_compile_options(sdk_device_ctl_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_device_ctl_bench PRIVATE vela_sdk_device_ctl vela_sdk_factory
  vela_media_base benchmark::benchmark)
add_test(NAME sdk_device_ctl_bench COMMAND sdk_device_ctl_bench --benchmark_min_time=0.01)
set_tests_properties(sdk_device_ctl_bench PROPERTIES LABELS bench TIMEOUT 120)
endif()

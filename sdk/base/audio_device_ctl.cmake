# The audio device controller (the device control's audio half on the
# dependency factory's "device_thread" under "enable_audio_device_thread")
# the file players, and the socket-wait failure monitor with its counting
# socket server.
# The device control links this library, never the other way round.
add_library(vela_sdk_audio_device_ctl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_device_ctl.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_audio_player.cc
  ${CMAKE_CURRENT_LIST_DIR}/socket_wait_monitor.cc)
target_include_directories(vela_sdk_audio_device_ctl PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vela_sdk_audio_device_ctl PUBLIC vela_sdk_factory
  vela_sdk_audio_device_collection vela_media_audio_device vela_sdk_threading vela_webrtc)
vela_module(vela_sdk_audio_device_ctl)

vela_test(sdk_audio_device_ctl_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_device_ctl_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/socket_wait_monitor_test.cc
  LIBS vela_sdk_audio_device_ctl vela_sdk_factory vela_sdk_audio_transport vela_sdk_threading
    vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 120)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_audio_device_ctl)
endif()

# The call on real devices (a private PulseAudio server, two dependency
# factories, two one-way calls on 127.0.0.1). The device control owns the
# controller, so this binary links both.
if(TARGET vela_sdk_device_ctl)
  vela_test(sdk_audio_device_ctl_call_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_device_ctl_call_test.cc
    LIBS vela_sdk_device_ctl vela_sdk_audio_device_ctl vela_sdk_factory vela_media_pc
      vela_pulse_rig vela_media_base
    LABELS sdk
    TIMEOUT 300)
endif()

# A controller call against a bare blocking call to the same device thread.
add_executable(sdk_audio_device_ctl_bench ${CMAKE_CURRENT_LIST_DIR}/audio_device_ctl_bench.cc)
target_compile_options(sdk_audio_device_ctl_bench PRIVATE ${VELA_WARNINGS})
target_link_libraries(sdk_audio_device_ctl_bench PRIVATE vela_sdk_audio_device_ctl
  vela_sdk_factory vela_sdk_threading vela_mvx_config vela_media_base benchmark::benchmark)
add_test(NAME sdk_audio_device_ctl_bench COMMAND sdk_audio_device_ctl_bench
  --benchmark_min_time=0.01)
set_tests_properties(sdk_audio_device_ctl_bench PROPERTIES LABELS bench TIMEOUT 120)

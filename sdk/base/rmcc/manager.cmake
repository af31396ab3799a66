# The remote-control manager, its sessions and their input bounds (included
# by this folder's CMakeLists.txt).
target_sources(vela_sdk_rmcc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rmcc_manager.cc
  ${CMAKE_CURRENT_LIST_DIR}/rmcc_session.cc
  ${CMAKE_CURRENT_LIST_DIR}/rmcc_session_gate.cc)

vela_test(sdk_rmcc_manager_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rmcc_manager_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rmcc_session_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rmcc_session_gate_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/rmcc_session_channel_test.cc
  LIBS vela_sdk_rmcc vela_ds_fake vela_sdk_threading vela_mvx_config vela_media_base
  LABELS sdk
  TIMEOUT 60)

if(COMMAND vela_clash_check)
  vela_clash_check(vela_sdk_rmcc)
endif()

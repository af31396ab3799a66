# The client destroyed from inside its remote-control callbacks, with the
# real remote-control manager as its handler.
vela_test(sdk_conference_rmcc_lifetime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conference_client_remote_control_lifetime_test.cc
  LIBS vela_sdk_conference vela_sdk_rmcc
  LABELS conference
  TIMEOUT 120)

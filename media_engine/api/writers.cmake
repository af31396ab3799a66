# Section text writers of the configuration records (<Record>::ToString).
if(TARGET vela_mvx_config)
  target_sources(vela_mvx_config PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/mvx_config_writers_text.cc
    ${CMAKE_CURRENT_LIST_DIR}/mvx_config_writers_audio.cc
    ${CMAKE_CURRENT_LIST_DIR}/mvx_config_writers_video.cc
    ${CMAKE_CURRENT_LIST_DIR}/mvx_config_writers_network.cc)
endif()

# The writers' tests join the configuration's test binary, which may be
# defined after this file is included: decide at the end of the directory.
# Without that binary they get one of their own.
set(VELA_MVX_WRITERS_TEST ${CMAKE_CURRENT_LIST_DIR}/mvx_config_writers_test.cc)
function(vela_mvx_config_writers_tests)
  if(TARGET mvx_config_test)
    target_sources(mvx_config_test PRIVATE ${VELA_MVX_WRITERS_TEST})
  elseif(TARGET vela_mvx_config)
    vela_test(mvx_config_writers_test
      SOURCES ${VELA_MVX_WRITERS_TEST}
      LIBS vela_mvx_config
      LABELS mvx_config
      TIMEOUT 60)
  endif()
endfunction()
cmake_language(DEFER CALL vela_mvx_config_writers_tests)

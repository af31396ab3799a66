# Volume indication through a whole engine made by RtcEngine::Create, fed
# through the engine's statistics path. The program links every module of
# the shared library, as the library does; that list exists only once
# everything has been read, so the target is made at the end of the
# top-level directory.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [[
  vela_test(volume_info_e2e_test
    SOURCES ${CMAKE_SOURCE_DIR}/src/publish/volume_info_e2e_test.cc
    LIBS vela_webrtc
    LABELS publish
    TIMEOUT 120)
  vela_link_whole_archives(volume_info_e2e_test ${VELA_SO_MODULES})
]])

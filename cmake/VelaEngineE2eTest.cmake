include_guard(GLOBAL)

# vela_engine_e2e_test(<name> SOURCES ... LIBS ... [TIMEOUT <s>] [CORES <n>]
#                      [CASE_CORES <case>=<n>...] [CASES <filter>|...]... [NO_UNITY]):
# a test of whole engines made by RtcEngine::Create against the loopback
# media server, the test fixtures and a private PulseAudio server. It links
# every module of the shared library (vela_link_whole_archives), so it is
# called once everything has been read: from code deferred to the end of the
# top-level directory. Each case keeps a core busy (engines encoding and
# decoding real media) unless CORES says how much of one it keeps, measured;
# CASE_CORES gives a case of its own figure (one with more engines); CASES
# gives the cases a filter matches settings of their own, as vela_test's.
# LIBS come after the media server core, the HTTPS test server and the
# PulseAudio rig. Nothing is made where one of those or the media server is
# missing.
# A program that starts the conference fixture and the loopback media server:
# it is built after the server and knows their paths.
function(vela_uses_loopback_media_server target)
  add_dependencies(${target} media_server)
  target_include_directories(${target} SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE vela_conference_fixture)
  target_compile_definitions(${target} PRIVATE
    VELA_SIO_SERVER_DIR="${CMAKE_SOURCE_DIR}/testing/sio_server"
    VELA_SIGNAL_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/testing/signal_fixture"
    VELA_MEDIA_SERVER_BIN="$<TARGET_FILE:media_server>")
endfunction()

function(vela_engine_e2e_test name)
  cmake_parse_arguments(E "NO_UNITY" "TIMEOUT;CORES" "SOURCES;LIBS;CASE_CORES;CASES" ${ARGN})
  if(NOT (TARGET media_server AND TARGET vela_media_server_core AND TARGET vela_pulse_rig
          AND TARGET vela_https_test_server))
    return()
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()
  if(NOT E_CORES)
    set(E_CORES 1)
  endif()
  vela_test(${name}
    SOURCES ${E_SOURCES}
    LIBS vela_media_server_core vela_https_test_server vela_pulse_rig ${E_LIBS}
    LABELS publish
    TIMEOUT ${E_TIMEOUT}
    CORES ${E_CORES}
    CASES ${E_CASES})
  # The cases are listed when CTest runs (discovery before the test), so
  # their own figures are set by a file CTest reads after the list.
  if(E_CASE_CORES)
    set(cases_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_case_cores.cmake)
    set(text "")
    foreach(entry IN LISTS E_CASE_CORES)
      string(REPLACE "=" ";" entry "${entry}")
      list(GET entry 0 case)
      list(GET entry 1 cores)
      vela_core_slots(slots ${cores})
      # CTest reads the file without the project's policies: no IN_LIST.
      string(APPEND text "list(FIND ${name}_TESTS \"${case}\" found)\n"
        "if(NOT found EQUAL -1)\n  set_tests_properties(\"${case}\" PROPERTIES PROCESSORS ${slots})\nendif()\n")
    endforeach()
    file(WRITE ${cases_file} "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${cases_file})
  endif()
  if(E_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  vela_link_whole_archives(${name} ${VELA_SO_MODULES})
  vela_uses_loopback_media_server(${name})
endfunction()

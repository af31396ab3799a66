# With VELA_TEST_CPU_LOG set (a path, relative to the build folder), every
# CTest case runs under vela-case-meter (testing/case_meter), which appends
# its wall seconds and the CPU seconds of its whole process tree (Chromium,
# servers and relays it starts included) to that file; scripts/test-cpu
# reads it beside each case's declared slots. Off by default: a case then
# runs as it is.
set(VELA_TEST_CPU_LOG "" CACHE STRING "Record each test case's wall and CPU time in this file")
set(VELA_CASE_METER ${CMAKE_BINARY_DIR}/vela-case-meter)
set(VELA_CASE_METER_PREFIX "")
if(VELA_TEST_CPU_LOG)
  cmake_path(ABSOLUTE_PATH VELA_TEST_CPU_LOG BASE_DIRECTORY ${CMAKE_BINARY_DIR} OUTPUT_VARIABLE _log)
  set(VELA_CASE_METER_PREFIX ${VELA_CASE_METER} ${_log})
  # Every add_test: a command that names a target runs that target's file
  # under the meter, any other (a script, an interpreter) runs under it as
  # it is. A target made after its add_test would be taken for a program
  # on the PATH: vela_case_meter_check fails the configure on one.
  function(add_test)
    if(NOT ARGV0 STREQUAL "NAME")
      message(FATAL_ERROR "add_test(${ARGV0} ...): the NAME form only")
    endif()
    list(FIND ARGV COMMAND at)
    if(at LESS 0)
      message(FATAL_ERROR "add_test(${ARGV1} ...): no COMMAND")
    endif()
    set(args ${ARGV})
    math(EXPR first "${at} + 1")
    list(GET args ${first} program)
    if(TARGET ${program})
      add_dependencies(${program} vela_case_meter)
      list(REMOVE_AT args ${first})
      list(INSERT args ${first} $<TARGET_FILE:${program}>)
    else()
      set_property(GLOBAL APPEND PROPERTY VELA_CASE_METER_PROGRAMS ${program})
    endif()
    list(INSERT args ${first} ${VELA_CASE_METER_PREFIX})
    _add_test(${args})
  endfunction()
  function(vela_case_meter_check)
    get_property(programs GLOBAL PROPERTY VELA_CASE_METER_PROGRAMS)
    foreach(program IN LISTS programs)
      if(TARGET ${program})
        message(FATAL_ERROR "add_test runs target ${program} before the target is made: move it after")
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vela_case_meter_check)
endif()

# vela_case_meter_program(<target>): the GoogleTest program's discovered
# cases (and its listing) run under the meter when it is on; before
# gtest_discover_tests, which reads the setting.
function(vela_case_meter_program name)
  if(VELA_CASE_METER_PREFIX)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${VELA_CASE_METER_PREFIX}")
    add_dependencies(${name} vela_case_meter)
  endif()
endfunction()

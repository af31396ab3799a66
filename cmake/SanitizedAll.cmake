# In a sanitizer tree the programs share one instrumented copy of the
# project's code: libvela_sanitized_all.so holds every object of the module
# libraries that libVelaRTC.so is made of, with their symbols visible
# (vela_library_visibility), and each program that links any of those
# libraries links it instead of them. The media engine archive stays in the
# programs: it is code for an executable, which addresses the data it uses
# (its own, the C++ runtime's) directly, as only libVelaRTC.so's local
# symbols and static C++ runtime allow in a shared object; it is not
# instrumented, and each program takes the members the shared object and
# it call, exporting them to the shared object. Each program had
# carried its own copy, up to 615 MB of an address tree's program (a third of
# that UBSan's records of its checks), and a full address tree did not fit
# in 59 GB. The normal tree and the shipped library are as they were.
#
# A library is in the shared object or in none of its programs: its link
# item becomes a symbol trace (a linker option that takes nothing), so a
# symbol the shared object lacks fails the link instead of taking a second
# copy of an archive member. Libraries outside it (test code, the loopback
# servers' and the P2P SDK's) stay static in each program, linking the
# shared object's code as before. Programs that must stay self-contained
# (the demos, vela_self_contained) keep the static libraries; so do the
# shared objects loaded at run time, which keep those libraries' symbols
# to themselves as hidden visibility did.

set(CMAKE_LINK_LIBRARY_USING_VELA_IN_SANITIZED_ALL "LINKER:--trace-symbol=<LIBRARY>")
set(CMAKE_LINK_LIBRARY_USING_VELA_IN_SANITIZED_ALL_SUPPORTED TRUE)

# vela_self_contained(<target>...): programs that link the static libraries
# in every tree.
function(vela_self_contained)
  set_target_properties(${ARGN} PROPERTIES VELA_SELF_CONTAINED ON)
endfunction()

# vela_all_targets(<out> <dir>): the targets made in <dir> and below.
function(vela_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vela_all_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# vela_link_closure(<out> <target>): the targets <target> links, directly or
# through their link interfaces (a static library's private ones included).
function(vela_link_closure out target)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  set(seen "")
  while(queue)
    list(POP_FRONT queue t)
    if(t MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(t "${CMAKE_MATCH_1}")
    endif()
    if(t MATCHES "^(\\$<|::@)" OR t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND queue ${iface})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(vela_sanitized_all)
  # The libraries of libVelaRTC.so that are ours (not test code).
  vela_link_closure(closure VelaRTC)
  set(members "")
  foreach(t ${closure})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    get_target_property(test ${t} VELA_TEST_CODE)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT imported AND NOT test)
      list(APPEND members ${t})
    endif()
  endforeach()
  set(source ${CMAKE_BINARY_DIR}/vela_sanitized_all.c)
  file(CONFIGURE OUTPUT ${source} CONTENT "/* Generated: the objects come from the module libraries. */\n")
  add_library(vela_sanitized_all SHARED ${source})
  vela_link_whole_archives(vela_sanitized_all ${members})
  target_link_libraries(vela_sanitized_all PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(vela_sanitized_all PROPERTIES LINK_LIBRARY_OVERRIDE "VELA_IN_SANITIZED_ALL,vela_owt_archive")
  # Every program that links it takes the archive's members it calls, also
  # the one whose own code calls none (a QUIC test).
  target_link_libraries(vela_sanitized_all INTERFACE $<LINK_ONLY:vela_owt_archive>)
  vela_link_like_executables(vela_sanitized_all)

  list(JOIN members "," listed)
  vela_all_targets(targets ${CMAKE_SOURCE_DIR})
  set(sharing "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" OR t STREQUAL "vela_sanitized_all")
      continue()
    endif()
    vela_link_closure(uses ${t})
    set(uses_member FALSE)
    foreach(m ${members})
      if(m IN_LIST uses)
        set(uses_member TRUE)
        break()
      endif()
    endforeach()
    if(NOT uses_member)
      continue()
    endif()
    get_target_property(self_contained ${t} VELA_SELF_CONTAINED)
    if(type STREQUAL "EXECUTABLE" AND NOT self_contained)
      set_target_properties(${t} PROPERTIES VELA_SANITIZED_ALL ON
        LINK_LIBRARY_OVERRIDE "VELA_IN_SANITIZED_ALL,${listed}")
      target_link_libraries(${t} PRIVATE vela_sanitized_all)
      list(APPEND sharing "$<TARGET_FILE:${t}>")
    elseif(NOT type STREQUAL "EXECUTABLE")
      # A shared object of its own: libVelaRTC.so and its copies export
      # through their version scripts; one loaded at run time would
      # otherwise bind its libraries' calls to the process's shared object.
      get_target_property(options ${t} LINK_OPTIONS)
      if(NOT options MATCHES "--version-script")
        target_link_options(${t} PRIVATE "LINKER:--exclude-libs,ALL")
      endif()
    endif()
  endforeach()
  list(LENGTH members member_count)
  list(LENGTH sharing linked)
  message(STATUS "vela_sanitized_all: ${member_count} libraries, linked by ${linked} programs")

  # No program holds a copy of the shared object's code of its own
  # (testing/symbols/check_one_copy.py; first on its own broken programs).
  set(programs ${CMAKE_BINARY_DIR}/sanitized_all_programs.txt)
  file(GENERATE OUTPUT ${programs} CONTENT "$<JOIN:${sharing},\n>\n")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(check ${CMAKE_SOURCE_DIR}/testing/symbols/check_one_copy.py)
  add_test(NAME sanitized_all_one_copy_self_test COMMAND ${Python3_EXECUTABLE} -B ${check} --self-test)
  add_test(NAME sanitized_all_one_copy
    COMMAND ${Python3_EXECUTABLE} -B ${check} $<TARGET_FILE:vela_sanitized_all> ${programs})
  set_tests_properties(sanitized_all_one_copy_self_test sanitized_all_one_copy PROPERTIES LABELS so TIMEOUT 300)
  vela_test_cores(1 sanitized_all_one_copy_self_test sanitized_all_one_copy)
endfunction()

# Called at the end of the top-level folder: after the targets made there
# by deferred code (the end-to-end tests) and those they defer in turn.
function(vela_sanitized_all_at_end)
  if(VELA_SANITIZE)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cmake_language DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
      CALL vela_sanitized_all)
  endif()
endfunction()

include(Linker)

# Common settings of every module library of ours.
# An if without braces round a GoogleTest expectation (itself an if/else)
# reads differently from how it runs: an error, so none comes back.
set(VELA_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Werror=dangling-else)

# Test code is built for build speed: it drives the libraries, which keep the
# build type's optimisation. Its GoogleTest and gMock templates compile about
# twice as fast at -Og as at -O2, and some 5 % faster again at -O0; its own
# loops run slower there (a case of 10,000 subscribe cycles took a quarter
# more CPU), which its time-outs hold. Benchmarks keep the build type's.
set(VELA_TEST_COMPILE_OPTIONS_DEFAULT "-O0")
# A build folder configured while -Og was the default moves to the new one;
# a value given by hand stays.
if(DEFINED CACHE{VELA_TEST_COMPILE_OPTIONS} AND
   ((NOT DEFINED CACHE{VELA_TEST_COMPILE_OPTIONS_DEFAULT_SEEN} AND VELA_TEST_COMPILE_OPTIONS STREQUAL "-Og") OR
    (DEFINED CACHE{VELA_TEST_COMPILE_OPTIONS_DEFAULT_SEEN} AND
     VELA_TEST_COMPILE_OPTIONS STREQUAL VELA_TEST_COMPILE_OPTIONS_DEFAULT_SEEN)))
  set(VELA_TEST_COMPILE_OPTIONS "${VELA_TEST_COMPILE_OPTIONS_DEFAULT}" CACHE STRING
    "Compile options of test code (after the build type's)" FORCE)
endif()
set(VELA_TEST_COMPILE_OPTIONS "${VELA_TEST_COMPILE_OPTIONS_DEFAULT}" CACHE STRING
  "Compile options of test code (after the build type's)")
set(VELA_TEST_COMPILE_OPTIONS_DEFAULT_SEEN "${VELA_TEST_COMPILE_OPTIONS_DEFAULT}" CACHE INTERNAL
  "The default of VELA_TEST_COMPILE_OPTIONS when this folder was last configured")
# The loopback media server, which carries the calls' media in real time,
# stays at -Og: its own tests took 65 % more CPU with it at -O0, and it
# compiles no faster there.
set(VELA_TEST_RIG_COMPILE_OPTIONS "-Og" CACHE STRING
  "Compile options of the loopback media server (after the build type's)")

# Code that only test programs link (their sources and libraries, the
# loopback media server, the benchmarks) compiles without debug information
# when executables are linked without it (VELA_EXE_DEBUG_INFO off, see
# cmake/Linker.cmake): its line tables were made, compressed and dropped
# again at every link. It changes no generated code: benchmarks keep their
# optimisation.
set(VELA_EXE_ONLY_CODE_OPTIONS "")
if(NOT VELA_EXE_DEBUG_INFO)
  set(VELA_EXE_ONLY_CODE_OPTIONS -g0)
endif()

# vela_test_code(<target>): compile a test binary or a test-only library as test code.
function(vela_test_code name)
  target_compile_options(${name} PRIVATE ${VELA_TEST_COMPILE_OPTIONS} ${VELA_EXE_ONLY_CODE_OPTIONS})
  set_target_properties(${name} PROPERTIES VELA_TEST_CODE ON)
  # A test program reuses one of the test precompiled headers (the other
  # programs of test code too: the call stages, peers and benchmarks).
  get_target_property(type ${name} TYPE)
  get_target_property(deferred ${name} VELA_TEST_PCH_DEFERRED)
  if(type STREQUAL "EXECUTABLE" AND NOT deferred AND VELA_TEST_PCH
     AND NOT name MATCHES "^vela_test(_engine)?_pch$")
    set_target_properties(${name} PROPERTIES VELA_TEST_PCH_DEFERRED ON)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vela_test_use_pch [[${name}]])")
  endif()
endfunction()

# vela_test_rig_code(<target>): compile the loopback media server (or a
# library of it) as such.
function(vela_test_rig_code name)
  target_compile_options(${name} PRIVATE ${VELA_TEST_RIG_COMPILE_OPTIONS} ${VELA_EXE_ONLY_CODE_OPTIONS})
  set_target_properties(${name} PROPERTIES VELA_TEST_CODE ON)
endfunction()

# vela_library_visibility(<target>): a library of ours keeps its symbols
# hidden, but in a sanitizer tree, where the test programs reach the
# libraries' code through one shared object (vela_sanitized_all) that must
# export it.
function(vela_library_visibility name)
  if(NOT VELA_SANITIZE)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
endfunction()

function(vela_module name)
  target_compile_options(${name} PRIVATE ${VELA_WARNINGS})
  vela_library_visibility(${name})
  # Decided once every target exists: its links and language standard may
  # be set after this call.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vela_module_use_pch [[${name}]])")
endfunction()

# Whether `target` gets the usage requirements (definitions, options) of
# `wanted`: a library it links, or one those pass on publicly.
function(vela_uses_transitively out target wanted)
  set(seen "")
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue t)
    # $<LINK_ONLY:x> (a static library's private dependency) passes on no
    # requirements; other expressions are not followed either.
    if(t MATCHES "^\\$<" OR t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL wanted)
      set(found TRUE)
      break()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND queue ${iface})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A C++20 module library that links the media engine reuses the modules'
# precompiled header; the others (websocketpp's C++17 ones, those without
# the engine's definitions, which the header needs) compile as they are.
function(vela_module_use_pch name)
  if(NOT TARGET vela_module_pch)
    return()
  endif()
  get_target_property(standard ${name} CXX_STANDARD)
  if(standard AND NOT standard EQUAL 20)
    return()
  endif()
  vela_uses_transitively(engine ${name} vela_webrtc)
  if(NOT engine)
    return()
  endif()
  target_precompile_headers(${name} REUSE_FROM vela_module_pch)
  set_target_properties(${name} PROPERTIES VELA_PCH ON)
endfunction()

set(VELA_TEST_ENVIRONMENT "VELA_AUDIO_DEVICE=test")
# In a ThreadSanitizer tree every test gets the suppressions, and its first
# report ends the run (of a test's peer and server processes too, which
# inherit it); an AddressSanitizer tree's tests get the option below; empty
# otherwise. An ENVIRONMENT_MODIFICATION value.
set(VELA_TEST_ENVIRONMENT_MODIFICATION "")
if(VELA_SANITIZE STREQUAL "thread")
  set(VELA_TEST_ENVIRONMENT_MODIFICATION
    "TSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/testing/common/tsan.supp halt_on_error=1")
elseif(VELA_SANITIZE STREQUAL "address")
  # GCC 12's runtime sizes a dynamic TLS block that glibc malloc'd at 16
  # bytes past a page from a header glibc no longer writes (it reads the
  # allocator's chunk header), and the leak check at exit then scans from a
  # near-null address and dies ("Tracer caught signal 11"): a process with a
  # thread holding such a block of a loaded library (Mesa's GL driver) fails
  # by chance. Without the interception the loader's allocations are still
  # scanned (use_ld_allocations). The caller's options come after and win.
  set(VELA_TEST_ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_prepend:intercept_tls_get_addr=0:")
endif()

# Most cases spend their time waiting (timers, sockets, a peer's answer), so
# scripts/test runs CTest with this many slots per core. A case that keeps a
# core busy (a call that encodes video, a bench, a fuzz run) takes this many
# slots per core it needs, so those never share a core more than they would
# at one slot per core. Four rather than three: on two cores the test phase
# took 1,460 s instead of 1,613 s with every case green, the cores 59 % busy
# at three.
set(VELA_TEST_SLOTS_PER_CORE 4 CACHE STRING "CTest slots per core (scripts/test's -j is cores times this)")

# vela_core_slots(<out> <cores>): the CTest slots of a case that keeps
# <cores> cores busy, a whole number or a decimal of up to two places (0.5:
# a call that waits on the network half of its time), rounded up to whole
# slots, at least one.
function(vela_core_slots out cores)
  if(NOT cores MATCHES "^([0-9]+)(\\.([0-9][0-9]?))?$")
    message(FATAL_ERROR "CORES '${cores}': a number of cores, such as 1 or 0.5")
  endif()
  set(whole ${CMAKE_MATCH_1})
  set(part "${CMAKE_MATCH_3}0")
  string(SUBSTRING "${part}" 0 2 part)
  # math() would read a leading zero as octal.
  string(REGEX REPLACE "^0+([0-9])" "\\1" whole "${whole}")
  string(REGEX REPLACE "^0([0-9])" "\\1" part "${part}")
  math(EXPR slots "((${whole} * 100 + ${part}) * ${VELA_TEST_SLOTS_PER_CORE} + 99) / 100")
  if(slots LESS 1)
    set(slots 1)
  endif()
  set(${out} ${slots} PARENT_SCOPE)
endfunction()

# vela_test_cores(<cores> <test>...): the tests (added in this directory)
# each keep <cores> cores busy (see vela_core_slots).
function(vela_test_cores cores)
  vela_core_slots(slots ${cores})
  set_tests_properties(${ARGN} PROPERTIES PROCESSORS ${slots})
endfunction()

# vela_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [CORES n]
#           [RESOURCE_LOCK ...] [RUN_SERIAL] [CASES <filter>|<setting>...]...
#           [UNLISTED <filter>...]):
# one GoogleTest binary per module; CORES is the number of cores each of its
# cases keeps busy on average, measured (default: none of its own, one CTest
# slot; see vela_core_slots); RESOURCE_LOCK names what its cases must not
# share with another case holding the same name (a fixed port, a fixed file,
# a namespace name); RUN_SERIAL: each case runs alone.
# CASES gives the cases a GoogleTest filter matches (positive patterns,
# "Suite.*:Prefix/Suite.*") settings of their own, each "|"-separated:
# TIMEOUT=s, SANITIZED_TIMEOUT=s (TIMEOUT in a sanitizer tree, as vela_bench's,
# for cases whose fixed work the sanitizer slows past TIMEOUT: the time
# measured there), CORES=n, LABELS=a,b, RESOURCE_LOCK=a,b, RUN_SERIAL,
# SANITIZED_RUN_SERIAL (alone in a sanitizer tree only: a case whose timing
# a sanitizer's slowed neighbours starve, where the plain tree shares); what a
# group does not name it takes from the program. The program's own settings
# go to every case no group's filter matches. UNLISTED filters (positive
# patterns) name cases CTest does not discover: those that entries of their
# own run (a bench with its flags, add_test), or none (run by hand). So the
# programs of one module share one executable (each of the media engine's
# links takes some 25-70 MB of disk) while their cases keep their settings;
# each case still runs in a process of its own.
option(VELA_TEST_PCH "Precompile the standard and GoogleTest headers once for every test program" ON)

# vela_test_pch_owner(<target> <stem> <library>...): a test program that only
# owns testing/common/<stem>.h precompiled (C++) and <stdint.h> (C), built as
# test code with the libraries whose definitions the header needs.
function(vela_test_pch_owner name stem)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/testing/common/${stem}.cc
    ${CMAKE_SOURCE_DIR}/testing/common/${stem}_c.c)
  target_compile_options(${name} PRIVATE ${VELA_WARNINGS})
  vela_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_precompile_headers(${name} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/testing/common/${stem}.h>"
    "$<$<COMPILE_LANGUAGE:C>:<stdint.h$<ANGLE-R>>")
  set_target_properties(${name} PROPERTIES VELA_PCH ON UNITY_BUILD OFF)
endfunction()

# The owner of the test programs' precompiled header: compiled with exactly
# their options (test code, a position-independent executable, GoogleTest's
# definitions) and none of the media engine's, which the header never reads.
function(vela_test_pch_target)
  if(TARGET vela_test_pch OR NOT VELA_TEST_PCH)
    return()
  endif()
  vela_test_pch_owner(vela_test_pch test_precompiled GTest::gtest GTest::gmock)
endfunction()

# The owner of the engine test programs' precompiled header: the same and
# the media engine's definitions, with which it parses the engine's API
# headers once (testing/common/test_engine_precompiled.h).
option(VELA_TEST_ENGINE_PCH "Precompile the media engine API headers too for the test programs that use the engine" ON)
function(vela_test_engine_pch_target)
  if(TARGET vela_test_engine_pch OR NOT VELA_TEST_PCH OR NOT VELA_TEST_ENGINE_PCH OR NOT TARGET vela_webrtc)
    return()
  endif()
  vela_test_pch_owner(vela_test_engine_pch test_engine_precompiled GTest::gtest GTest::gmock vela_webrtc
    PkgConfig::JSONCPP)
endfunction()

# Which header a test program reuses, decided once every target exists (its
# links and standard may be set after vela_test): a C++20 program that
# receives the media engine's definitions takes the engine test header, any
# other C++20 one the plain test header; one to another standard, or with
# precompiled headers disabled, compiles as it is.
function(vela_test_use_pch name)
  get_target_property(disabled ${name} DISABLE_PRECOMPILE_HEADERS)
  get_target_property(standard ${name} CXX_STANDARD)
  if(disabled OR (standard AND NOT standard EQUAL 20))
    return()
  endif()
  # C sources (of a program not made by vela_test, which leaves them out)
  # would get the owner's C header, made to another C standard.
  get_target_property(program ${name} VELA_TEST_PROGRAM)
  get_target_property(sources ${name} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "\\.c$" AND NOT program)
      return()
    endif()
  endforeach()
  # Both headers are made with GoogleTest's definitions: a program without
  # it (a benchmark of test code) would parse them whole.
  vela_uses_transitively(gtest ${name} GTest::gtest)
  if(NOT gtest)
    return()
  endif()
  vela_test_pch_target()
  vela_uses_transitively(engine ${name} vela_webrtc)
  # A program whose sources include no engine header (VELA_TEST_PLAIN_PCH)
  # loads the plain one, under half the engine one's size.
  get_target_property(plain ${name} VELA_TEST_PLAIN_PCH)
  if(plain)
    set(engine FALSE)
  endif()
  if(engine)
    vela_test_engine_pch_target()
  endif()
  if(engine AND TARGET vela_test_engine_pch)
    target_precompile_headers(${name} REUSE_FROM vela_test_engine_pch)
  elseif(TARGET vela_test_pch)
    target_precompile_headers(${name} REUSE_FROM vela_test_pch)
  else()
    return()
  endif()
  set_target_properties(${name} PROPERTIES VELA_PCH ON)
endfunction()

function(vela_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT;CORES" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;CASES;UNLISTED" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VELA_WARNINGS})
  set_target_properties(${name} PROPERTIES VELA_TEST_PROGRAM ON)
  vela_case_meter_program(${name})
  vela_test_code(${name})
  vela_test_pch_target()
  if(TARGET vela_test_pch)
    # C sources of a test program (a C application's callback tables) take
    # no part in it.
    foreach(source ${T_SOURCES})
      if(source MATCHES "\\.c$")
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock vela_test_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The groups of CASES, then the program's own for the rest.
  set(filters "")
  set(group 0)
  foreach(entry IN LISTS T_CASES)
    math(EXPR group "${group} + 1")
    string(REPLACE "|" ";" fields "${entry}")
    list(POP_FRONT fields filter)
    if(filter MATCHES "-" OR filter STREQUAL "")
      message(FATAL_ERROR "vela_test(${name}) CASES '${entry}': a filter of positive patterns first")
    endif()
    list(APPEND filters "${filter}")
    set(timeout ${T_TIMEOUT})
    set(sanitized_timeout "")
    set(cores "${T_CORES}")
    set(labels "${T_LABELS}")
    set(lock "${T_RESOURCE_LOCK}")
    set(serial ${T_RUN_SERIAL})
    foreach(field IN LISTS fields)
      if(field MATCHES "^TIMEOUT=(.+)$")
        set(timeout ${CMAKE_MATCH_1})
      elseif(field MATCHES "^SANITIZED_TIMEOUT=(.+)$")
        set(sanitized_timeout ${CMAKE_MATCH_1})
      elseif(field MATCHES "^CORES=(.+)$")
        set(cores ${CMAKE_MATCH_1})
      elseif(field MATCHES "^LABELS=(.+)$")
        string(REPLACE "," ";" labels "${CMAKE_MATCH_1}")
      elseif(field MATCHES "^RESOURCE_LOCK=(.+)$")
        string(REPLACE "," ";" lock "${CMAKE_MATCH_1}")
      elseif(field STREQUAL "RUN_SERIAL")
        set(serial TRUE)
      elseif(field STREQUAL "SANITIZED_RUN_SERIAL")
        if(VELA_SANITIZE)
          set(serial TRUE)
        endif()
      else()
        message(FATAL_ERROR "vela_test(${name}) CASES '${entry}': unknown setting '${field}'")
      endif()
    endforeach()
    if(VELA_SANITIZE AND sanitized_timeout)
      set(timeout ${sanitized_timeout})
    endif()
    vela_test_discover(${name} ${name}_${group}_TESTS "${filter}" "${timeout}" "${cores}" "${labels}" "${lock}" ${serial})
  endforeach()
  foreach(filter IN LISTS T_UNLISTED)
    if(filter MATCHES "-" OR filter STREQUAL "")
      message(FATAL_ERROR "vela_test(${name}) UNLISTED '${filter}': a filter of positive patterns")
    endif()
    list(APPEND filters "${filter}")
  endforeach()
  set(rest "")
  if(filters)
    list(JOIN filters ":" rest)
    set(rest "-${rest}")
  endif()
  vela_test_discover(${name} ${name}_TESTS "${rest}" "${T_TIMEOUT}" "${T_CORES}" "${T_LABELS}"
    "${T_RESOURCE_LOCK}" ${T_RUN_SERIAL})
endfunction()

# vela_test_discover(<program> <list> <filter> <timeout> <cores> <labels>
#                    <locks> <serial>): the cases of <program> that <filter>
# matches (all when empty), listed into <list> when CTest runs, with these
# settings.
function(vela_test_discover name list filter timeout cores labels lock serial)
  set(processors 1)
  if(cores)
    vela_core_slots(processors ${cores})
  endif()
  set(filter_args "")
  set(stem "")
  if(filter)
    set(filter_args TEST_FILTER "${filter}")
  endif()
  if(NOT list STREQUAL "${name}_TESTS")
    string(REGEX REPLACE "^${name}_([0-9]+)_TESTS$" "_\\1" stem "${list}")
  endif()
  # Engines made by tests use the hardware-free audio device unless a test
  # asks for the platform's (against its own PulseAudio server).
  # Discovered tests take one value per property (a list would be split), so
  # the sanitizer's options go through ENVIRONMENT_MODIFICATION.
  # NO_PRETTY_VALUES: a case's name is its parameter's name (or index), never
  # the printed bytes of its value, which hold addresses and differ from one
  # build to the next (CTest's timing records of those cases never matched).
  # Labels too: discovery gets the first, and a second and more are set
  # after it, over the list of cases it leaves behind (a list given to
  # discovery shifts every property after it: the cases of a two-label
  # program lost their environment, processors and sanitizer options).
  set(first_label "")
  if(labels)
    list(GET labels 0 first_label)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES ${filter_args} TEST_LIST ${list}
    PROPERTIES TIMEOUT ${timeout} PROCESSORS ${processors} LABELS "${first_label}"
      ENVIRONMENT "${VELA_TEST_ENVIRONMENT}" ENVIRONMENT_MODIFICATION "${VELA_TEST_ENVIRONMENT_MODIFICATION}")
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    vela_discovered_tests_property(${name} labels${stem} LABELS "${labels}" ${list})
  endif()
  # RUN_SERIAL: each case runs alone, set the same way over the discovered
  # cases (a property given to discovery takes one value only).
  if(serial)
    vela_discovered_tests_property(${name} serial${stem} RUN_SERIAL TRUE ${list})
  endif()
  # RESOURCE_LOCK: a list, set the same way.
  if(lock)
    vela_discovered_tests_property(${name} lock${stem} RESOURCE_LOCK "${lock}" ${list})
  endif()
endfunction()

# vela_discovered_tests_property(<program> <stem> <property> <value> [<list>]):
# sets <property> to <value> (a list too) on every case discovered from the
# test program (or into <list>, default <program>_TESTS), through an include
# file CTest reads after the discovery.
function(vela_discovered_tests_property name stem property value)
  set(list ${name}_TESTS)
  if(ARGC GREATER 4)
    set(list ${ARGV4})
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_${stem}.cmake)
  file(WRITE ${file}
    "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES ${property} \"${value}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# The owner of the benchmarks' precompiled header: a benchmark's options
# (the build type's optimisation, a position-independent executable) and the
# media engine's definitions. Benchmarks are one unit each and none had a
# precompiled header, so each parsed the engine's API headers anew.
option(VELA_BENCH_PCH "Precompile the standard, Google Benchmark and media engine API headers once for every benchmark" ON)
function(vela_bench_engine_pch_target)
  if(TARGET vela_bench_engine_pch OR NOT TARGET vela_webrtc OR NOT VELA_BENCH_PCH)
    return()
  endif()
  add_executable(vela_bench_engine_pch ${CMAKE_SOURCE_DIR}/testing/common/bench_engine_precompiled.cc)
  target_compile_options(vela_bench_engine_pch PRIVATE ${VELA_WARNINGS} ${VELA_EXE_ONLY_CODE_OPTIONS})
  target_link_libraries(vela_bench_engine_pch PRIVATE benchmark::benchmark vela_webrtc)
  target_include_directories(vela_bench_engine_pch PRIVATE ${CMAKE_SOURCE_DIR})
  target_precompile_headers(vela_bench_engine_pch PRIVATE
    ${CMAKE_SOURCE_DIR}/testing/common/bench_engine_precompiled.h)
  set_target_properties(vela_bench_engine_pch PROPERTIES VELA_PCH ON UNITY_BUILD OFF)
endfunction()

# A C++20 benchmark that receives the media engine's definitions and keeps
# the build type's optimisation reuses that header; one built as test code
# (another optimisation) or to another standard compiles as it is.
function(vela_bench_use_pch name)
  get_target_property(standard ${name} CXX_STANDARD)
  if(standard AND NOT standard EQUAL 20)
    return()
  endif()
  get_target_property(options ${name} COMPILE_OPTIONS)
  foreach(option ${VELA_TEST_COMPILE_OPTIONS})
    if(options AND option IN_LIST options)
      return()
    endif()
  endforeach()
  vela_uses_transitively(engine ${name} vela_webrtc)
  if(NOT engine)
    return()
  endif()
  vela_bench_engine_pch_target()
  if(TARGET vela_bench_engine_pch)
    target_precompile_headers(${name} REUSE_FROM vela_bench_engine_pch)
    set_target_properties(${name} PROPERTIES VELA_PCH ON)
  endif()
endfunction()

# vela_bench(<name> SOURCES ... LIBS ... [ARGS ...] [LABELS ...] [TIMEOUT s]
#            [SANITIZED_TIMEOUT s] [CORES n] [RESOURCE_LOCK ...] [RUN_SERIAL]
#            [ENVIRONMENT ...]):
# a Google Benchmark binary (linked after LIBS) and its CTest entry
# `<name> ARGS...`, which keeps CORES cores busy (default 1, measured: the
# CPU time of the entry and its children over its wall time; see
# vela_core_slots); RESOURCE_LOCK names what it must not share (a fixed
# port or path); RUN_SERIAL only for a bench that sharing the machine
# breaks whatever it compares (the README lists each, with its failure).
# LABELS default to bench, TIMEOUT to 120; SANITIZED_TIMEOUT replaces
# TIMEOUT in a sanitizer tree, for a bench whose fixed work the sanitizer
# slows past it (the caller gives the time measured there). It keeps the
# build type's optimisation (a bench of test code adds vela_test_code).
function(vela_bench name)
  cmake_parse_arguments(B "RUN_SERIAL" "TIMEOUT;SANITIZED_TIMEOUT;CORES" "SOURCES;LIBS;ARGS;LABELS;ENVIRONMENT;RESOURCE_LOCK"
    ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${VELA_WARNINGS} ${VELA_EXE_ONLY_CODE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  # Whether it reuses the benchmarks' precompiled header is decided once
  # every target exists: its links and options may be set after this call.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vela_bench_use_pch [[${name}]])")
  add_test(NAME ${name} COMMAND ${name} ${B_ARGS})
  if(NOT B_LABELS)
    set(B_LABELS bench)
  endif()
  if(NOT B_TIMEOUT)
    set(B_TIMEOUT 120)
  endif()
  if(VELA_SANITIZE AND B_SANITIZED_TIMEOUT)
    set(B_TIMEOUT ${B_SANITIZED_TIMEOUT})
  endif()
  # The sanitizer's options as the GoogleTest cases get them (a thread tree's
  # suppressions, its first report ending the run).
  set_tests_properties(${name} PROPERTIES LABELS "${B_LABELS}" TIMEOUT ${B_TIMEOUT}
    ENVIRONMENT_MODIFICATION "${VELA_TEST_ENVIRONMENT_MODIFICATION}")
  if(NOT B_CORES)
    set(B_CORES 1)
  endif()
  vela_test_cores(${B_CORES} ${name})
  if(B_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${B_RESOURCE_LOCK}")
  endif()
  if(B_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(B_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${B_ENVIRONMENT}")
  endif()
endfunction()

# vela_link_whole_archives(<target> <libs...>): links every object of each of
# <libs> into <target> (as libVelaRTC.so does, so that the makers the modules
# install at load time are there), placed first; listing them again as plain
# libraries brings their own dependencies.
# A program of a sanitizer tree that links vela_sanitized_all (which holds
# every object of those libraries already) takes none of them.
function(vela_link_whole_archives target)
  set(whole "$<NOT:$<BOOL:$<TARGET_PROPERTY:VELA_SANITIZED_ALL>>>")
  set(files "")
  foreach(m ${ARGN})
    list(APPEND files "$<${whole}:$<TARGET_FILE:${m}>>")
  endforeach()
  target_link_libraries(${target} PRIVATE ${ARGN})
  target_link_options(${target} PRIVATE "$<${whole}:LINKER:--whole-archive>" ${files}
    "$<${whole}:LINKER:--no-whole-archive>")
endfunction()

# vela_unity_batches(<target> <size> <source>...): the sources (of <target>,
# in this directory) compile in unity batches of <size> in the order given,
# apart from the target's other sources; with any call the target's unity
# build goes by these batches only (the others compile one a unit). So the
# programs merged into one keep the units they had.
function(vela_unity_batches target size)
  get_target_property(count ${target} VELA_UNITY_BATCH_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(i 0)
  foreach(source ${ARGN})
    math(EXPR slot "${i} % ${size}")
    if(slot EQUAL 0)
      math(EXPR count "${count} + 1")
    endif()
    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${target}_${count}")
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES VELA_UNITY_BATCH_COUNT ${count})
endfunction()

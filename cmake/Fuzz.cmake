# libFuzzer targets: built with clang under ASan/UBSan beside the tree's own
# compiler and run briefly by CTest. Only our code is instrumented; the
# protobuf runtime is the system's. Without clang's libFuzzer runtime every
# target's CTest entry is reported as skipped. Objects carry line tables
# only (-gline-tables-only): a report's stack still names each frame's
# file and line, without the cost of full debug information.
find_program(VELA_FUZZ_CLANGXX NAMES clang++ clang++-19 clang++-16 clang++-14)
find_program(VELA_FUZZ_CLANG NAMES clang clang-19 clang-16 clang-14)
set(VELA_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-sanitize=vptr)
set(VELA_FUZZ_DEBUG -gline-tables-only)
# Fuzz targets link with the executables' linker (cmake/Linker.cmake).
set(VELA_FUZZ_LINKER "")
if(VELA_EXE_LINKER AND VELA_EXE_LINKER_PROGRAM)
  set(VELA_FUZZ_LINKER -fuse-ld=${VELA_EXE_LINKER})
endif()
set(VELA_FUZZ_OK OFF)
if(VELA_FUZZ_CLANGXX AND VELA_FUZZ_CLANG)
  execute_process(COMMAND ${VELA_FUZZ_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE _fuzz_rt OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${VELA_FUZZ_CLANGXX} --print-runtime-dir
                  OUTPUT_VARIABLE _fuzz_rt_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS "${_fuzz_rt}" OR EXISTS "${_fuzz_rt_dir}/libclang_rt.fuzzer-x86_64.a")
    set(VELA_FUZZ_OK ON)
  endif()
endif()

# A sanitizer tree builds no fuzz target: each is already built under ASan
# and UBSan in the normal tree, with clang's runtime, and runs there; its
# copy here (about 145 MB of objects and programs in the normal tree) would
# test the same.
if(VELA_SANITIZE)
  set(VELA_FUZZ_OK OFF)
  set(VELA_FUZZ_SKIP_REASON "fuzz targets run in the normal build tree (under ASan and UBSan there)")
else()
  set(VELA_FUZZ_SKIP_REASON "clang libFuzzer unavailable")
endif()

# vela_fuzz_skipped(<test> LABELS ...): the CTest entry of a fuzz target
# that is not built here.
function(vela_fuzz_skipped test)
  cmake_parse_arguments(S "" "" "LABELS" ${ARGN})
  add_test(NAME ${test} COMMAND sh -c "echo '${VELA_FUZZ_SKIP_REASON}'; exit 77")
  set_tests_properties(${test} PROPERTIES LABELS "${S_LABELS}" SKIP_RETURN_CODE 77)
endfunction()

# vela_libfuzzer(<name> SOURCES ... [DEPENDS target...] [INCLUDES dir...]
#                [FLAGS ...] [PRECOMPILE header...] [LIBS ...] [ARGS ...]
#                [LABELS ...] [ENVIRONMENT ...]):
# the fuzz target <name> in this directory's build folder, each source
# compiled (with the tree's folders and INCLUDES on the include path, and
# FLAGS) into an object (in parallel, with a depfile of its headers; one
# object for the targets of this folder that compile the source alike) and
# linked with LIBS (relinked when a DEPENDS target changes); its
# CTest entry `<name> ARGS...` keeps a core busy. PRECOMPILE names the
# headers most of the sources read (<map>, or proto/dsmsg.pb.h from the
# tree's folders): parsed once into a precompiled header under the same
# flags, which every object starts from.
function(vela_libfuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPENDS;INCLUDES;FLAGS;PRECOMPILE;LIBS;ARGS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT VELA_FUZZ_OK)
    vela_fuzz_skipped(${name} LABELS ${F_LABELS})
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  # Each target's objects apart: two targets of a folder may compile the same
  # source with their own flags and precompiled headers.
  set(objdir ${dir}/objects/${name})
  file(MAKE_DIRECTORY ${objdir})
  set(objects)
  set(includes)
  foreach(inc ${F_INCLUDES})
    list(APPEND includes -I${inc})
  endforeach()
  set(compile ${VELA_FUZZ_CLANGXX} -std=c++20 ${VELA_FUZZ_DEBUG} -O1 ${VELA_FUZZ_FLAGS}
              -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR} ${includes} ${F_FLAGS})
  set(use_pch)
  set(pch)
  if(F_PRECOMPILE)
    set(lines "// Generated: the headers the sources of fuzz target ${name} share.\n")
    foreach(h ${F_PRECOMPILE})
      if(h MATCHES "^<")
        string(APPEND lines "#include ${h}\n")
      else()
        string(APPEND lines "#include \"${h}\"\n")
      endif()
    endforeach()
    set(header ${dir}/objects/${name}_pch.h)
    file(CONFIGURE OUTPUT ${header} CONTENT "${lines}" @ONLY)
    set(pch ${header}.pch)
    # Not through the compiler cache: the header's form holds the absolute
    # paths of what it read, and the cache, which rewrites paths below its
    # base folder, would hand one tree the form another tree made, whose
    # headers are other files of the same names (each then included twice).
    add_custom_command(
      OUTPUT ${pch}
      COMMAND ${compile} -MD -MF ${pch}.d -x c++-header ${header} -o ${pch}
      DEPENDS ${header} ${F_DEPENDS}
      DEPFILE ${pch}.d
      COMMENT "Precompiling the shared headers of fuzz target ${name}"
      VERBATIM)
    set(use_pch -include-pch ${pch})
  endif()
  foreach(src ${F_SOURCES})
    get_filename_component(base ${src} NAME)
    # A source another target of this folder compiles with the same command
    # (the same flags, no precompiled header or the same one) and the same
    # dependencies is compiled once: the speech targets share most of the
    # toolkit's sources.
    string(MD5 key "${src};${compile};${use_pch};${F_DEPENDS}")
    get_property(obj DIRECTORY PROPERTY VELA_FUZZ_OBJECT_${key})
    if(NOT obj)
      set(obj ${objdir}/${base}.o)
      add_custom_command(
        OUTPUT ${obj}
        COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} ${compile} ${use_pch} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src} ${pch} ${F_DEPENDS}
        DEPFILE ${obj}.d
        COMMENT "Compiling ${base} for fuzz target ${name}"
        VERBATIM)
      set_property(DIRECTORY PROPERTY VELA_FUZZ_OBJECT_${key} ${obj})
    endif()
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/${name}
    COMMAND ${VELA_FUZZ_CLANGXX} ${VELA_FUZZ_DEBUG} ${VELA_FUZZ_FLAGS} ${VELA_FUZZ_LINKER} ${objects} ${F_LIBS}
            -o ${dir}/${name}
    DEPENDS ${objects} ${F_DEPENDS}
    COMMENT "Linking fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name}_target ALL DEPENDS ${dir}/${name})
  add_test(NAME ${name} COMMAND ${dir}/${name} ${F_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${F_LABELS}" TIMEOUT 120 ENVIRONMENT "${F_ENVIRONMENT}")
  vela_test_cores(1 ${name})
endfunction()

# vela_fuzz_link_files(<out> <target>...): what a fuzz target links to run
# code of these targets uninstrumented: the files of those libraries and of
# everything they link, our libraries as $<TARGET_FILE>, imported ones by
# their location, plus link options.
function(vela_fuzz_link_files out)
  set(queue ${ARGN})
  set(seen "")
  set(files "")
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    # A platform's own item (absl names some for Darwin).
    if(item MATCHES "^\\$<\\$<PLATFORM_ID:([^>]*)>:(.*)>$")
      string(REPLACE "," ";" platforms "${CMAKE_MATCH_1}")
      if(CMAKE_SYSTEM_NAME IN_LIST platforms AND NOT CMAKE_MATCH_2 STREQUAL "")
        list(APPEND queue "${CMAKE_MATCH_2}")
      endif()
      continue()
    endif()
    if(item MATCHES "^\\$<")
      message(FATAL_ERROR "vela_fuzz_link_files: cannot follow ${item}")
    endif()
    if(NOT TARGET "${item}")
      if(item MATCHES "^[-/]")
        list(APPEND files "${item}")
      else()
        list(APPEND files "-l${item}")
      endif()
      continue()
    endif()
    get_target_property(type "${item}" TYPE)
    get_target_property(imported "${item}" IMPORTED)
    if(imported)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(configs "${item}" IMPORTED_CONFIGURATIONS)
        set(location "")
        if(configs)
          list(GET configs 0 config)
          get_target_property(location "${item}" IMPORTED_LOCATION_${config})
        endif()
        if(NOT location)
          get_target_property(location "${item}" IMPORTED_LOCATION)
        endif()
        if(location)
          list(APPEND files "${location}")
        endif()
      endif()
    elseif(type STREQUAL "STATIC_LIBRARY")
      list(APPEND files "$<TARGET_FILE:${item}>")
      get_target_property(deps "${item}" LINK_LIBRARIES)
      if(deps)
        list(APPEND queue ${deps})
      endif()
    endif()
    get_target_property(deps "${item}" INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
    get_target_property(options "${item}" INTERFACE_LINK_OPTIONS)
    foreach(option ${options})
      if(option MATCHES "^LINKER:(.*)")
        list(APPEND files "-Wl,${CMAKE_MATCH_1}")
      elseif(option)
        list(APPEND files "${option}")
      endif()
    endforeach()
  endwhile()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# vela_fuzz_engine_flags(<out>): the compile flags a fuzz source that
# includes the media engine's headers needs (its platform definitions, its
# include folders and the build guard first).
function(vela_fuzz_engine_flags out)
  get_target_property(definitions tg_owt::libwebrtcbuild INTERFACE_COMPILE_DEFINITIONS)
  get_target_property(engine_includes tg_owt::tg_owt INTERFACE_INCLUDE_DIRECTORIES)
  # The patched release headers first, as vela_webrtc has them.
  get_target_property(overlay_includes vela_webrtc INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
  set(flags -include ${CMAKE_SOURCE_DIR}/media_engine/include/media_engine/build_guard.h
            -Wno-deprecated-declarations)
  foreach(d ${definitions})
    list(APPEND flags -D${d})
  endforeach()
  foreach(dir ${overlay_includes} ${engine_includes})
    list(APPEND flags -isystem ${dir})
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

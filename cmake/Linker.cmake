# Executables (tests, benchmarks, the demo, the test servers) link with LLD
# when it is there. Every test binary carries the media engine with its
# compressed debug sections: GNU ld spent about 6.7 s of CPU on such a link,
# LLD 1.7 s, and the build links about two hundred of them. The shipped
# shared library and the copies of it made for tests and the demo link with
# it too (vela_link_shipped_library, vela_link_like_executables); the other
# shared objects keep the toolchain's default linker.
set(VELA_EXE_LINKER "lld" CACHE STRING "Linker of executables, as -fuse-ld=<it> (empty: the compiler's default)")
# Executables keep no symbols local to one object (static functions, those
# of anonymous namespaces): their names are in the debug information, and
# the test programs, which carry every module each, took about 5 MB apiece
# for them. A sanitizer tree keeps them whatever the option says: the WebRTC
# archive has no debug information, so its local functions are named by
# these symbols alone, and without them a report's archive frames read
# "<null>" and the suppressions that name them (testing/common/tsan.supp)
# match nothing.
option(VELA_EXE_DISCARD_LOCALS "Link executables without their objects' local symbols (not in a sanitizer tree)" ON)
if(VELA_EXE_DISCARD_LOCALS AND NOT VELA_SANITIZE)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--discard-all")
endif()
# Executables (tests, benchmarks, test servers, the demo) link without debug
# sections and symbol table in a plain tree: each carried its own copy of
# the media engine's line tables and symbol names, 2.2 and 0.9 of the
# tree's 8.7 GiB, which nothing in the suite reads (failures print their
# file and line from the sources; the dynamic symbols stay). The shipped
# library keeps its own. A sanitizer tree keeps them, for its symbolized
# reports; -DVELA_EXE_DEBUG_INFO=ON keeps them for a debugger or
# testing/alloc_tracker/symbolize.py.
if(VELA_SANITIZE)
  set(vela_exe_debug_info_default ON)
else()
  set(vela_exe_debug_info_default OFF)
endif()
option(VELA_EXE_DEBUG_INFO "Keep debug sections and the symbol table in executables"
  ${vela_exe_debug_info_default})
if(NOT VELA_EXE_DEBUG_INFO)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--strip-all")
endif()
# An address-sanitizer tree links executables as position-dependent: UBSan's
# records of each check (a source location and type descriptors, pointers
# all) made PIE executables carry one dynamic relocation per pointer, 326 MB
# of a 958 MB test program (audio_e2e_test), which a fixed address resolves at
# link time (615 MB, the same cases passing). ThreadSanitizer keeps PIE, which
# its memory layout expects.
if(VELA_SANITIZE STREQUAL "address")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
if(VELA_EXE_LINKER)
  find_program(VELA_EXE_LINKER_PROGRAM NAMES ld.${VELA_EXE_LINKER})
  if(VELA_EXE_LINKER_PROGRAM)
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -fuse-ld=${VELA_EXE_LINKER}")
  else()
    message(STATUS "ld.${VELA_EXE_LINKER} not found: executables link with the default linker")
  endif()
endif()

# vela_link_like_executables(<target>...): shared objects that only tests or
# the demo load link with the executables' linker. Each carries the whole
# media engine as libVelaRTC.so does: GNU ld took about 11 s of CPU for one,
# LLD about 3.5 s, with the same exported symbols and needed libraries.
function(vela_link_like_executables)
  if(VELA_EXE_LINKER AND VELA_EXE_LINKER_PROGRAM)
    foreach(t ${ARGN})
      target_link_options(${t} PRIVATE -fuse-ld=${VELA_EXE_LINKER})
    endforeach()
  endif()
endfunction()

# vela_link_shipped_library(<target>): the delivered libVelaRTC.so links with
# the executables' linker: GNU ld took about 11.7 s of CPU, LLD 3.5 s, with
# the same exported symbols (and their versions), needed libraries and soname
# (testing/symbols checks them). Its build id stays a 20-byte SHA-1, as GNU
# ld writes it, for the tools that look debug information up by it.
function(vela_link_shipped_library target)
  if(VELA_EXE_LINKER AND VELA_EXE_LINKER_PROGRAM)
    target_link_options(${target} PRIVATE -fuse-ld=${VELA_EXE_LINKER} -Wl,--build-id=sha1)
  endif()
endfunction()

# Derives libvela_owt.a (OWT_SEALED) from Debian's archive (OWT_ARCHIVE):
#  - at configure: fetch the release's source (cached per version), apply
#    media_engine/patches, and pass the gate: every member to be replaced,
#    compiled unmodified with Debian's flags, must equal the archive's member;
#  - at build: compile the rebuilt and added members (-fPIC, like all code of
#    the shared library), then write the archive less the replaced members,
#    plus the new objects, checking their symbols.
include(${CMAKE_CURRENT_LIST_DIR}/engine_flags.cmake)

set(VELA_ENGINE_SOURCE_DIR "" CACHE PATH
  "Extracted Debian source of the installed libtgowt-dev (empty: fetched by scripts/fetch-engine-source)")
set(_engine_src "${VELA_ENGINE_SOURCE_DIR}")
if(NOT _engine_src)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-engine-source
    OUTPUT_VARIABLE _engine_src ERROR_VARIABLE _fetch_err RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "The WebRTC source could not be fetched:\n${_fetch_err}")
  endif()
endif()
if(NOT EXISTS "${_engine_src}/src/modules/audio_device/audio_device_impl.cc")
  message(FATAL_ERROR "${_engine_src} is not the WebRTC release's source package")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VELA_ENGINE_CXX NAMES g++ REQUIRED)
find_program(VELA_ENGINE_CC NAMES gcc REQUIRED)
find_program(VELA_ENGINE_STRIP_PROGRAM NAMES strip REQUIRED)
find_program(VELA_ENGINE_NM NAMES nm REQUIRED)

set(_state ${CMAKE_CURRENT_BINARY_DIR}/derive)
set(_recipe ${_state}/recipe.json)
file(MAKE_DIRECTORY ${_state})

# The release's build offers OpenH264's public headers as <wels/...> from a
# directory it makes of them; its H.264 codec members include them so.
set(_wels_include ${_state}/openh264_include)
foreach(h codec_api.h codec_app_def.h codec_def.h codec_ver.h)
  configure_file(${_engine_src}/src/third_party/openh264/src/codec/api/svc/${h} ${_wels_include}/wels/${h} COPYONLY)
endforeach()
list(APPEND VELA_ENGINE_INCLUDE_DIRS ${_wels_include})

function(_vela_json_array out)
  set(j "[]")
  set(i 0)
  foreach(item IN LISTS ARGN)
    string(JSON j SET "${j}" ${i} "\"${item}\"")
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} "${j}" PARENT_SCOPE)
endfunction()
# JSON strings: escape backslashes and quotes first.
function(_vela_json_strings out)
  set(r)
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    list(APPEND r "${item}")
  endforeach()
  _vela_json_array(j ${r})
  set(${out} "${j}" PARENT_SCOPE)
endfunction()

set(_json "{}")
foreach(pair "source_root;${_engine_src}" "overlay_root;${_state}/overlay" "archive;${OWT_ARCHIVE}"
    "cc;${VELA_ENGINE_CC}" "cxx;${VELA_ENGINE_CXX}" "ar;${CMAKE_AR}" "nm;${VELA_ENGINE_NM}")
  list(GET pair 0 k)
  list(GET pair 1 v)
  string(JSON _json SET "${_json}" ${k} "\"${v}\"")
endforeach()
foreach(pair "defines;VELA_ENGINE_DEFINES" "include_dirs;VELA_ENGINE_INCLUDE_DIRS"
    "cxx_flags;VELA_ENGINE_CXX_FLAGS" "c_flags;VELA_ENGINE_C_FLAGS")
  list(GET pair 0 k)
  list(GET pair 1 v)
  _vela_json_strings(arr ${${v}})
  string(JSON _json SET "${_json}" ${k} "${arr}")
endforeach()
_vela_json_strings(arr ${VELA_ENGINE_STRIP_PROGRAM} ${VELA_ENGINE_STRIP})
string(JSON _json SET "${_json}" strip "${arr}")
_vela_json_strings(arr -fPIC)
string(JSON _json SET "${_json}" pic_flags "${arr}")
file(CONFIGURE OUTPUT ${_recipe} CONTENT "${_json}\n")

set(_derive ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/derive.py --recipe ${_recipe} --state ${_state})
set(_members_file ${CMAKE_CURRENT_SOURCE_DIR}/patches/members)
file(GLOB _patches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${OWT_ARCHIVE} ${_members_file} ${_patches} ${CMAKE_CURRENT_LIST_DIR}/derive.py)

execute_process(COMMAND ${_derive} prepare --members ${_members_file}
    --patches ${CMAKE_CURRENT_SOURCE_DIR}/patches --objects-dir ${_state}/objects
    --out-cmake ${_state}/members.cmake
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Deriving the WebRTC archive: ${_err}")
endif()
execute_process(COMMAND ${_derive} gate RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "The WebRTC archive gate failed:\n${_err}")
endif()
include(${_state}/members.cmake)

set(OWT_SEALED ${CMAKE_CURRENT_BINARY_DIR}/libvela_owt.a)

# The rebuilt members keep line tables only, compressed, as our own code does
# (-g1, -gz): with the release's -g they put about 58 MB of uncompressed
# debug data and its relocations into the archive, which nearly every test
# program links (a test's link took 1.7 s of CPU against 1.1 s without it),
# and took a fifth more CPU to compile. The debug level leaves the code as it
# is; the gate's compile keeps the release's flags. Given after the source,
# they override the release's -g.
set(_member_debug -g1 -gz=zlib)
# The compiler cache's direct mode checks the headers a member read last
# time, so a header patched since (the overlay's copy, earlier in the
# include path) goes unseen and the old object comes back: the members are
# looked up by their preprocessed text.
set(_member_launcher)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_member_launcher ${CMAKE_COMMAND} -E env CCACHE_NODIRECT=1 ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
set(_objects)
foreach(i IN LISTS VELA_ENGINE_MEMBERS)
  set(obj ${VELA_ENGINE_MEMBER_${i}_OBJECT})
  get_filename_component(dir ${obj} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(OUTPUT ${obj}
    COMMAND ${_member_launcher} ${VELA_ENGINE_MEMBER_${i}_COMMAND} ${_member_debug}
    DEPENDS ${VELA_ENGINE_MEMBER_${i}_COMPILE_PATH} ${VELA_ENGINE_MEMBER_${i}_HEADERS}
    DEPFILE ${VELA_ENGINE_MEMBER_${i}_DEPFILE}
    COMMENT "Building WebRTC member ${VELA_ENGINE_MEMBER_${i}_SOURCE}"
    VERBATIM)
  list(APPEND _objects ${obj})
endforeach()
add_custom_command(OUTPUT ${OWT_SEALED}
  COMMAND ${_derive} derive --out ${OWT_SEALED} --objects ${_objects}
  DEPENDS ${OWT_ARCHIVE} ${_objects} ${CMAKE_CURRENT_LIST_DIR}/derive.py ${_state}/members.json
  COMMENT "Deriving the WebRTC archive"
  VERBATIM)
add_custom_target(vela_owt_derive DEPENDS ${OWT_SEALED})

add_test(NAME media_engine_derive_test
  COMMAND ${Python3_EXECUTABLE} -B -m unittest -v derive_test
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(media_engine_derive_test PROPERTIES
  LABELS media_engine_derive TIMEOUT 300 ENVIRONMENT "VELA_ENGINE_RECIPE=${_recipe}")
vela_test_cores(1 media_engine_derive_test)

# How Debian compiled the WebRTC archive (libtgowt-dev), recovered from its
# packaging: debian/rules builds with debhelper's CMake defaults (build type
# None, so only dpkg-buildflags' flags), the release's own CMake adds the
# defines and options below. The gate compiles members with exactly these and
# compares the objects byte for byte with the archive, so a wrong entry here
# stops the configure instead of yielding a subtly different engine.

# The 21 interface defines of tg_owt::libwebrtcbuild.
set(VELA_ENGINE_DEFINES
  WEBRTC_ENABLE_PROTOBUF=0 WEBRTC_APM_DEBUG_DUMP=0 WEBRTC_USE_BUILTIN_ISAC_FLOAT
  WEBRTC_OPUS_VARIABLE_COMPLEXITY=0 WEBRTC_OPUS_SUPPORT_120MS_PTIME=1
  WEBRTC_INCLUDE_INTERNAL_AUDIO_DEVICE WEBRTC_USE_H264 WEBRTC_LIBRARY_IMPL
  WEBRTC_NON_STATIC_TRACE_EVENT_HANDLERS=1 WEBRTC_HAVE_DCSCTP WEBRTC_HAVE_SCTP
  NO_MAIN_THREAD_WRAPPING HAVE_WEBRTC_VIDEO RTC_ENABLE_VP9 RTC_DISABLE_TRACE_EVENTS
  BWE_TEST_LOGGING_COMPILE_TIME_ENABLE=0 WEBRTC_USE_X11 WEBRTC_USE_PIPEWIRE
  WEBRTC_DUMMY_AUDIO_BUILD WEBRTC_POSIX WEBRTC_LINUX)

# The archive target's private ones (init_target, libsrtp, libvpx, PipeWire
# loaded at run time, RNNoise left out).
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELA_ENGINE_VPX REQUIRED vpx)
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _vpx "${VELA_ENGINE_VPX_VERSION}")
list(APPEND VELA_ENGINE_DEFINES
  ABSL_ALLOCATOR_NOTHROW=1 HAVE_LIBSRTP HAVE_NETINET_IN_H HAVE_SCTP
  "LIBVPX_VERSION_STR=\"${VELA_ENGINE_VPX_VERSION}\""
  LIBVPX_VERSION_MAJOR=${CMAKE_MATCH_1} LIBVPX_VERSION_MINOR=${CMAKE_MATCH_2}
  LIBVPX_VERSION_PATCH=${CMAKE_MATCH_3}
  WEBRTC_DLOPEN_PIPEWIRE WEBRTC_USE_RNNOISE=0)

# dpkg-buildflags (CFLAGS/CXXFLAGS with CPPFLAGS folded in, as debhelper
# hands them to CMake), then the archive target's options. No -fPIC: Debian
# built a static archive without it. -ffile-prefix-map is added per tree.
set(_dpkg_flags -g -O2 -fstack-protector-strong -Wformat -Werror=format-security
  -Wdate-time -D_FORTIFY_SOURCE=2)
set(_target_options -Wno-deprecated-declarations -Wno-attributes -Wno-narrowing -Wno-return-type)
set(VELA_ENGINE_CXX_FLAGS ${_dpkg_flags} ${_target_options} -std=gnu++20)
set(VELA_ENGINE_C_FLAGS ${_dpkg_flags} ${_target_options})

# dh_strip on a static library: what the archive's members went through.
set(VELA_ENGINE_STRIP --strip-debug --remove-section=.comment --remove-section=.note
  --enable-deterministic-archives)

# Include directories: relative ones are in the source package (a patched
# copy, when there is one, comes first), absolute ones are the system's.
set(VELA_ENGINE_INCLUDE_DIRS
  src
  src/third_party/libyuv/include
  src/third_party/pffft/src
  src/third_party/crc32c/src/include)
pkg_check_modules(VELA_ENGINE_SYS REQUIRED opus glib-2.0 gio-2.0 gio-unix-2.0 libpipewire-0.3 gbm libdrm)
list(APPEND VELA_ENGINE_INCLUDE_DIRS ${VELA_ENGINE_SYS_INCLUDE_DIRS})
list(REMOVE_DUPLICATES VELA_ENGINE_INCLUDE_DIRS)

# Every outside library the project links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost REQUIRED)            # Asio and date_time are header-only here
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(absl REQUIRED)
find_package(tg_owt REQUIRED)

pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
# libcpuinfo's CMake package is broken on Debian: pkg-config only.
pkg_check_modules(CPUINFO REQUIRED IMPORTED_TARGET libcpuinfo)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xcomposite xdamage xfixes xext xrandr)

# websocketpp ships neither a pkg-config file nor a usable CMake package.
find_path(WEBSOCKETPP_INCLUDE_DIR websocketpp/version.hpp REQUIRED)
add_library(websocketpp INTERFACE)
target_include_directories(websocketpp SYSTEM INTERFACE ${WEBSOCKETPP_INCLUDE_DIR})
target_link_libraries(websocketpp INTERFACE Boost::headers OpenSSL::SSL Threads::Threads)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)

# FindJNI needs JAVA_HOME on Debian.
if(NOT DEFINED ENV{JAVA_HOME} AND EXISTS /usr/lib/jvm/java-17-openjdk-amd64)
  set(ENV{JAVA_HOME} /usr/lib/jvm/java-17-openjdk-amd64)
endif()
find_package(JNI)

# BoringSSL (QUIC's TLS 1.3) lives beside OpenSSL under Debian's android tree.
set(BORINGSSL_INCLUDE_DIR /usr/include/android CACHE PATH "BoringSSL headers (parent of openssl/)")
find_library(BORINGSSL_SSL NAMES libssl.so.0 PATHS /usr/lib/x86_64-linux-gnu/android NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_CRYPTO NAMES libcrypto.so.0 PATHS /usr/lib/x86_64-linux-gnu/android NO_DEFAULT_PATH REQUIRED)

# libcm256cc: an independent Cauchy Reed-Solomon code, the oracle and the
# bench reference of ours (media_engine/fec).
pkg_check_modules(CM256CC REQUIRED IMPORTED_TARGET libcm256cc)

# ngtcp2 with its GnuTLS crypto helper: the independent QUIC peer of the tests.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)

#!/usr/bin/env bash
# The installed library as an application sees it. Installs the build into a
# temporary prefix with `cmake --install`, then, against that prefix only:
#   programs  checks what was installed (exactly the application's files, the
#             soname and its links, no path of the build or source tree), and
#             builds out of tree a C99 and a C++17 program twice, through
#             pkg-config and through find_package(VelaRTC), with every warning
#             an error; runs the four and checks with ldd that libVelaRTC.so
#             resolves to the installed one. With the JNI library, compiles a
#             Java program against the installed VelaRtcJni.jar alone and runs
#             it under -Xcheck:jni with the installed lib folder as the JVM's
#             library path.
#   headers   compiles every installed header alone and all together with gcc
#             and clang: the C headers as C89 to C17, all of them as C++11 to
#             C++20, -Wall -Wextra -Wpedantic -Werror.
# The programs find the library through the run path a user gives them (the
# pkg-config builds link with -rpath <libdir>, CMake sets the imported
# library's folder in the build run path by itself); LD_LIBRARY_PATH is
# cleared, so nothing else can supply it.
#
# check_install.sh programs|headers <build dir> <source root> <version>
#                  <libdir> <includedir> <datadir> <other libraries> <JDK bin>
#                  <C headers...>
# <other libraries>: file names installed beside libVelaRTC.so besides the
# QUIC TLS shim (the JNI library once it is built), comma-separated; "-" for
# none. <JDK bin>: the folder of the JDK's javac and java when the JNI library
# is built (its jar installs to <datadir>/java), "-" otherwise.
set -euo pipefail

mode="$1" build="$2" root="$3" version="$4" libdir="$5" includedir="$6" datadir="$7" other_libs="$8" jdk="$9"
shift 9
c_headers=("$@")
here="$root/testing/install"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for dir in "$libdir" "$includedir" "$datadir"; do
  [[ "$dir" != /* ]] || fail "install folders relative to the prefix are checked, got $dir"
done

tmp="$(mktemp -d -t velartc-install.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
case "$tmp/" in
  "$root"/* | "$build"/*) fail "the temporary folder $tmp lies inside the tree" ;;
esac
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
}
lib="$prefix/$libdir"
inc="$prefix/$includedir"

check_headers() {
  local jobs="$tmp/jobs" units="$tmp/units" log="$tmp/headers.log"
  mkdir -p "$units"
  : >"$jobs"
  local all_cxx=() h
  for h in "$inc"/vela/*.h; do all_cxx+=("$(basename "$h")"); done
  ((${#all_cxx[@]} > 0)) || fail "no header installed in $inc/vela"
  for h in "${c_headers[@]}"; do
    [[ -f "$inc/vela/$h" ]] || fail "C header $h is not installed"
  done

  # One unit per header and one with all; the declaration after the
  # includes keeps a unit of macros only (vela_rtc_export.h) from being an
  # empty translation unit, which -Wpedantic refuses in C.
  unit() {
    local file="$1" h
    shift
    : >"$file"
    for h in "$@"; do echo "#include <vela/$h>" >>"$file"; done
    echo "typedef int vela_header_check_unit;" >>"$file"
  }
  local n=0 std cc
  for h in "${c_headers[@]}" ALL; do
    n=$((n + 1))
    if [[ "$h" == ALL ]]; then unit "$units/c$n.c" "${c_headers[@]}"; else unit "$units/c$n.c" "$h"; fi
    for cc in gcc clang; do
      for std in c89 c99 c11 c17; do echo "$cc -std=$std $units/c$n.c" >>"$jobs"; done
    done
  done
  for h in "${all_cxx[@]}" ALL; do
    n=$((n + 1))
    if [[ "$h" == ALL ]]; then unit "$units/x$n.cc" "${all_cxx[@]}"; else unit "$units/x$n.cc" "$h"; fi
    for cc in g++ clang++; do
      for std in c++11 c++14 c++17 c++20; do echo "$cc -std=$std $units/x$n.cc" >>"$jobs"; done
    done
  done

  # Each job prints its command line and its diagnostics when it fails.
  local flags="-Wall -Wextra -Wpedantic -Werror -I$inc -c -o /dev/null"
  local status=0
  xargs -P "$(nproc)" -I{} sh -c "out=\$({} $flags 2>&1) || { echo \"--- {}\"; echo \"\$out\"; exit 1; }" \
    <"$jobs" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    cat "$log" >&2
    for f in "$units"/*; do echo "--- $(basename "$f"):" >&2; cat "$f" >&2; done
    fail "installed headers do not compile warning-free"
  fi
  echo "headers: $(wc -l <"$jobs") compilations warning-free (${#c_headers[@]} C headers, ${#all_cxx[@]} C++)"
}

check_layout() {
  local major="${version%%.*}"
  local expected=(
    "$libdir/libVelaRTC.so"
    "$libdir/libVelaRTC.so.$major"
    "$libdir/libVelaRTC.so.$version"
    "$libdir/libvela_quic_tls.so"
    "$libdir/pkgconfig/velartc.pc"
    "$libdir/cmake/VelaRTC/VelaRTCConfig.cmake"
    "$libdir/cmake/VelaRTC/VelaRTCConfigVersion.cmake"
    "$libdir/cmake/VelaRTC/VelaRTCTargets.cmake"
  )
  local h other
  if [[ "$other_libs" != - ]]; then
    IFS=, read -ra other <<<"$other_libs"
    for h in "${other[@]}"; do expected+=("$libdir/$h"); done
  fi
  [[ "$jdk" == - ]] || expected+=("$datadir/java/VelaRtcJni.jar")
  for h in "$root"/include/vela/*.h; do expected+=("$includedir/vela/$(basename "$h")"); done
  # The imported target's per-configuration file is named after the build type.
  local got
  got="$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
    grep -Ev "^$libdir/cmake/VelaRTC/VelaRTCTargets-[a-z]+\.cmake$" | sort)"
  local want
  want="$(printf '%s\n' "${expected[@]}" | sort)"
  if [[ "$got" != "$want" ]]; then
    diff <(echo "$want") <(echo "$got") >&2 || true
    fail "installed files differ from the application's set (< missing, > unexpected)"
  fi
  compgen -G "$prefix/$libdir/cmake/VelaRTC/VelaRTCTargets-*.cmake" >/dev/null ||
    fail "no per-configuration file of the imported target"

  [[ "$(readlink "$lib/libVelaRTC.so")" == "libVelaRTC.so.$major" ]] || fail "libVelaRTC.so does not link to libVelaRTC.so.$major"
  [[ "$(readlink "$lib/libVelaRTC.so.$major")" == "libVelaRTC.so.$version" ]] ||
    fail "libVelaRTC.so.$major does not link to libVelaRTC.so.$version"
  [[ -f "$lib/libVelaRTC.so.$version" && ! -L "$lib/libVelaRTC.so.$version" ]] || fail "libVelaRTC.so.$version is no file"
  local soname
  soname="$(readelf -d "$lib/libVelaRTC.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [[ "$soname" == "libVelaRTC.so.$major" ]] || fail "soname is '$soname', want libVelaRTC.so.$major"

  # Nothing installed may point back into the tree: run paths of the
  # libraries, paths in the package and pkg-config files.
  local f
  for f in "$lib/libVelaRTC.so.$version" "$lib/libvela_quic_tls.so"; do
    if readelf -d "$f" | grep -E '\((RUNPATH|RPATH)\)' | grep -qF -e "$build" -e "$root"; then
      fail "$(basename "$f") keeps a run path into the tree: $(readelf -d "$f" | grep -E 'RUNPATH|RPATH')"
    fi
  done
  if grep -rlF -e "$build" -e "$root" "$lib/cmake" "$lib/pkgconfig" >&2; then
    fail "the package files above name the build or source tree"
  fi
  # The shim is opened at run time from libVelaRTC.so's folder; its own
  # dependencies must resolve there too.
  if ldd "$lib/libvela_quic_tls.so" | grep -q 'not found'; then
    ldd "$lib/libvela_quic_tls.so" >&2
    fail "libvela_quic_tls.so has unresolved dependencies"
  fi
  echo "layout: ${#expected[@]} files, soname libVelaRTC.so.$major"
}

# The program at $1 must run, print its summary line ($2 prefix) and take
# libVelaRTC.so from the prefix.
run_program() {
  local program="$1" tag="$2" out
  out="$(cd "$tmp/run" && env -u LD_LIBRARY_PATH "$program" 2>&1)" || {
    echo "$out" >&2
    fail "$program failed"
  }
  grep -qxF "$tag: version $version, 0x1020204 \"join timeout\", engine made and destroyed" <<<"$out" || {
    echo "$out" >&2
    fail "$program printed no summary"
  }
  local resolved
  resolved="$(env -u LD_LIBRARY_PATH ldd "$program" | sed -n "s|^[[:space:]]*libVelaRTC\.so\.[0-9]* => \(.*\) (0x.*|\1|p")"
  [[ -n "$resolved" ]] || fail "ldd finds no libVelaRTC.so for $program: $(ldd "$program")"
  [[ "$(readlink -f "$resolved")" == "$(readlink -f "$lib/libVelaRTC.so.$version")" ]] ||
    fail "$program resolves libVelaRTC.so to $resolved, not to $lib"
  if env -u LD_LIBRARY_PATH ldd "$program" | grep -q 'not found'; then
    ldd "$program" >&2
    fail "$program has unresolved dependencies"
  fi
  echo "$(basename "$program"): ${out##*$'\n'}; libVelaRTC.so from $resolved"
}

check_programs() {
  check_layout
  mkdir -p "$tmp/src" "$tmp/run" "$tmp/bin"
  cp "$here/consumer.c" "$here/consumer.cc" "$tmp/src/"
  local strict=(-Wall -Wextra -Wpedantic -Werror "-DVELA_EXPECTED_VERSION=\"$version\"")

  # pkg-config: the prefix's folder only, none of the system's.
  export PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig"
  unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS
  [[ "$(pkg-config --modversion velartc)" == "$version" ]] || fail "pkg-config reports version $(pkg-config --modversion velartc)"
  local cflags libs pc_libdir
  cflags="$(pkg-config --cflags velartc)"
  libs="$(pkg-config --libs velartc)"
  pc_libdir="$(pkg-config --variable=libdir velartc)"
  [[ "$pc_libdir" == "$lib" ]] || fail "pkg-config's libdir is $pc_libdir, want $lib"
  echo "pkg-config: $cflags $libs"
  # shellcheck disable=SC2086  # the flags are words
  (cd "$tmp/src" &&
    cc -std=c99 "${strict[@]}" $cflags consumer.c -o "$tmp/bin/pc_c" $libs -Wl,-rpath,"$pc_libdir" &&
    c++ -std=c++17 "${strict[@]}" $cflags consumer.cc -o "$tmp/bin/pc_cxx" $libs -Wl,-rpath,"$pc_libdir") ||
    fail "building against pkg-config's flags failed"
  unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR

  # find_package: the prefix is the only place named; no package registry.
  local project="$tmp/src/cmake-consumer" out="$tmp/cmake-build"
  mkdir -p "$project"
  cp "$here/consumer/CMakeLists.txt" "$tmp/src/consumer.c" "$tmp/src/consumer.cc" "$project/"
  env -u CMAKE_PREFIX_PATH -u VelaRTC_DIR -u VelaRTC_ROOT cmake -S "$project" -B "$out" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DVELA_EXPECTED_VERSION="$version" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    >"$tmp/cmake-configure.log" 2>&1 || {
    cat "$tmp/cmake-configure.log" >&2
    fail "configuring the find_package project failed"
  }
  local found
  found="$(sed -n 's/^VelaRTC_DIR:PATH=//p' "$out/CMakeCache.txt")"
  [[ "$found" == "$lib/cmake/VelaRTC" ]] || fail "find_package took VelaRTC from $found"
  cmake --build "$out" >"$tmp/cmake-build.log" 2>&1 || {
    cat "$tmp/cmake-build.log" >&2
    fail "building the find_package project failed"
  }
  if grep -F -e "$build" -e "$root" "$out/build.ninja" >&2; then
    fail "the find_package project's commands above name the build or source tree"
  fi

  run_program "$tmp/bin/pc_c" C
  run_program "$tmp/bin/pc_cxx" C++
  run_program "$out/consumer_c" C
  run_program "$out/consumer_cxx" C++
  [[ "$jdk" == - ]] || check_java
}

# The binding's jar holds the package com.vela.rtc and nothing else; a Java
# program compiled against it alone runs on the installed libraries, and the
# JNI checker reports nothing.
check_java() {
  local jar="$prefix/$datadir/java/VelaRtcJni.jar" classes="$tmp/java-classes"
  local others
  others="$("$jdk/jar" tf "$jar" | grep -Ev '^(META-INF/|META-INF/MANIFEST\.MF|com/|com/vela/|com/vela/rtc/|com/vela/rtc/[A-Za-z0-9]+\.class)$' || true)"
  [[ -z "$others" ]] || fail "VelaRtcJni.jar holds more than com.vela.rtc: $others"
  "$jdk/jar" tf "$jar" | grep -qxF com/vela/rtc/VelaRtcEngineNative.class || fail "VelaRtcJni.jar lacks VelaRtcEngineNative"
  mkdir -p "$classes" "$tmp/java-src"
  cp "$here/JavaConsumer.java" "$tmp/java-src/"
  (cd "$tmp/java-src" && env -u CLASSPATH "$jdk/javac" -Xlint:all -Werror -cp "$jar" -d "$classes" JavaConsumer.java) ||
    fail "compiling a Java program against the installed VelaRtcJni.jar failed"
  local out
  out="$(cd "$tmp/run" && env -u LD_LIBRARY_PATH -u CLASSPATH -u JAVA_TOOL_OPTIONS -u JDK_JAVA_OPTIONS \
    "$jdk/java" -Xcheck:jni -Djava.library.path="$lib" -cp "$jar:$classes" JavaConsumer 2>&1)" || {
    echo "$out" >&2
    fail "the Java program failed"
  }
  if grep -E 'WARNING in native method|JNI local refs|FATAL ERROR in native method|handler modified!' <<<"$out" >&2; then
    fail "the JNI checker reported the lines above"
  fi
  grep -qxF "Java: version $version, engine made and destroyed" <<<"$out" || {
    echo "$out" >&2
    fail "the Java program printed no summary"
  }
  local jni engine
  jni="$(sed -n 's/^jni //p' <<<"$out")"
  engine="$(sed -n 's/^engine //p' <<<"$out")"
  [[ -n "$jni" && "$(readlink -f "$jni")" == "$(readlink -f "$lib/libVelaRtcJni.so")" ]] ||
    fail "the JVM loaded libVelaRtcJni.so from '$jni', not from $lib"
  [[ -n "$engine" && "$(readlink -f "$engine")" == "$(readlink -f "$lib/libVelaRTC.so.$version")" ]] ||
    fail "libVelaRtcJni.so took libVelaRTC.so from '$engine', not from $lib"
  echo "JavaConsumer: ${out##*$'\n'}; libVelaRtcJni.so and libVelaRTC.so from $lib"
}

case "$mode" in
  programs) check_programs ;;
  headers) check_headers ;;
  *) fail "unknown mode $mode" ;;
esac

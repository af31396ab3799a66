#!/usr/bin/env bash
# run_junit.sh <java> <library dir> <class path> <JUnit class> [JVM options...]
# Runs one JUnit class under -Xcheck:jni and fails the run on any warning of
# the JNI checker, its periodic check of the JVM's signal handlers included,
# even when every case passed.
set -uo pipefail
java="$1"; libdir="$2"; cp="$3"; class="$4"; shift 4
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$java" -Xcheck:jni -Djava.library.path="$libdir" "$@" -cp "$cp" org.junit.runner.JUnitCore "$class" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if grep -q -E 'WARNING in native method|JNI local refs|FATAL ERROR in native method|handler modified!' "$out"; then
  echo "FAIL: the JNI checker reported:"
  grep -E 'WARNING in native method|JNI local refs|FATAL ERROR in native method|handler modified!' "$out" | sort | uniq -c | head -20
  exit 1
fi
exit "$rc"

#!/usr/bin/env bash
# Fails unless the JNI library exports exactly the listed symbols, has no
# text relocations, needs only libVelaRTC.so and glibc, and finds
# libVelaRTC.so through $ORIGIN alone.
set -euo pipefail
so="$1"
expected="$2"
# "sanitized": a sanitizer build, whose objects also need the sanitizer runtimes.
sanitized="${3:-}"
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v -E '^(_init|_fini)$' | sort || true)
if ! diff <(sort "$expected") <(echo "$exported") >/tmp/jni_exports_diff.$$; then
  echo "FAIL: $so exports differ from $expected (< missing, > extra):"
  grep -E '^[<>]' /tmp/jni_exports_diff.$$ | head -50
  rm -f /tmp/jni_exports_diff.$$
  exit 1
fi
rm -f /tmp/jni_exports_diff.$$
dyn=$(readelf -d "$so")
if grep -q TEXTREL <<<"$dyn"; then
  echo "FAIL: $so has text relocations"; exit 1
fi
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dyn")
allowed='libVelaRTC\.so(\.[0-9]+)*|libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2'
[ "$sanitized" = sanitized ] && allowed="$allowed|lib(a|ub|t)san\.so\.[0-9]+"
others=$(grep -v -E "^($allowed)\$" <<<"$needed" || true)
if [ -n "$others" ]; then
  echo "FAIL: $so needs more than libVelaRTC.so and glibc:"; echo "$others"; exit 1
fi
grep -q -E '^libVelaRTC\.so' <<<"$needed" || { echo "FAIL: $so does not need libVelaRTC.so"; exit 1; }
paths=$(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\1 \2/p' <<<"$dyn")
if [ "$paths" != 'RUNPATH $ORIGIN' ]; then
  echo "FAIL: $so search paths are '$paths', not RUNPATH \$ORIGIN only"; exit 1
fi
echo "exports: $(wc -l <<<"$exported") symbols; needs: $(tr '\n' ' ' <<<"$needed")"

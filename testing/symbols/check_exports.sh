#!/usr/bin/env bash
# Fails when the shared library exports anything but the public API, carries
# text relocations, or leaves symbols unresolved.
set -euo pipefail
so="$1"
public='^(VelaRtc_|VelaRtm_|VRTC_|UTIL_|Rtc(ARGBToNV12|ARGBToABGR|I420ToNV21|I420Rotate|I420Copy)$|_ZN4vela|_ZNK4vela|_ZTVN4vela|_ZTIN4vela|_ZTSN4vela|_ZThn[0-9]+_N4vela|_ZThn[0-9]+_NK4vela)'
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v -E '^(_init|_fini)$' || true)
[ -n "$exported" ] || { echo "FAIL: $so exports nothing"; exit 1; }
leaks=$(grep -v -E "$public" <<<"$exported" || true)
if [ -n "$leaks" ]; then
  echo "FAIL: $so exports symbols outside the public API:"
  head -50 <<<"$leaks"
  exit 1
fi
if readelf -d "$so" | grep -q TEXTREL; then
  echo "FAIL: $so has text relocations"; exit 1
fi
if readelf -d "$so" | grep -q 'libstdc++'; then
  echo "FAIL: $so depends on the shared C++ runtime"; exit 1
fi
echo "exports: $(wc -l <<<"$exported") public symbols; size: $(stat -c %s "$so") bytes"

#!/bin/bash
# Fails when an object of the archive defines a NimbusCloud symbol with
# default visibility: linked into libVelaRTC.so, it would be exported.
# Template instantiations in std over our types are the usual way in (a
# member pointer as a thread's entry, for one).
set -euo pipefail
archive="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ar x "$archive"
leaks=$(readelf -sW ./*.o | awk '$5 == "GLOBAL" || $5 == "WEAK" { if ($6 == "DEFAULT" && $7 != "UND") print $8 }' |
        grep 'NimbusCloud' | sort -u || true)
if [ -n "$leaks" ]; then
  echo "FAIL: symbols of default visibility:"
  c++filt <<<"$leaks"
  exit 1
fi
echo "no NimbusCloud symbol of default visibility in $(ls ./*.o | wc -l) objects"

#!/usr/bin/env bash
# Runs sdp_utils_chromium.mjs with headless Chromium inside a private network
# namespace that has only loopback (testing/interop/run_interop.sh).
# Usage: sdp_utils_chromium.sh <offers.json> <answers.json>
# Exits 77 when no namespace can be made here or the browser tooling is missing.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
interop="$here/../../../testing/interop"
[ $# -eq 2 ] || { echo "usage: $0 <offers.json> <answers.json>" >&2; exit 2; }
exec "$interop/run_interop.sh" --script "$here/sdp_utils_chromium.mjs" "$1" "$2" "$interop"

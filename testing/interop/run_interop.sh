#!/usr/bin/env bash
# Runs a node script that drives headless Chromium (driver.mjs unless
# --script names another) inside a private network namespace that has only
# loopback. Usage: run_interop.sh [--script <file.mjs>] <script args...>
# Exits 77 (the test is skipped) when no namespace can be made here or the
# browser tooling is missing.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SKIP=77

if [ "${1:-}" = "--inside" ]; then
  shift
  script="$1"
  shift
  ip link set lo up || { echo "interop: cannot bring up lo in the namespace" >&2; exit 1; }
  if ip -o link show | grep -v ': lo:' | grep -q .; then
    echo "interop: namespace has interfaces other than lo" >&2; exit 1
  fi
  exec node "$script" "$@"
fi

script="$here/driver.mjs"
if [ "${1:-}" = "--script" ]; then
  script="$2"
  shift 2
fi

command -v node >/dev/null 2>&1 || { echo "SKIP: node not found"; exit $SKIP; }
node_major="$(node -p 'process.versions.node.split(".")[0]')"
[ "$node_major" -ge 20 ] || { echo "SKIP: playwright-core needs Node 20 or newer (found $node_major)"; exit $SKIP; }
[ -x /usr/bin/chromium ] || { echo "SKIP: /usr/bin/chromium not found"; exit $SKIP; }
[ -d "$here/node_modules/playwright-core" ] || {
  echo "SKIP: playwright-core missing (scripts/install-deps installs it)"; exit $SKIP; }

if [ "$(id -u)" -eq 0 ]; then unshare_args=(-n); else unshare_args=(-r -n); fi
if ! probe="$(unshare "${unshare_args[@]}" ip link set lo up 2>&1)"; then
  echo "SKIP: cannot create a network namespace with loopback up" \
       "(unshare ${unshare_args[*]}: ${probe:-failed})"
  exit $SKIP
fi
exec unshare "${unshare_args[@]}" "$BASH" "$here/run_interop.sh" --inside "$script" "$@"

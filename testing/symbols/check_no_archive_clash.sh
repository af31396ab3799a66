#!/bin/sh
# Usage: check_no_archive_clash.sh ARCHIVE LIB...
# Fails when a LIB defines a strong global symbol (T/D/B/R) that ARCHIVE also
# defines strongly: the link would then pick one of them silently. Weak and
# COMDAT definitions (W/V/u: inline functions, template instances) may be
# shared and are ignored.
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 ARCHIVE LIB..." >&2
  exit 2
fi
archive=$1
shift
for f in "$archive" "$@"; do
  if [ ! -f "$f" ]; then
    echo "missing: $f" >&2
    exit 2
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

strong() {
  nm --defined-only --extern-only --format=posix "$@" 2>/dev/null |
    awk 'NF >= 2 && $2 ~ /^[TDBR]$/ { print $1 }' | sort -u
}

# The archive's list is cached beside it until the archive changes.
cache="$archive.strong-symbols"
if [ -s "$cache" ] && [ ! "$archive" -nt "$cache" ]; then
  cp "$cache" "$tmp/archive"
else
  strong "$archive" > "$tmp/archive"
  cp "$tmp/archive" "$cache.$$" 2>/dev/null && mv "$cache.$$" "$cache" || rm -f "$cache.$$"
fi
status=0
for lib in "$@"; do
  strong "$lib" > "$tmp/ours"
  comm -12 "$tmp/archive" "$tmp/ours" > "$tmp/clash"
  n=$(wc -l < "$tmp/clash")
  if [ "$n" -gt 0 ]; then
    echo "$lib: $n symbol(s) also defined by $archive:"
    c++filt < "$tmp/clash" | sed 's/^/  /'
    status=1
  else
    echo "$lib: $(wc -l < "$tmp/ours") strong symbols, no clash"
  fi
done
exit $status
